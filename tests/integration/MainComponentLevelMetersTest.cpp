// The panel's level meters fed from the virtual interface's signal
// generator: what they show, when the device measures at all, and the menu
// item that turns them off.

#include "PanelTestFixture.h"

using namespace vtr4;
using namespace vtr4::test;

namespace
{
    class PanelLevelMetersTest : public PanelTest
    {
    protected:
        // Input left, input right, output left, output right. The levels used in these tests count
        // half decibels up from -60 dB: -12 dB gives (60 - 12) * 2 = 96, and 0 dB gives 120.
        std::array<int, 4> shown() const
        {
            return { panel->inLeftMeter->displayLevel, panel->inRightMeter->displayLevel, panel->outLeftMeter->displayLevel, panel->outRightMeter->displayLevel };
        }

        // Keeps the message loop running until all four levels match at the same moment, since a
        // level reaches the meters some time after the tone is set.
        bool shows (std::array<int, 4> levels)
        {
            return pumpUntil ([&]
                              { return shown() == levels; });
        }

        // Sets left and right peak in dB; nullopt ends the signal. A failed ASSERT in here leaves
        // only this helper, and the test goes on.
        void tone (AudioSide side, std::optional<std::array<float, 2>> peaks)
        {
            ASSERT_TRUE (hardware().setSignal (interface(), side, peaks));
        }

        bool measuring (AudioSide side) const { return hardware().isMetering (interface(), side); }
        bool measuringBoth() const { return measuring (AudioSide::input) && measuring (AudioSide::output); }
        // Not the opposite of measuringBoth(): with just one side measured both are false.
        bool measuringNone() const { return ! measuring (AudioSide::input) && ! measuring (AudioSide::output); }
    };

    class PanelLevelMetersOffTest : public PanelLevelMetersTest
    {
    protected:
        // The choice has to be in the settings before the panel reads them, so it is stored in
        // this hook and not in the test body.
        void writeSettings() override { storeSetting (PanelSettings::levelMetersKey, "0"); }
    };
} // namespace

TEST_F (PanelLevelMetersTest, TheMetersShowTheToneAndFallBackAfterIt)
{
    // Measuring and stepping are separate: the device measures both sides even in silence, while
    // the feed's timer runs only when there is something to follow.
    EXPECT_TRUE (measuringBoth());
    EXPECT_FALSE (panel->getLevelMeterFeed().isStepping()) << "silence: no timer";

    tone (AudioSide::input, std::array<float, 2> { -12.0f, -30.0f });
    ASSERT_TRUE (shows ({ 96, 60, 0, 0 }));

    // Above full scale shows full scale; a jump up is at once.
    tone (AudioSide::output, std::array<float, 2> { 0.0f, 6.0f });
    ASSERT_TRUE (shows ({ 96, 60, 120, 120 }));

    tone (AudioSide::input, std::nullopt);
    tone (AudioSide::output, std::nullopt);

    // Down slowly, by 1 dB a step, then the timer stops.
    ASSERT_TRUE (pumpUntil ([&]
                            { return shown()[2] < 120; }));
    // One step of 1 dB takes 2 off the level, so anything above 100 means fewer than ten steps
    // since 120. A meter that dropped straight to 0 would fail here.
    EXPECT_GT (shown()[2], 100) << "the output falls back, it does not drop";
    ASSERT_TRUE (shows ({ 0, 0, 0, 0 }));
    EXPECT_TRUE (pumpUntil ([&]
                            { return ! panel->getLevelMeterFeed().isStepping(); }));

    // At rest the next tone still comes through: the device wakes the feed.
    tone (AudioSide::output, std::array<float, 2> { -59.5f, -70.0f });
    // -59.5 dB is the lowest level that shows, (60 - 59.5) * 2 = 1; -70 dB lies below the scale
    // and shows 0.
    EXPECT_TRUE (shows ({ 0, 0, 1, 0 }));
}

TEST_F (PanelLevelMetersTest, TheLitStripLinesUpWithTheFaderMarks)
{
    tone (AudioSide::input, std::array<float, 2> { 0.0f, -30.0f });
    ASSERT_TRUE (shows ({ 120, 60, 0, 0 }));
    panel->setSize (452, panel->menuBarHeight + 580);

    // At the largest size the picture is the 1x one, pixel for pixel: the
    // meter strips' 0 mark is on picture row 146, the 30 mark on row 288.
    const auto snapshot = widget_test::snapshotOf (*panel);
    const auto top = panel->menuBarHeight;
    // Takes picture coordinates and adds the menu strip. Brightness alone would take light grey
    // parts of the picture for a lit strip, so grey is ruled out first.
    const auto litAt = [&] (int x, int y)
    { return ! isGreyish (snapshot.getPixelAt (x, top + y)) && snapshot.getPixelAt (x, top + y).getBrightness() > 0.35f; };

    // Column 74 is the middle of the left input meter, 64 + 20 / 2; 161 and 292 are the middles of
    // the right input and left output meters in the same way.
    EXPECT_TRUE (litAt (74, 147)) << "input left lit from its 0 mark";
    EXPECT_FALSE (litAt (74, 144)) << "nothing above the strip";
    // A level of 60 out of 120 lights the lower half: the meter starts at row 145 and is 288 high,
    // so the lit part begins near row 289.
    EXPECT_TRUE (litAt (161, 291)) << "input right lit from its 30 mark";
    EXPECT_FALSE (litAt (161, 282)) << "and not above it";
    EXPECT_FALSE (litAt (292, 420)) << "output dark";
}

TEST_F (PanelLevelMetersTest, NothingIsMeasuredWhileTheWindowIsHiddenOrTheInterfaceAway)
{
    tone (AudioSide::input, std::array<float, 2> { -12.0f, -12.0f });
    ASSERT_TRUE (shows ({ 96, 96, 0, 0 }));

    window->setVisible (false);
    // Checked without running the message loop: hiding the window has to stop the measuring before
    // setVisible returns. The levels go to 0 at once, too, with no slow fall.
    EXPECT_TRUE (measuringNone());
    EXPECT_EQ (shown(), (std::array<int, 4> {})) << "hidden: dark, and no timer";
    EXPECT_FALSE (panel->getLevelMeterFeed().isStepping());

    window->setVisible (true);
    EXPECT_TRUE (measuringBoth());
    // No new tone is set: the generator still plays the first one, so the levels return by
    // themselves.
    EXPECT_TRUE (shows ({ 96, 96, 0, 0 }));

    unplugAndWait();
    EXPECT_TRUE (measuringNone());
    EXPECT_FALSE (panel->getLevelMeterFeed().isRunning());

    ASSERT_TRUE (hardware().plug (interface(), 0));
    EXPECT_TRUE (pumpUntil ([this]
                            { return measuringBoth(); }))
        << "measured again on its return";
    EXPECT_TRUE (shows ({ 96, 96, 0, 0 }));
}

TEST_F (PanelLevelMetersTest, TheMenuItemTurnsThemOffAndTheFileKeepsIt)
{
    tone (AudioSide::output, std::array<float, 2> { -6.0f, -6.0f });
    ASSERT_TRUE (shows ({ 0, 0, 108, 108 }));
    EXPECT_TRUE (panel->areLevelMetersOn());

    // The same command turns the meters off here and on again further down.
    panel->menuItemSelected (MainComponent::levelMetersItem, 1);
    EXPECT_TRUE (measuringNone()) << "off: nothing captured";
    EXPECT_EQ (shown(), (std::array<int, 4> {}));
    // Read with no message loop in between, so the file has to be written by the time the command
    // returns.
    EXPECT_EQ (settingOnDisk (PanelSettings::levelMetersKey), "0");

    const auto menu = panel->getMenuForIndex (1, "Config");
    // Without this flag a missing item would skip the checks inside the loop and the test would
    // still pass.
    auto found = false;

    for (juce::PopupMenu::MenuItemIterator items (menu); items.next();)
    {
        if (items.getItem().itemID == MainComponent::levelMetersItem)
        {
            found = true;
            EXPECT_EQ (items.getItem().text, "Level meters");
            EXPECT_FALSE (items.getItem().isTicked);
        }
    }

    EXPECT_TRUE (found);

    panel->menuItemSelected (MainComponent::levelMetersItem, 1);
    EXPECT_TRUE (measuringBoth());
    EXPECT_TRUE (shows ({ 0, 0, 108, 108 }));
    EXPECT_EQ (settingOnDisk (PanelSettings::levelMetersKey), "1");
}

TEST_F (PanelLevelMetersTest, APeakThatCannotBeReadShowsNothing)
{
    // Set before the tone, so that no good reading gets in first; it is aimed at the peak level
    // property.
    ASSERT_TRUE (hardware().failCall ("AudioObjectGetPropertyData", kAudioHardwareUnspecifiedError, -1, { 0, kAudioDevicePropertyPeakLevel }));
    tone (AudioSide::input, std::array<float, 2> { -6.0f, -6.0f });
    // There is no event to wait for when nothing should happen, so a fixed time is given in which
    // a wrong level could appear.
    pumpFor (200);
    EXPECT_EQ (shown(), (std::array<int, 4> {}));
    EXPECT_FALSE (panel->getLevelMeterFeed().isStepping()) << "a read that fails is no level to follow";
}

TEST_F (PanelLevelMetersOffTest, TurnedOffInTheFileTheyStayOffAndNothingIsMeasured)
{
    EXPECT_FALSE (panel->areLevelMetersOn());
    EXPECT_TRUE (measuringNone());

    // A tone is played because dark meters in silence would not show that the setting is obeyed.
    tone (AudioSide::input, std::array<float, 2> { -6.0f, -6.0f });
    pumpFor (200);
    EXPECT_EQ (shown(), (std::array<int, 4> {}));
}
