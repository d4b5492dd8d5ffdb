// The panel and the device in step: what the user does on a fader or a mute
// button reaches the device at once; what changes elsewhere comes back through
// the read-back. Arrival and removal are in MainComponentArrivalTest.cpp.

#include "PanelTestFixture.h"
#include "platform/UserNotice.h"

using namespace vtr4;
using namespace vtr4::test;

namespace
{
    class PanelWithoutDeviceTest : public PanelSyncTest
    {
    protected:
        // Set in the constructor so that the value is in place before googletest calls SetUp().
        PanelWithoutDeviceTest() { startPlugged = false; }
    };

    class PanelWithSeparateObjectsTest : public PanelSyncTest
    {
    protected:
        // With an audio object for each side, a fault can be limited to the input's object while
        // the output goes on working.
        PanelWithSeparateObjectsTest() { separateObjects = true; }
    };

    class FaderDragTest : public PanelSyncTest,
                          public ::testing::WithParamInterface<FaderChannel>
    {
    };

    // One value set on the device and the two ways the panel shows it: the fader's place, which is
    // bound to its scale, and the read-out, which is not.
    struct DeviceValueCase
    {
        const char* name;
        float deviceDb;
        double faderValue;
        const char* readOut;
    };

    // The fader values fit a scale from -60 to 0 dB in half-decibel steps: -70 stops at -60,
    // -7.333333 goes to -7.5 as the nearest step, and -0.2 goes to 0. The read-out keeps the
    // device's own number in each row.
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

    // The parameter is true for the link area, matching overLinkArea in the test.
    std::string wheelPlaceName (const ::testing::TestParamInfo<bool>& info)
    {
        return info.param ? "overTheLinkArea" : "overTheLeftFader";
    }

    // Works for any parameter type with a name member, here FaderChannel and DeviceValueCase. The
    // names become part of the test name, so they have to be unique and free of spaces.
    template <typename Case>
    std::string caseName (const ::testing::TestParamInfo<Case>& info)
    {
        return info.param.name;
    }

    constexpr AudioSide sides[] = { AudioSide::input, AudioSide::output };
} // namespace

//==============================================================================
TEST_P (FaderDragTest, DragWritesItsChannelAndItsReadOut)
{
    const auto& c = GetParam();
    // The index ties a channel to its fader and its read-out: faders() and readOuts() are both in
    // the order of faderChannels.
    auto& fader = *faders()[c.index];

    drag (fader, knobOf (fader), 40);

    const auto value = fader.getValue();
    // Makes sure the drag really moved the fader. At 0 dB the comparisons below would pass without
    // anything having been written.
    EXPECT_LT (value, -1.0);
    // The device holds a float and the slider a double, so the value is narrowed before the exact
    // comparison.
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
    // The body returns false when the machine was too slow for its timing to mean anything, which
    // asks for another attempt. It therefore sets up its own mutes each time instead of relying on
    // a state left from before.
    const auto tried = runWithoutStalls ([this]
                                         {
                                             changeFromOutside ([this]
                                                                {
                                                                    // One channel is muted in each direction. The input
                                                                    // mute is on channel 1 while the drag below moves
                                                                    // the right fader, channel 2, so the test sees
                                                                    // whether the whole direction is unmuted and not
                                                                    // just the dragged channel.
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
                                             // The state is taken before the clock is checked and
                                             // judged only afterwards. If the time had run out,
                                             // the read-back could rightly have switched the
                                             // button off already.
                                             const auto stillOn = panel->muteInButton->getToggleState();

                                             if (! stretch.isShorterThan (timingMarginMs))
                                                 return false;

                                             EXPECT_TRUE (stillOn);
                                             return true; });

    if (! tried)
        GTEST_SKIP() << "the machine stalled in every attempt";

    // No upper limit is being measured here, only that the read-back does come, so the wait can be
    // generous.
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

    // Checked before any settling: the click itself changes the button and both channels, and the
    // read-back that follows has to leave them as they are.
    EXPECT_TRUE (panel->muteOutButton->getToggleState());
    EXPECT_TRUE (mutedOn (AudioSide::output, 1));
    EXPECT_TRUE (mutedOn (AudioSide::output, 2));
    EXPECT_FALSE (mutedOn (AudioSide::input, 1));
    EXPECT_FALSE (mutedOn (AudioSide::input, 2));

    settle();
    EXPECT_TRUE (panel->muteOutButton->getToggleState());

    // The second click has to clear both channels too, again with the button still agreeing after
    // the read-back.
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

    // Lives outside the attempts and drops by 1 dB in each: the first sets -13, a second -14.
    // Every attempt is thus a real change to a value the panel has not shown yet.
    auto volume = -12.0f;
    juce::String shownBefore;

    const auto tried = runWithoutStalls ([&]
                                         {
                                             volume -= 1.0f;
                                             // Taken again in each attempt, because settling after
                                             // a spoiled one may have brought a new value onto the
                                             // label.
                                             shownBefore = panel->inLeftLabel->getText();

                                             const Stretch stretch;
                                             hardware().setVolumeDb (interface(), AudioSide::input, 1, volume);
                                             // The click has to land while a read-back is waiting.
                                             // Clicking before one is pending, or after it has
                                             // run, would test something else.
                                             const auto pending = waitForPendingReadBack();
                                             click (*panel->muteInButton);

                                             if (! pending || ! stretch.isShorterThan (timingMarginMs))
                                             {
                                                 // Lets the outstanding work of this attempt finish,
                                                 // so that it cannot run into the next one.
                                                 settle();
                                                 return false;
                                             }

                                             EXPECT_TRUE (panel->readBackSuspended);
                                             // Far longer than the 50 ms of the suspension, so a
                                             // read-back that was merely postponed would show up
                                             // in the checks after the attempt.
                                             pumpFor (300);
                                             return true; });

    if (! tried)
        GTEST_SKIP() << "the machine stalled in every attempt";

    // The old text is still there although the device has moved on. With the suspension over and
    // the timer stopped as well, nothing is left that would bring the change in by itself.
    EXPECT_EQ (panel->inLeftLabel->getText(), shownBefore);
    EXPECT_NE (panel->inLeftSlider->getValue(), (double) volume);
    EXPECT_FALSE (panel->readBackSuspended);
    EXPECT_FALSE (panel->isTimerRunning (MainComponent::readBackTimer));

    // Only the next device event brings the change in.
    changeFromOutside ([this]
                       { hardware().setVolumeDb (interface(), AudioSide::output, 2, -3.0f); });
    // The event came from the right output, yet the left input is brought up to date too, since a
    // read-back covers the whole panel. After a single attempt this text is "-13 dB".
    EXPECT_EQ (panel->inLeftLabel->getText(), juce::String (volume) + " dB");
    EXPECT_EQ (panel->outRightLabel->getText(), "-3 dB");
}

TEST_F (PanelSyncTest, BurstOfExternalChangesGivesOneReadBackAfterTheLast)
{
    // Counts on across attempts, so a repeated burst begins at -9 instead of writing values the
    // device already has.
    auto last = 0;

    const auto tried = runWithoutStalls ([&]
                                         {
                                             const auto shownBefore = panel->inLeftLabel->getText();
                                             // Empty at the first step, which has no change before
                                             // it to measure from.
                                             std::optional<Stretch> sincePreviousChange;

                                             // Eight changes about 15 ms apart: the burst lasts well over
                                             // 50 ms, yet no gap between two of them comes near it.
                                             for (int step = 1; step <= 8; ++step)
                                             {
                                                 if (step > 1)
                                                     pumpFor (15);

                                                 // Started before the change is made, so the span
                                                 // also covers the time spent on making and
                                                 // delivering it.
                                                 const Stretch sinceThisChange;
                                                 ++last;
                                                 hardware().setVolumeDb (interface(), AudioSide::input, 1, (float) -last);
                                                 deliverNotifications();
                                                 const auto shown = panel->inLeftLabel->getText();

                                                 // The label was read before this check. If the
                                                 // change before lies too far back, a read-back may
                                                 // have fallen due between the two, and a new text
                                                 // would prove nothing.
                                                 if (sincePreviousChange.has_value() && ! sincePreviousChange->isShorterThan (timingMarginMs))
                                                 {
                                                     settle();
                                                     return false;
                                                 }

                                                 EXPECT_EQ (shown, shownBefore) << "read back during the burst, at step " << step;
                                                 // The clock moves on by one change: the next step is
                                                 // measured from this one, not from the start of the
                                                 // burst. Seven gaps of 15 ms add up to 105 ms, so a
                                                 // delay that was not restarted by each change would
                                                 // end within the burst.
                                                 sincePreviousChange = sinceThisChange;
                                             }

                                             // After the last change there is still a short quiet
                                             // spell with nothing shown, which tells a delayed
                                             // read-back from one made at the last event.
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

    // The last value of the burst, "-8 dB" if the first attempt was good. A read-back made too
    // early and not repeated would leave an earlier value standing.
    const auto expected = juce::String (-last) + " dB";
    EXPECT_TRUE (pumpUntil ([&]
                            { return panel->inLeftLabel->getText() == expected; },
                            2000));
    EXPECT_EQ (panel->inLeftSlider->getValue(), (double) -last);
}

TEST_P (DeviceValueTest, ReadOutShowsTheDeviceValueAndTheFaderItsPlaceOnTheScale)
{
    const auto& c = GetParam();

    // All four channels get the value before the panel reads back, so one round checks each fader
    // and each read-out.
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
    // Only channel 2 is muted, so the button must stand for either channel of its direction and
    // not just the first.
    changeFromOutside ([this]
                       { hardware().setMuted (interface(), AudioSide::output, 2, true); });

    EXPECT_TRUE (panel->muteOutButton->getToggleState());
    EXPECT_FALSE (panel->muteInButton->getToggleState());
}

//==============================================================================
TEST_P (WheelTest, WheelStepOverTheLinkAreaEqualisesAndOverAFaderItDoesNot)
{
    const auto overLinkArea = GetParam();
    // The two channels start 10 dB apart, so equalising is easy to tell from a plain step down.
    changeFromOutside ([this]
                       {
                           hardware().setVolumeDb (interface(), AudioSide::output, 1, -10.0f);
                           hardware().setVolumeDb (interface(), AudioSide::output, 2, -20.0f); });
    auto& group = *panel->sliderOutGroup;
    auto& left = *panel->outLeftSlider;
    auto& right = *panel->outRightSlider;

    const auto y = group.getHeight() / 2;
    // Both points are in the group's coordinates at the same height. The link point lies midway
    // between the right edge of the left fader and the left edge of the right one.
    const auto where = overLinkArea ? juce::Point<int> ((left.getRight() + right.getX()) / 2, y)
                                    : juce::Point<int> (left.getWidth() / 2, y);
    wheelAt (group, where, -0.5f);
    // Equalised values reach the panel's listener through the message loop, so it has to run
    // before the device and the labels are compared.
    pumpFor (20);

    if (overLinkArea)
    {
        // Each stepped down from its own value, then both went to the lower.
        EXPECT_LT (right.getValue(), -20.0);
        EXPECT_EQ (left.getValue(), right.getValue());
    }
    else
    {
        // Both bounds are needed: the left fader has to step down from -10, but must not be pulled
        // to the right one's -20.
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
    // Asserted, because the comparisons with -20 below mean nothing unless the panel has taken
    // over both starting values.
    ASSERT_EQ (left.getValue(), -10.0);
    ASSERT_EQ (right.getValue(), -20.0);

    // The link area is the strip between the two faders.
    const auto linkPoint = juce::Point<int> ((left.getRight() + right.getX()) / 2, group.getHeight() / 3);
    moveTo (group, linkPoint);
    pressAt (group, linkPoint);

    for (int step = 1; step <= 6; ++step)
    {
        // The offset is counted from the point of the press and not from the step before, so the
        // six steps end 30 pixels below it.
        dragTo (group, linkPoint.translated (0, 5 * step));

        // The equalised values reach the panel's listener asynchronously.
        pumpFor (10);
        EXPECT_EQ (left.getValue(), right.getValue()) << "step " << step;
        EXPECT_EQ (volumeOf (AudioSide::input, 1), (float) left.getValue()) << "step " << step;
        EXPECT_EQ (volumeOf (AudioSide::input, 2), (float) right.getValue()) << "step " << step;
    }

    const auto afterLinkedSteps = right.getValue();
    // The pair ends below the lower of the two starting values. Had it met at the higher one or in
    // the middle, 30 pixels down from -10 or -15 would be the starting point instead.
    EXPECT_LT (afterLinkedSteps, -20.0);

    // Out of the link area, even out of the group, the drag drives both.
    dragTo (group, { -40, linkPoint.y + 60 });
    pumpFor (10);
    EXPECT_LT (right.getValue(), afterLinkedSteps);
    EXPECT_EQ (left.getValue(), right.getValue());
    // Released at the point of the last drag, so letting go adds no movement of its own.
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

    // The same panel goes on from here: it has to notice the arrival by itself, without being
    // built again.
    ASSERT_TRUE (hardware().plug (interface(), 0));
    ASSERT_TRUE (pumpUntil ([this]
                            { return controlsShown(); }));
    // The controls can appear before the values have been read, so the read-outs are checked only
    // after settling.
    settle();

    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ (readOuts()[i]->getText(), "0 dB") << i;
}

TEST_F (PanelWithSeparateObjectsTest, ASideWithoutDecibelsHasItsFadersOffWhileItsMuteWorksAndIsSaidOnce)
{
    juce::StringArray notices;
    // The handler holds a reference to the local list, so it must be gone before the list is. The
    // guard below is declared later and therefore runs first on every way out, a failed assertion
    // included.
    vtr4::setUserNoticeHandler ([&notices] (const juce::String& title, const juce::String& text)
                                { notices.add (title + ": " + text); });
    const auto forgetHandler = juce::ScopeGuard { []
                                                  { vtr4::setUserNoticeHandler (nullptr); } };

    // The input's volume controls have no decibel scale, as a card's may:
    // the device says it has no dB volume there (its mute is there).
    const auto input = hardware().getAudioObject (interface(), AudioSide::input);

    // Asking for the size, reading and writing all fail for this one property of the input's
    // object. The mute and the whole output side keep answering.
    for (auto* call : { "AudioObjectGetPropertyDataSize", "AudioObjectGetPropertyData", "AudioObjectSetPropertyData" })
        ASSERT_TRUE (hardware().failCall (call, kAudioHardwareUnknownPropertyError, -1, FaultFilter { input, kAudioDevicePropertyVolumeDecibels }));

    // An arrival finds it, and one more without a removal between says nothing new.
    for (const auto* arrival : { "first", "again" })
    {
        SCOPED_TRACE (arrival);
        // A new counter for each arrival, so the wait below cannot be satisfied by a rebuild from
        // the round before.
        MenuRebuilds rebuilds (*panel);
        ASSERT_TRUE (hardware().rematchUsbDevice (interface()));
        ASSERT_TRUE (pumpUntil ([&rebuilds]
                                { return rebuilds.count > 0; }));
        settle();

        // The casts give the list a single element type, which the range-based loop over a braced
        // list needs.
        for (auto* c : { (juce::Component*) panel->sliderInGroup.get(), (juce::Component*) panel->inLeftLabel.get(), (juce::Component*) panel->inRightLabel.get() })
        {
            EXPECT_FALSE (c->isVisible());
            EXPECT_FALSE (c->isEnabled());
        }

        // The input's mute button belongs with the controls that stay, next to the complete output
        // side.
        for (auto* c : { (juce::Component*) panel->sliderOutGroup.get(), (juce::Component*) panel->outLeftLabel.get(), (juce::Component*) panel->outRightLabel.get(), (juce::Component*) panel->muteInButton.get(), (juce::Component*) panel->muteOutButton.get() })
        {
            EXPECT_TRUE (c->isVisible());
            EXPECT_TRUE (c->isEnabled());
        }

        // The list is not emptied between the rounds, so a count of 1 in the second round means
        // that the repeated arrival added no notice.
        ASSERT_EQ (notices.size(), 1) << notices.joinIntoString ("\n");
        EXPECT_TRUE (notices[0].contains ("input volume has no decibel scale")) << notices[0];
        EXPECT_TRUE (notices[0].contains ("mute buttons still work")) << notices[0];
    }

    // The mute of that side still works, both ways.
    click (*panel->muteInButton);
    EXPECT_TRUE (mutedOn (AudioSide::input, 1));
    EXPECT_TRUE (mutedOn (AudioSide::input, 2));
    // The read-back after the click must agree with it, although the volume of the same side
    // cannot be read.
    settle();
    EXPECT_TRUE (panel->muteInButton->getToggleState());
    click (*panel->muteInButton);
    EXPECT_FALSE (mutedOn (AudioSide::input, 1));
    settle();

    // The other side's faders still set its volume.
    panel->outLeftSlider->setValue (-12.0, juce::sendNotificationSync);
    // Can be checked without pumping, since sendNotificationSync calls the listeners before
    // setValue returns.
    EXPECT_EQ (volumeOf (AudioSide::output, 1), -12.0f);

    // A device with dB again (another card, or the same after a fix) has all its controls.
    unplugAndWait();
    // The faults are lifted while the device is away, so the next arrival is the first to find the
    // decibel property again.
    hardware().clearFaults();
    ASSERT_TRUE (hardware().plug (interface(), 0));
    EXPECT_TRUE (pumpUntil ([this]
                            { return controlsShown(); }));
}
