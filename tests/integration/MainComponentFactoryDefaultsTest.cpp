// The factory reset: with the device everything goes back to its defaults
// on the device and in the panel; without it the panel does what it can.

#include "PanelTestFixture.h"

using namespace vtr4;
using namespace vtr4::test;

namespace
{
    class FactoryDefaultsTest : public PanelTest
    {
    };

    // Looped over with channels 1 and 2, this reaches the two channels of each direction, four in
    // all.
    constexpr AudioSide sides[] = { AudioSide::input, AudioSide::output };
} // namespace

//==============================================================================
TEST_F (FactoryDefaultsTest, WithTheDevice)
{
    // The starting state is moved off the defaults first, so that the checks after the reset
    // cannot pass on values that never changed. Only the output's rate is touched, yet both
    // directions are checked for 48000 afterwards.
    changeFromOutside ([this]
                       {
                           for (auto side : sides)
                               for (int channel = 1; channel <= 2; ++channel)
                               {
                                   hardware().setVolumeDb (interface(), side, channel, -15.5f);
                                   hardware().setMuted (interface(), side, channel, true);
                               }

                           hardware().setNominalRate (interface(), AudioSide::output, 96000.0); });
    // The stored mode has to start at 0, or finding mode 1 at the end would prove nothing about
    // the reset.
    ASSERT_EQ (panel->loopbackMode, 0);
    ASSERT_TRUE (panel->muteInButton->getToggleState());

    // The reset is started as the menu bar would start it, with the item's ID and the index of its
    // top-level menu; Config is the second, hence 1.
    panel->menuItemSelected (MainComponent::factoryDefaultsItem, 1);

    // Nothing is pumped between the menu call and these checks, so the writes to the device must
    // be done by the time the call returns.
    for (auto side : sides)
        for (int channel = 1; channel <= 2; ++channel)
        {
            EXPECT_EQ (volumeOf (side, channel), 0.0f);
            EXPECT_FALSE (mutedOn (side, channel));
        }

    EXPECT_EQ (hardware().getNominalRate (interface(), AudioSide::input), 48000.0);
    EXPECT_EQ (hardware().getNominalRate (interface(), AudioSide::output), 48000.0);
    EXPECT_FALSE (panel->muteInButton->getToggleState());
    EXPECT_FALSE (panel->muteOutButton->getToggleState());

    for (size_t i = 0; i < 4; ++i)
    {
        EXPECT_EQ (faders()[i]->getValue(), 0.0) << i;
        EXPECT_EQ (readOuts()[i]->getText(), "0 dB") << i;
    }

    // The picture area goes to 316 x 405, centred, the menu strip above it.
    const auto m = panel->menuBarHeight;
    EXPECT_EQ (panel->getWidth(), 316);
    EXPECT_EQ (panel->getHeight(), 405 + m);
    const auto screen = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->userArea;
    // 158 is half of 316. The menu strip counts towards the height that is centred: with a strip
    // of 24 the window is 429 high and its top lies 214 above the centre, by integer division.
    EXPECT_EQ (window->getBounds(), juce::Rectangle<int> (screen.getCentreX() - 158, screen.getCentreY() - (405 + m) / 2, 316, 405 + m));

    // Loopback mode 1 arrives through the dialog's message.
    EXPECT_TRUE (panel->loopbackDialog->upperButton.getToggleState());
    ASSERT_TRUE (pumpUntil ([this]
                            { return hardware().getLoopbackMode (interface()) == 1; }));
    EXPECT_EQ (panel->loopbackMode, 1);
    EXPECT_EQ (settingOnDisk ("loopback"), "1");

    // The same values are looked at again after settling, so that a late update from the device
    // cannot quietly bring -15.5 dB or the mute back.
    settle();
    EXPECT_EQ (panel->inLeftLabel->getText(), "0 dB");
    EXPECT_FALSE (panel->muteOutButton->getToggleState());
}

TEST_F (FactoryDefaultsTest, WithoutTheDevice)
{
    // Two channels get values unlike each other and unlike 0, so that each read-out below can be
    // told apart and a reset of either would show.
    changeFromOutside ([this]
                       {
                           hardware().setVolumeDb (interface(), AudioSide::input, 1, -12.0f);
                           hardware().setVolumeDb (interface(), AudioSide::output, 2, -24.0f); });
    unplugAndWait();

    panel->setFactoryDefaults();
    // There is no state to wait for, as the loopback send is expected to fail; the messages simply
    // get a fixed time to run.
    pumpFor (100);

    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ (faders()[i]->getValue(), 0.0) << i;

    // Faders and read-outs part here: the faders stand at 0 while the read-outs keep the values
    // the device last reported.
    EXPECT_EQ (panel->inLeftLabel->getText(), "-12 dB");
    EXPECT_EQ (panel->outRightLabel->getText(), "-24 dB");
    EXPECT_EQ (panel->inRightLabel->getText(), "0 dB");
    EXPECT_EQ (panel->getWidth(), 316);
    EXPECT_EQ (panel->getHeight(), 405 + panel->menuBarHeight);

    // The send fails without the device: the stored mode stays, and the
    // dialog shows it rather than the button the defaults turned on.
    EXPECT_FALSE (panel->loopbackDialog->upperButton.getToggleState());
    EXPECT_TRUE (panel->loopbackDialog->lowerButton.getToggleState());
    EXPECT_EQ (panel->loopbackMode, 0);
    EXPECT_EQ (settingOnDisk ("loopback"), "0");

    // The device's own values are untouched, so the faders' move to 0 wrote nothing to it.
    EXPECT_EQ (volumeOf (AudioSide::input, 1), -12.0f);
    EXPECT_FALSE (hardware().getLoopbackMode (interface()).has_value());
}
