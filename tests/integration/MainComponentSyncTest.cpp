// The panel and the device in step: what the user does on a fader or a mute
// button reaches the device at once; what changes elsewhere comes back through
// the read-back; arrival, removal and the factory reset.

#include "PanelTestFixture.h"
#include "platform/UserNotice.h"

#include <thread>

using namespace vtr4;
using namespace vtr4::test;

namespace
{
    class PanelSyncTest : public PanelTest
    {
    };

    class PanelWithoutDeviceTest : public PanelSyncTest
    {
    protected:
        PanelWithoutDeviceTest() { startPlugged = false; }
    };

    class PanelWithSeparateObjectsTest : public PanelSyncTest
    {
    protected:
        PanelWithSeparateObjectsTest() { separateObjects = true; }
    };

    struct FaderChannel
    {
        const char* name;
        size_t index;
        AudioSide side;
        int channel;
    };

    const FaderChannel faderChannels[] = {
        { "inLeft", 0, AudioSide::input, 1 },
        { "inRight", 1, AudioSide::input, 2 },
        { "outLeft", 2, AudioSide::output, 1 },
        { "outRight", 3, AudioSide::output, 2 },
    };

    void PrintTo (const FaderChannel& c, std::ostream* os) { *os << c.name; }

    class FaderDragTest : public PanelSyncTest,
                          public ::testing::WithParamInterface<FaderChannel>
    {
    };

    struct DeviceValueCase
    {
        const char* name;
        float deviceDb;
        double faderValue;
        const char* readOut;
    };

    const DeviceValueCase deviceValueCases[] = {
        { "belowTheScale", -70.0f, -60.0, "-70 dB" },
        { "offTheGrid", -7.333333f, -7.5, "-7.33333 dB" },
        { "onTheGrid", -12.5f, -12.5, "-12.5 dB" },
        { "aboveTheScale", 3.0f, 0.0, "3 dB" },
        { "smallFraction", -0.2f, 0.0, "-0.2 dB" },
    };

    void PrintTo (const DeviceValueCase& c, std::ostream* os) { *os << c.name; }

    class DeviceValueTest : public PanelSyncTest,
                            public ::testing::WithParamInterface<DeviceValueCase>
    {
    };

    class WheelTest : public PanelSyncTest,
                      public ::testing::WithParamInterface<bool>
    {
    };

    std::string wheelPlaceName (const ::testing::TestParamInfo<bool>& info)
    {
        return info.param ? "overTheLinkArea" : "overTheLeftFader";
    }

    template <typename Case>
    std::string caseName (const ::testing::TestParamInfo<Case>& info)
    {
        return info.param.name;
    }

    constexpr AudioSide sides[] = { AudioSide::input, AudioSide::output };

    constexpr AudioObjectPropertyAddress physicalFormat { kAudioStreamPropertyPhysicalFormat,
                                                          kAudioObjectPropertyScopeWildcard,
                                                          kAudioObjectPropertyElementMain };
} // namespace

//==============================================================================
TEST_P (FaderDragTest, DragWritesItsChannelAndItsReadOut)
{
    const auto& c = GetParam();
    auto& fader = *faders()[c.index];

    drag (fader, knobOf (fader), 40);

    const auto value = fader.getValue();
    EXPECT_LT (value, -1.0);
    EXPECT_EQ (volumeOf (c.side, c.channel), (float) value);
    EXPECT_EQ (readOuts()[c.index]->getText(), juce::String (value) + " dB");

    for (const auto& other : faderChannels)
    {
        if (other.index == c.index)
            continue;

        EXPECT_EQ (volumeOf (other.side, other.channel), 0.0f) << other.name;
        EXPECT_EQ (faders()[other.index]->getValue(), 0.0) << other.name;
        EXPECT_EQ (readOuts()[other.index]->getText(), "0 dB") << other.name;
    }

    // The read-back caused by the panel's own writes agrees with it.
    settle();
    EXPECT_EQ (fader.getValue(), value);
    EXPECT_EQ (readOuts()[c.index]->getText(), juce::String (value) + " dB");
}

INSTANTIATE_TEST_SUITE_P (EachFader, FaderDragTest, ::testing::ValuesIn (faderChannels), caseName<FaderChannel>);

TEST_F (PanelSyncTest, DraggingAMutedDirectionUnmutesItAndTheButtonFollowsTheReadBack)
{
    const auto tried = runWithoutStalls ([this]
                                         {
                                             changeFromOutside ([this]
                                                                {
                                                                    hardware().setMuted (interface(), AudioSide::input, 1, true);
                                                                    hardware().setMuted (interface(), AudioSide::output, 2, true);
                                                                });
                                             EXPECT_TRUE (panel->muteInButton->getToggleState());
                                             EXPECT_TRUE (panel->muteOutButton->getToggleState());

                                             drag (*panel->inRightSlider, knobOf (*panel->inRightSlider), 30);

                                             // Both input channels unmuted at once; the button waits for the device.
                                             EXPECT_FALSE (mutedOn (AudioSide::input, 1));
                                             EXPECT_FALSE (mutedOn (AudioSide::input, 2));
                                             EXPECT_TRUE (panel->muteInButton->getToggleState());

                                             // The drag's notifications all arrive in here, so the
                                             // read-back falls due 50 ms after this began at the earliest.
                                             const Stretch stretch;
                                             deliverNotifications();
                                             pumpFor (15);
                                             const auto stillOn = panel->muteInButton->getToggleState();

                                             if (! stretch.isShorterThan (timingMarginMs))
                                                 return false;

                                             EXPECT_TRUE (stillOn);
                                             return true; });

    if (! tried)
        GTEST_SKIP() << "the machine stalled in every attempt";

    EXPECT_TRUE (pumpUntil ([this]
                            { return ! panel->muteInButton->getToggleState(); },
                            2000));

    // The other direction keeps its mute.
    EXPECT_TRUE (mutedOn (AudioSide::output, 2));
    EXPECT_TRUE (panel->muteOutButton->getToggleState());
}

TEST_F (PanelSyncTest, MuteClickWritesBothChannelsOfItsDirection)
{
    click (*panel->muteOutButton);

    EXPECT_TRUE (panel->muteOutButton->getToggleState());
    EXPECT_TRUE (mutedOn (AudioSide::output, 1));
    EXPECT_TRUE (mutedOn (AudioSide::output, 2));
    EXPECT_FALSE (mutedOn (AudioSide::input, 1));
    EXPECT_FALSE (mutedOn (AudioSide::input, 2));

    settle();
    EXPECT_TRUE (panel->muteOutButton->getToggleState());

    click (*panel->muteOutButton);
    EXPECT_FALSE (mutedOn (AudioSide::output, 1));
    EXPECT_FALSE (mutedOn (AudioSide::output, 2));
    settle();
    EXPECT_FALSE (panel->muteOutButton->getToggleState());
}

TEST_F (PanelSyncTest, ReadBackFallingDueWithinFiftyMsOfAMuteClickIsDropped)
{
    // The click's own mute writes would notify and ask for a read-back of
    // their own; failing them leaves only the read-back under test.
    ASSERT_TRUE (hardware().failCall ("AudioObjectSetPropertyData", kAudioHardwareUnspecifiedError, -1, FaultFilter { 0, kAudioDevicePropertyMute }));

    auto volume = -12.0f;
    juce::String shownBefore;

    const auto tried = runWithoutStalls ([&]
                                         {
                                             volume -= 1.0f;
                                             shownBefore = panel->inLeftLabel->getText();

                                             const Stretch stretch;
                                             hardware().setVolumeDb (interface(), AudioSide::input, 1, volume);
                                             const auto pending = waitForPendingReadBack();
                                             click (*panel->muteInButton);

                                             if (! pending || ! stretch.isShorterThan (timingMarginMs))
                                             {
                                                 settle();
                                                 return false;
                                             }

                                             EXPECT_TRUE (panel->readBackSuspended);
                                             pumpFor (300);
                                             return true; });

    if (! tried)
        GTEST_SKIP() << "the machine stalled in every attempt";

    EXPECT_EQ (panel->inLeftLabel->getText(), shownBefore);
    EXPECT_NE (panel->inLeftSlider->getValue(), (double) volume);
    EXPECT_FALSE (panel->readBackSuspended);
    EXPECT_FALSE (panel->isTimerRunning (MainComponent::readBackTimer));

    // Only the next device event brings the change in.
    changeFromOutside ([this]
                       { hardware().setVolumeDb (interface(), AudioSide::output, 2, -3.0f); });
    EXPECT_EQ (panel->inLeftLabel->getText(), juce::String (volume) + " dB");
    EXPECT_EQ (panel->outRightLabel->getText(), "-3 dB");
}

TEST_F (PanelSyncTest, BurstOfExternalChangesGivesOneReadBackAfterTheLast)
{
    auto last = 0;

    const auto tried = runWithoutStalls ([&]
                                         {
                                             const auto shownBefore = panel->inLeftLabel->getText();
                                             std::optional<Stretch> sincePreviousChange;

                                             // Eight changes about 15 ms apart: the burst lasts well over
                                             // 50 ms, yet no gap between two of them comes near it.
                                             for (int step = 1; step <= 8; ++step)
                                             {
                                                 if (step > 1)
                                                     pumpFor (15);

                                                 const Stretch sinceThisChange;
                                                 ++last;
                                                 hardware().setVolumeDb (interface(), AudioSide::input, 1, (float) -last);
                                                 deliverNotifications();
                                                 const auto shown = panel->inLeftLabel->getText();

                                                 if (sincePreviousChange.has_value() && ! sincePreviousChange->isShorterThan (timingMarginMs))
                                                 {
                                                     settle();
                                                     return false;
                                                 }

                                                 EXPECT_EQ (shown, shownBefore) << "read back during the burst, at step " << step;
                                                 sincePreviousChange = sinceThisChange;
                                             }

                                             pumpFor (20);
                                             const auto shown = panel->inLeftLabel->getText();

                                             if (! sincePreviousChange->isShorterThan (timingMarginMs))
                                             {
                                                 settle();
                                                 return false;
                                             }

                                             EXPECT_EQ (shown, shownBefore);
                                             return true; });

    if (! tried)
        GTEST_SKIP() << "the machine stalled in every attempt";

    const auto expected = juce::String (-last) + " dB";
    EXPECT_TRUE (pumpUntil ([&]
                            { return panel->inLeftLabel->getText() == expected; },
                            2000));
    EXPECT_EQ (panel->inLeftSlider->getValue(), (double) -last);
}

TEST_P (DeviceValueTest, ReadOutShowsTheDeviceValueAndTheFaderItsPlaceOnTheScale)
{
    const auto& c = GetParam();

    changeFromOutside ([&]
                       {
                           for (auto side : sides)
                               for (int channel = 1; channel <= 2; ++channel)
                                   hardware().setVolumeDb (interface(), side, channel, c.deviceDb); });

    for (size_t i = 0; i < 4; ++i)
    {
        EXPECT_EQ (faders()[i]->getValue(), c.faderValue) << i;
        EXPECT_EQ (readOuts()[i]->getText(), c.readOut) << i;
    }

    // Showing a value writes nothing back.
    EXPECT_EQ (volumeOf (AudioSide::input, 1), c.deviceDb);
    EXPECT_EQ (volumeOf (AudioSide::output, 2), c.deviceDb);
}

INSTANTIATE_TEST_SUITE_P (Values, DeviceValueTest, ::testing::ValuesIn (deviceValueCases), caseName<DeviceValueCase>);

TEST_F (PanelSyncTest, ExternalMuteOfOneChannelLightsItsDirectionsButton)
{
    changeFromOutside ([this]
                       { hardware().setMuted (interface(), AudioSide::output, 2, true); });

    EXPECT_TRUE (panel->muteOutButton->getToggleState());
    EXPECT_FALSE (panel->muteInButton->getToggleState());
}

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

TEST_F (PanelSyncTest, MetersGoWithTheControlsButAreNeverOnThePanel)
{
    const std::array<LevelMeter2*, 4> meters { panel->inLeftMeter.get(), panel->inRightMeter.get(), panel->outLeftMeter.get(), panel->outRightMeter.get() };

    for (auto* meter : meters)
    {
        EXPECT_TRUE (meter->isVisible());
        EXPECT_TRUE (meter->isEnabled());
        EXPECT_FALSE (meter->getBounds().isEmpty());
        EXPECT_EQ (meter->getParentComponent(), nullptr);
        EXPECT_EQ (panel->getIndexOfChildComponent (meter), -1);
        EXPECT_FALSE (meter->isShowing());
        // Off the panel a meter step would only wake the application.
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

//==============================================================================
TEST_P (WheelTest, WheelStepOverTheLinkAreaEqualisesAndOverAFaderItDoesNot)
{
    const auto overLinkArea = GetParam();
    changeFromOutside ([this]
                       {
                           hardware().setVolumeDb (interface(), AudioSide::output, 1, -10.0f);
                           hardware().setVolumeDb (interface(), AudioSide::output, 2, -20.0f); });
    auto& group = *panel->sliderOutGroup;
    auto& left = *panel->outLeftSlider;
    auto& right = *panel->outRightSlider;

    const auto y = group.getHeight() / 2;
    const auto where = overLinkArea ? juce::Point<int> ((left.getRight() + right.getX()) / 2, y)
                                    : juce::Point<int> (left.getWidth() / 2, y);
    wheelAt (group, where, -0.5f);
    pumpFor (20);

    if (overLinkArea)
    {
        // Each stepped down from its own value, then both went to the lower.
        EXPECT_LT (right.getValue(), -20.0);
        EXPECT_EQ (left.getValue(), right.getValue());
    }
    else
    {
        EXPECT_LT (left.getValue(), -10.0);
        EXPECT_GT (left.getValue(), -20.0);
        EXPECT_EQ (right.getValue(), -20.0);
    }

    EXPECT_EQ (volumeOf (AudioSide::output, 1), (float) left.getValue());
    EXPECT_EQ (volumeOf (AudioSide::output, 2), (float) right.getValue());
    EXPECT_EQ (panel->outLeftLabel->getText(), juce::String (left.getValue()) + " dB");
    EXPECT_EQ (panel->outRightLabel->getText(), juce::String (right.getValue()) + " dB");
}

INSTANTIATE_TEST_SUITE_P (Places, WheelTest, ::testing::Bool(), wheelPlaceName);

TEST_F (PanelSyncTest, LinkedPressAndDragMovesBothFadersAtTheLowerValue)
{
    changeFromOutside ([this]
                       {
                           hardware().setVolumeDb (interface(), AudioSide::input, 1, -10.0f);
                           hardware().setVolumeDb (interface(), AudioSide::input, 2, -20.0f); });
    auto& group = *panel->sliderInGroup;
    auto& left = *panel->inLeftSlider;
    auto& right = *panel->inRightSlider;
    ASSERT_EQ (left.getValue(), -10.0);
    ASSERT_EQ (right.getValue(), -20.0);

    // The link area is the strip between the two faders.
    const auto linkPoint = juce::Point<int> ((left.getRight() + right.getX()) / 2, group.getHeight() / 3);
    moveTo (group, linkPoint);
    pressAt (group, linkPoint);

    for (int step = 1; step <= 6; ++step)
    {
        dragTo (group, linkPoint.translated (0, 5 * step));

        // The equalised values reach the panel's listener asynchronously.
        pumpFor (10);
        EXPECT_EQ (left.getValue(), right.getValue()) << "step " << step;
        EXPECT_EQ (volumeOf (AudioSide::input, 1), (float) left.getValue()) << "step " << step;
        EXPECT_EQ (volumeOf (AudioSide::input, 2), (float) right.getValue()) << "step " << step;
    }

    const auto afterLinkedSteps = right.getValue();
    EXPECT_LT (afterLinkedSteps, -20.0);

    // Out of the link area, even out of the group, the drag drives both.
    dragTo (group, { -40, linkPoint.y + 60 });
    pumpFor (10);
    EXPECT_LT (right.getValue(), afterLinkedSteps);
    EXPECT_EQ (left.getValue(), right.getValue());
    releaseAt (group, { -40, linkPoint.y + 60 });
    pumpFor (10);
    EXPECT_EQ (volumeOf (AudioSide::input, 1), (float) left.getValue());
    EXPECT_EQ (volumeOf (AudioSide::input, 2), (float) left.getValue());

    EXPECT_EQ (panel->inLeftLabel->getText(), panel->inRightLabel->getText());
    EXPECT_EQ (panel->inLeftLabel->getText(), juce::String (left.getValue()) + " dB");

    // The output pair was not touched.
    EXPECT_EQ (volumeOf (AudioSide::output, 1), 0.0f);
    EXPECT_EQ (volumeOf (AudioSide::output, 2), 0.0f);
}

TEST_F (PanelWithoutDeviceTest, OnlyThePictureShowsUntilTheDeviceArrives)
{
    EXPECT_TRUE (controlsHidden());

    ASSERT_TRUE (hardware().plug (interface(), 0));
    ASSERT_TRUE (pumpUntil ([this]
                            { return controlsShown(); }));
    settle();

    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ (readOuts()[i]->getText(), "0 dB") << i;
}

TEST_F (PanelWithSeparateObjectsTest, ASideWithoutDecibelsHasItsFadersOffWhileItsMuteWorksAndIsSaidOnce)
{
    juce::StringArray notices;
    vtr4::setUserNoticeHandler ([&notices] (const juce::String& title, const juce::String& text)
                                { notices.add (title + ": " + text); });
    const auto forgetHandler = juce::ScopeGuard { []
                                                  { vtr4::setUserNoticeHandler (nullptr); } };

    // The input's volume controls have no decibel scale, as a card's may:
    // the device says it has no dB volume there (its mute is there).
    const auto input = hardware().getAudioObject (interface(), AudioSide::input);

    for (auto* call : { "AudioObjectGetPropertyDataSize", "AudioObjectGetPropertyData", "AudioObjectSetPropertyData" })
        ASSERT_TRUE (hardware().failCall (call, kAudioHardwareUnknownPropertyError, -1, FaultFilter { input, kAudioDevicePropertyVolumeDecibels }));

    // An arrival finds it, and one more without a removal between says nothing new.
    for (const auto* arrival : { "first", "again" })
    {
        SCOPED_TRACE (arrival);
        MenuRebuilds rebuilds (*panel);
        ASSERT_TRUE (hardware().rematchUsbDevice (interface()));
        ASSERT_TRUE (pumpUntil ([&rebuilds]
                                { return rebuilds.count > 0; }));
        settle();

        for (auto* c : { (juce::Component*) panel->sliderInGroup.get(), (juce::Component*) panel->inLeftLabel.get(), (juce::Component*) panel->inRightLabel.get() })
        {
            EXPECT_FALSE (c->isVisible());
            EXPECT_FALSE (c->isEnabled());
        }

        for (auto* c : { (juce::Component*) panel->sliderOutGroup.get(), (juce::Component*) panel->outLeftLabel.get(), (juce::Component*) panel->outRightLabel.get(), (juce::Component*) panel->muteInButton.get(), (juce::Component*) panel->muteOutButton.get() })
        {
            EXPECT_TRUE (c->isVisible());
            EXPECT_TRUE (c->isEnabled());
        }

        ASSERT_EQ (notices.size(), 1) << notices.joinIntoString ("\n");
        EXPECT_TRUE (notices[0].contains ("input volume has no decibel scale")) << notices[0];
        EXPECT_TRUE (notices[0].contains ("mute buttons still work")) << notices[0];
    }

    // The mute of that side still works, both ways.
    click (*panel->muteInButton);
    EXPECT_TRUE (mutedOn (AudioSide::input, 1));
    EXPECT_TRUE (mutedOn (AudioSide::input, 2));
    settle();
    EXPECT_TRUE (panel->muteInButton->getToggleState());
    click (*panel->muteInButton);
    EXPECT_FALSE (mutedOn (AudioSide::input, 1));
    settle();

    // The other side's faders still set its volume.
    panel->outLeftSlider->setValue (-12.0, juce::sendNotificationSync);
    EXPECT_EQ (volumeOf (AudioSide::output, 1), -12.0f);

    // A device with dB again (another card, or the same after a fix) has all its controls.
    unplugAndWait();
    hardware().clearFaults();
    ASSERT_TRUE (hardware().plug (interface(), 0));
    EXPECT_TRUE (pumpUntil ([this]
                            { return controlsShown(); }));
}
