// The panel and the device in step as the device comes and goes: an arrival
// writes the faders back and applies the rate again, a channel whose read
// fails keeps what it showed, a removal hides the controls and the meters,
// and the panel may go while the device keeps changing.

#include "PanelTestFixture.h"

#include <thread>

using namespace vtr4;
using namespace vtr4::test;

namespace
{
    template <typename Case>
    std::string caseName (const ::testing::TestParamInfo<Case>& info)
    {
        return info.param.name;
    }

    constexpr AudioObjectPropertyAddress physicalFormat { kAudioStreamPropertyPhysicalFormat,
                                                          kAudioObjectPropertyScopeWildcard,
                                                          kAudioObjectPropertyElementMain };
} // namespace

//==============================================================================
TEST_F (PanelSyncTest, SecondArrivalWithoutRemovalWritesTheFadersBackAndUnmutes)
{
    changeFromOutside ([this]
                       {
                           hardware().setVolumeDb (interface(), AudioSide::input, 1, -70.0f);
                           hardware().setVolumeDb (interface(), AudioSide::input, 2, -7.333333f);
                           hardware().setVolumeDb (interface(), AudioSide::output, 1, -20.0f);
                           hardware().setMuted (interface(), AudioSide::input, 2, true); });
    ASSERT_TRUE (panel->muteInButton->getToggleState());
    ASSERT_EQ (volumeOf (AudioSide::input, 1), -70.0f);

    ASSERT_TRUE (hardware().rematchUsbDevice (interface()));
    ASSERT_TRUE (pumpUntil ([this]
                            { return volumeOf (AudioSide::input, 1) == -60.0f; }));

    // What the faders could show went back to the device.
    EXPECT_EQ (volumeOf (AudioSide::input, 2), -7.5f);
    EXPECT_EQ (volumeOf (AudioSide::output, 1), -20.0f);
    EXPECT_EQ (volumeOf (AudioSide::output, 2), 0.0f);
    EXPECT_FALSE (mutedOn (AudioSide::input, 1));
    EXPECT_FALSE (mutedOn (AudioSide::input, 2));
    EXPECT_FALSE (panel->muteInButton->getToggleState());

    settle();
    EXPECT_EQ (panel->inLeftLabel->getText(), "-60 dB");
    EXPECT_EQ (panel->inRightLabel->getText(), "-7.5 dB");
    EXPECT_TRUE (controlsShown());
}

// An arrival with the controls on writes the faders back; a channel whose
// volume could not be read is left alone, on the device and on its fader.
struct FailedReadCase
{
    const char* name;
    int skip; // reads that pass first, in the order in 1, in 2, out 1, out 2
    int count; // reads that then fail
};

void PrintTo (const FailedReadCase& c, std::ostream* os) { *os << c.name; }

class FailedReadOnArrivalTest : public PanelSyncTest,
                                public ::testing::WithParamInterface<FailedReadCase>
{
};

TEST_P (FailedReadOnArrivalTest, WritesNothingToTheChannelsThatCouldNotBeRead)
{
    const auto& param = GetParam();
    const float values[] = { -20.0f, -30.5f, -41.0f, -52.5f };

    changeFromOutside ([&]
                       {
                           for (const auto& c : faderChannels)
                               hardware().setVolumeDb (interface(), c.side, c.channel, values[c.index]); });

    ASSERT_TRUE (hardware().failCall ("AudioObjectGetPropertyData", kAudioHardwareUnspecifiedError, param.count, FaultFilter { 0, kAudioDevicePropertyVolumeDecibels }, param.skip));

    MenuRebuilds rebuilds (*panel);
    ASSERT_TRUE (hardware().rematchUsbDevice (interface()));
    ASSERT_TRUE (pumpUntil ([&rebuilds]
                            { return rebuilds.count > 0; }));

    for (const auto& c : faderChannels)
    {
        EXPECT_EQ (volumeOf (c.side, c.channel), values[c.index]) << c.name;
        EXPECT_EQ (faders()[c.index]->getValue(), (double) values[c.index]) << c.name;
    }

    settle();

    for (const auto& c : faderChannels)
        EXPECT_EQ (readOuts()[c.index]->getText(), juce::String ((double) values[c.index]) + " dB") << c.name;
}

INSTANTIATE_TEST_SUITE_P (Reads,
                          FailedReadOnArrivalTest,
                          ::testing::Values (FailedReadCase { "inputLeft", 0, 1 },
                                             FailedReadCase { "outputRight", 3, 1 },
                                             FailedReadCase { "allFour", 0, 4 }),
                          caseName<FailedReadCase>);

TEST_F (PanelSyncTest, ReadBackKeepsWhatAChannelShowedWhenItsReadFails)
{
    changeFromOutside ([this]
                       { hardware().setVolumeDb (interface(), AudioSide::output, 1, -12.5f); });
    ASSERT_EQ (panel->outLeftLabel->getText(), "-12.5 dB");

    // The next read of output 1 fails; a change elsewhere asks for a read-back.
    ASSERT_TRUE (hardware().failCall ("AudioObjectGetPropertyData", kAudioHardwareUnspecifiedError, 1, FaultFilter { 0, kAudioDevicePropertyVolumeDecibels }, 2));
    changeFromOutside ([this]
                       { hardware().setVolumeDb (interface(), AudioSide::input, 2, -6.0f); });

    EXPECT_EQ (panel->inRightLabel->getText(), "-6 dB");
    EXPECT_EQ (panel->outLeftLabel->getText(), "-12.5 dB");
    EXPECT_EQ (panel->outLeftSlider->getValue(), -12.5);
}

TEST_F (PanelSyncTest, ArrivalAppliesTheDevicesRateAgainUnlessAMuteClickIsSettling)
{
    // Another program left the device at its rate but in the two-channel
    // format; only a rate setting brings the four-channel one back.
    const auto leaveInTwoChannels = [this]
    {
        AudioStreamBasicDescription twoChannels { 48000.0, kAudioFormatLinearPCM, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked, 4, 1, 4, 2, 16, 0 };
        ASSERT_EQ (AudioObjectSetPropertyData (gOutAudioObjectID, &physicalFormat, 0, nullptr, sizeof (twoChannels), &twoChannels), kAudioHardwareNoError);
        settle();
    };

    const auto channelsNow = []
    {
        AudioStreamBasicDescription format {};
        UInt32 size = sizeof (format);
        AudioObjectGetPropertyData (gOutAudioObjectID, &physicalFormat, 0, nullptr, &size, &format);
        return format.mChannelsPerFrame;
    };

    // An arrival, and nothing else here, has the menus rebuilt.
    const auto rematchAndWaitForTheArrival = [this]
    {
        MenuRebuilds rebuilds (*panel);
        ASSERT_TRUE (hardware().rematchUsbDevice (interface()));
        const auto end = juce::Time::getMillisecondCounter() + 5000;

        while (rebuilds.count == 0 && juce::Time::getMillisecondCounter() < end)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (1);

        EXPECT_GT (rebuilds.count, 0);
    };

    leaveInTwoChannels();
    ASSERT_EQ (channelsNow(), 2u);
    rematchAndWaitForTheArrival();
    EXPECT_EQ (channelsNow(), 4u);
    EXPECT_EQ (hardware().getNominalRate (interface(), AudioSide::output), 48000.0);
    settle();

    // Within 50 ms of a mute click the arrival reads nothing and sets no rate.
    const auto tried = runWithoutStalls ([&]
                                         {
                                             leaveInTwoChannels();
                                             const Stretch stretch;
                                             click (*panel->muteOutButton);
                                             rematchAndWaitForTheArrival();
                                             const auto channels = channelsNow();
                                             const auto intact = stretch.isShorterThan (timingMarginMs);
                                             click (*panel->muteOutButton);
                                             settle();

                                             if (! intact)
                                                 return false;

                                             EXPECT_EQ (channels, 2u);
                                             return true; });

    if (! tried)
        GTEST_SKIP() << "the machine stalled in every attempt";
}

TEST_F (PanelSyncTest, RemovalHidesTheControlsAndTheNextArrivalReadsWhatChangedMeanwhile)
{
    unplugAndWait();
    EXPECT_TRUE (controlsHidden());
    EXPECT_EQ (gInAudioObjectID, 0u);
    EXPECT_EQ (gOutAudioObjectID, 0u);
    EXPECT_TRUE (panel->isVisible());

    // The interface comes back and someone changes it before the panel
    // hears of the arrival.
    ASSERT_TRUE (hardware().plug (interface(), 0));
    ASSERT_TRUE (hardware().setVolumeDb (interface(), AudioSide::input, 1, -70.0f));
    ASSERT_TRUE (hardware().setVolumeDb (interface(), AudioSide::output, 2, -33.5f));
    ASSERT_TRUE (hardware().setMuted (interface(), AudioSide::output, 1, true));

    ASSERT_TRUE (pumpUntil ([this]
                            { return controlsShown(); }));

    // Read, not written back: the groups were off when it arrived.
    EXPECT_EQ (panel->inLeftSlider->getValue(), -60.0);
    EXPECT_EQ (panel->outRightSlider->getValue(), -33.5);
    EXPECT_TRUE (panel->muteOutButton->getToggleState());
    EXPECT_EQ (volumeOf (AudioSide::input, 1), -70.0f);
    EXPECT_TRUE (mutedOn (AudioSide::output, 1));

    settle();
    EXPECT_EQ (panel->inLeftLabel->getText(), "-70 dB");
    EXPECT_EQ (panel->outRightLabel->getText(), "-33.5 dB");
}

TEST_F (PanelSyncTest, MetersGoWithTheControls)
{
    const std::array<LevelMeter2*, 4> meters { panel->inLeftMeter.get(), panel->inRightMeter.get(), panel->outLeftMeter.get(), panel->outRightMeter.get() };

    for (auto* meter : meters)
    {
        EXPECT_TRUE (meter->isShowing());
        EXPECT_TRUE (meter->isEnabled());
        EXPECT_FALSE (meter->getBounds().isEmpty());
        EXPECT_EQ (meter->getParentComponent(), panel.get());
        // One timer of the panel steps them, and only while one shows a level.
        EXPECT_FALSE (meter->isTimerRunning());
    }

    unplugAndWait();

    for (auto* meter : meters)
    {
        EXPECT_FALSE (meter->isVisible());
        EXPECT_FALSE (meter->isEnabled());
        EXPECT_EQ (meter->levelSource, nullptr);
        EXPECT_EQ (meter->displayLevel, 0);
    }
}

TEST_F (PanelSyncTest, EventsWithoutAReactionChangeNothing)
{
    for (const auto value : { 4, 5, 6, 7, 8, 100 })
    {
        MainComponent::OnApiCallback (panel.get(), nullptr, (OLVA_CallbackEvent) value);
        EXPECT_FALSE (panel->isTimerRunning (MainComponent::readBackTimer)) << value;
        EXPECT_TRUE (controlsShown()) << value;
    }

    MainComponent::OnApiCallback (nullptr, nullptr, DeviceRemoved);
    EXPECT_TRUE (controlsShown());
}

TEST_F (PanelSyncTest, PanelGoesAwayWhileTheDeviceKeepsChanging)
{
    std::atomic<bool> running { true };

    // Another program keeps moving a fader; its notifications wait for the
    // message thread while the panel is destroyed without pumping.
    std::thread otherProgram ([&]
                              {
                                  for (int i = 0; running; ++i)
                                  {
                                      hardware().setVolumeDb (interface(), AudioSide::output, 1, (float) -(i % 60));
                                      std::this_thread::sleep_for (std::chrono::milliseconds (1));
                                  } });

    pumpFor (30);
    window.reset();
    panel.reset();

    pumpFor (30);
    running = false;
    otherProgram.join();

    EXPECT_TRUE (hardware().waitForNotifications (2000));
    EXPECT_EQ (CountDeviceEventsWaitingForMessageThread(), 0);
}
