// Setting and reading the device's sample rate, and the property listener
// that keeps both sides at one rate and reports changes.

#include "DeviceTestSupport.h"

#include <atomic>

using namespace vtr4;
using namespace vtr4::test;

namespace
{
    constexpr AudioObjectPropertyAddress nominalRate { kAudioDevicePropertyNominalSampleRate,
                                                       kAudioObjectPropertyScopeWildcard,
                                                       kAudioObjectPropertyElementMain };

    // Wildcards in all three parts match a change of any property, so ChangeCounter also notices
    // writes that a test did not think of.
    constexpr AudioObjectPropertyAddress anyProperty { kAudioObjectPropertySelectorWildcard,
                                                       kAudioObjectPropertyScopeWildcard,
                                                       kAudioObjectPropertyElementWildcard };

    // The format starts zeroed. If the read fails, the caller gets zeros, which do not match the
    // rates and sizes the tests expect.
    AudioStreamBasicDescription readPhysicalFormat (AudioObjectID object, AudioObjectPropertyScope scope)
    {
        const AudioObjectPropertyAddress address { kAudioStreamPropertyPhysicalFormat, scope, kAudioObjectPropertyElementMain };
        AudioStreamBasicDescription format {};
        UInt32 size = sizeof (format);
        AudioObjectGetPropertyData (object, &address, 0, nullptr, &size, &format);
        return format;
    }

    // Counts the property changes of the objects it watches: a write by the
    // code under test shows up here.
    class ChangeCounter
    {
    public:
        explicit ChangeCounter (std::initializer_list<AudioObjectID> objectsToWatch) : objects (objectsToWatch)
        {
            // Removal in the destructor has to name the same object, address, function and client
            // pointer as here, or the listener would stay registered with a pointer to a dead
            // counter.
            for (auto object : objects)
                AudioObjectAddPropertyListener (object, &anyProperty, listener, this);
        }

        ~ChangeCounter()
        {
            for (auto object : objects)
                AudioObjectRemovePropertyListener (object, &anyProperty, listener, this);
        }

        // Holds only what has been delivered so far, so the tests call settle() before they rely
        // on a count of 0.
        int count() const { return changes; }

    private:
        static OSStatus listener (AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void* self)
        {
            // Adds one for each call, however many addresses the call carries.
            ++static_cast<ChangeCounter*> (self)->changes;
            return 0;
        }

        std::vector<AudioObjectID> objects;
        // Atomic because notifications can arrive on a thread other than the one that reads the
        // count.
        std::atomic<int> changes { 0 };
    };

    /** The interface with separate input and output objects, both known. */
    class SampleRateTest : public DeviceLayerTest
    {
    protected:
        // Set in the constructor so that the flag is in place before any SetUp runs.
        SampleRateTest() { separateObjects = true; }

        void SetUp() override
        {
            DeviceLayerTest::SetUp();
            input = objectOf (interface(), AudioSide::input);
            output = objectOf (interface(), AudioSide::output);
            // With one object for both sides the rates could never differ, and the tests of
            // copying would prove nothing.
            ASSERT_NE (input, output);
            // The ids go into the globals by hand here; PropertyListenerTest lets
            // discoverInterface() find them.
            gInAudioObjectID = input;
            gOutAudioObjectID = output;
        }

        // Sets the rates on the virtual hardware itself, not through the code under test. The
        // closing settle() delivers the resulting notifications, so a ChangeCounter made
        // afterwards starts without them.
        void setRates (double inputRate, double outputRate)
        {
            ASSERT_TRUE (hardware().setNominalRate (interface(), AudioSide::input, inputRate));
            ASSERT_TRUE (hardware().setNominalRate (interface(), AudioSide::output, outputRate));
            settle();
        }

        // A side without a rate reads as -1, which equals none of the rates expected here.
        double rateOf (AudioSide side) const { return hardware().getNominalRate (interface(), side).value_or (-1.0); }

        AudioObjectID input = 0, output = 0;
    };
} // namespace

//==============================================================================
TEST_F (SampleRateTest, EqualSidesAreReturnedWithoutAnyWrite)
{
    setRates (96000.0, 96000.0);
    const ChangeCounter changes { input, output };

    EXPECT_EQ (hw_getSampleRate(), 96000.0);

    // A write by the call above would show only once its notification is delivered; without this
    // the count could be 0 too early.
    settle();
    EXPECT_EQ (changes.count(), 0);
}

TEST_F (SampleRateTest, InputIsBroughtToTheOutputRateWithoutWaiting)
{
    setRates (48000.0, 44100.0);

    // Two reads before and two after the write-back; a fifth would be the
    // read after the wait, which must not happen when the sides agree.
    ASSERT_TRUE (hardware().failCall ("AudioObjectGetPropertyData", kAudioHardwareUnspecifiedError, -1, FaultFilter { 0, kAudioDevicePropertyNominalSampleRate }, 4));

    // The output decides: the input moves from 48000 to 44100, and the output keeps its rate.
    EXPECT_EQ (hw_getSampleRate(), 44100.0);
    EXPECT_EQ (rateOf (AudioSide::input), 44100.0);
    EXPECT_EQ (rateOf (AudioSide::output), 44100.0);
}

TEST_F (SampleRateTest, ThirtyTwoKilohertzIsReachedThroughTheTwoChannelFormat)
{
    setRates (48000.0, 32000.0);

    // The nominal rate alone cannot take the interface to 32 kHz.
    ASSERT_TRUE (hardware().failCall ("AudioObjectSetPropertyData", kAudioHardwareIllegalOperationError, -1, FaultFilter { 0, kAudioDevicePropertyNominalSampleRate }));

    EXPECT_EQ (hw_getSampleRate(), 32000.0);
    EXPECT_EQ (rateOf (AudioSide::input), 32000.0);

    // Both objects must hold the format, although only the input had a different rate. Two
    // channels of 16 bits make 2 * 16 / 8 = 4 bytes in a frame.
    for (auto object : { input, output })
    {
        const auto format = readPhysicalFormat (object, kAudioObjectPropertyScopeWildcard);
        EXPECT_EQ (format.mSampleRate, 32000.0);
        EXPECT_EQ (format.mChannelsPerFrame, 2u);
        EXPECT_EQ (format.mBitsPerChannel, 16u);
        EXPECT_EQ (format.mBytesPerFrame, 4u);
    }
}

TEST_F (SampleRateTest, SidesThatStayDifferentGiveZeroAfterTheWait)
{
    setRates (48000.0, 44100.0);
    // Writes to the input fail while the output stays writable, so the input cannot follow to
    // 44100 and the sides remain apart.
    ASSERT_TRUE (hardware().failCall ("AudioObjectSetPropertyData", kAudioHardwareIllegalOperationError, -1, FaultFilter { input, 0 }));

    // Only a lower bound is checked, so a slow machine cannot fail the test. The unsigned
    // difference stays right even if the counter wraps.
    const auto start = juce::Time::getMillisecondCounter();
    EXPECT_EQ (hw_getSampleRate(), 0.0);

    // The wait is the behaviour here: the driver is given time to switch.
    EXPECT_GE (juce::Time::getMillisecondCounter() - start, 250u);
    EXPECT_EQ (rateOf (AudioSide::input), 48000.0);
}

TEST_F (SampleRateTest, UnreadableOutputGivesZeroAndWritesNothing)
{
    setRates (48000.0, 44100.0);
    // Only the output's rate is unreadable. Without it there is no rate to bring the input to, so
    // the input must keep its 48000.
    ASSERT_TRUE (hardware().failCall ("AudioObjectGetPropertyData", kAudioHardwareUnspecifiedError, -1, FaultFilter { output, kAudioDevicePropertyNominalSampleRate }));
    const ChangeCounter changes { input, output };

    EXPECT_EQ (hw_getSampleRate(), 0.0);

    settle();
    EXPECT_EQ (changes.count(), 0);
    EXPECT_EQ (rateOf (AudioSide::input), 48000.0);
}

TEST_F (SampleRateTest, SettingARateWritesTheFourChannelFormatToBothSides)
{
    setRates (48000.0, 48000.0);

    hw_setSampleRateEx (96000.0);

    EXPECT_EQ (rateOf (AudioSide::input), 96000.0);
    EXPECT_EQ (rateOf (AudioSide::output), 96000.0);

    // Each side is read in its own scope, unlike the 32 kHz test, which reads both through the
    // wildcard.
    for (auto [object, scope] : { std::pair { input, kAudioObjectPropertyScopeInput },
                                  std::pair { output, kAudioObjectPropertyScopeOutput } })
    {
        // Four channels of 24 bits make 4 * 24 / 8 = 12 bytes in a frame, and with one frame to a
        // packet the packet has the same size.
        const auto format = readPhysicalFormat (object, scope);
        EXPECT_EQ (format.mFormatID, kAudioFormatLinearPCM);
        EXPECT_EQ (format.mFormatFlags, 0x0Cu);
        EXPECT_EQ (format.mChannelsPerFrame, 4u);
        EXPECT_EQ (format.mBitsPerChannel, 24u);
        EXPECT_EQ (format.mBytesPerFrame, 12u);
        EXPECT_EQ (format.mBytesPerPacket, 12u);
        EXPECT_EQ (format.mFramesPerPacket, 1u);
    }
}

TEST_F (SampleRateTest, AnUnsupportedRateLeavesTheDeviceAsItWas)
{
    setRates (48000.0, 48000.0);

    // Neither an odd rate nor zero may reach the device. Both calls come before the checks, so a
    // change by either would show.
    hw_setSampleRateEx (12345.0);
    hw_setSampleRateEx (0.0);

    EXPECT_EQ (rateOf (AudioSide::input), 48000.0);
    EXPECT_EQ (rateOf (AudioSide::output), 48000.0);
}

//==============================================================================
// The listener, registered as the discovery registers it.
class PropertyListenerTest : public SampleRateTest
{
protected:
    void SetUp() override
    {
        SampleRateTest::SetUp();
        discoverInterface();
        // The tests pass input and output to the listener and compare against them, so discovery
        // must have settled on the same objects as the base fixture.
        ASSERT_EQ (gInAudioObjectID, input);
        ASSERT_EQ (gOutAudioObjectID, output);
    }
};

TEST_F (PropertyListenerTest, RateChangeOnOneSideIsCopiedToTheOtherAndReported)
{
    setRates (48000.0, 48000.0);
    settle();
    // Drops the events that setting the starting rates caused, leaving only those of the change
    // below.
    owner.clear();

    ASSERT_TRUE (hardware().setNominalRate (interface(), AudioSide::output, 96000.0));
    settle();

    EXPECT_EQ (rateOf (AudioSide::input), 96000.0);

    const auto events = owner.all();
    // Without this the loop below would pass on an empty list. The number of events is left open,
    // because copying the rate to the input is itself a rate change.
    ASSERT_FALSE (events.empty());

    for (const auto& record : events)
    {
        EXPECT_EQ (record.event, DevicePropertyChanged);
        EXPECT_FALSE (record.onMessageThread);
    }
}

TEST_F (PropertyListenerTest, UnknownRateIsCopiedButNotReported)
{
    setRates (48000.0, 48000.0);
    settle();
    owner.clear();

    // 50000 shows that copying and reporting are separate: the input follows to this rate, yet the
    // owner hears nothing.
    ASSERT_TRUE (hardware().setNominalRate (interface(), AudioSide::output, 50000.0));
    settle();

    EXPECT_EQ (rateOf (AudioSide::input), 50000.0);
    EXPECT_EQ (owner.count(), 0u);
}

TEST_F (PropertyListenerTest, OneEventPerHandledAddress)
{
    // Both sides start at one rate, so the nominalRate entry below gives the listener nothing to
    // copy.
    setRates (48000.0, 48000.0);
    settle();

    struct Case
    {
        const char* label;
        std::vector<AudioObjectPropertyAddress> addresses;
        size_t events;
    };

    // The expected number counts the reported addresses, not the calls: the first case passes
    // three addresses in one call and expects three events, while the third passes two and expects
    // none.
    const Case cases[] = {
        { "volume scalar, mute and rate",
          { { kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeInput, 1 },
            { kAudioDevicePropertyMute, kAudioObjectPropertyScopeInput, 1 },
            nominalRate },
          3 },
        { "play-through and data source", { { kAudioDevicePropertyPlayThru, kAudioObjectPropertyScopeInput, 0 }, { kAudioDevicePropertyDataSource, kAudioObjectPropertyScopeInput, 0 } }, 2 },
        { "volume in dB and a name are not reported",
          { { kAudioDevicePropertyVolumeDecibels, kAudioObjectPropertyScopeInput, 1 }, { kAudioObjectPropertyName, kAudioObjectPropertyScopeInput, 0 } },
          0 },
        { "no address", {}, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        // Cleared for each case, or the events of the earlier cases would be counted again.
        owner.clear();

        // On the message thread the event is handed over at once.
        myAudioObjectPropertyListenerProc (input, (UInt32) c.addresses.size(), c.addresses.data(), &mydeviceStruct);

        EXPECT_EQ (owner.count(), c.events);
        // The expected list is the same event repeated c.events times, and it is empty when that
        // number is 0.
        EXPECT_EQ (owner.events(), std::vector<OLVA_CallbackEvent> (c.events, DevicePropertyChanged));
    }

    EXPECT_TRUE (owner.allDataNull());
}

TEST_F (PropertyListenerTest, FailedVolumeReadIsNotReported)
{
    ASSERT_TRUE (hardware().failCall ("AudioObjectGetPropertyData", kAudioHardwareUnspecifiedError, -1, FaultFilter { 0, kAudioDevicePropertyVolumeScalar }));
    const AudioObjectPropertyAddress volume { kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, 1 };

    // The listener still returns 0 when it cannot read the volume; the failure shows only in the
    // missing event.
    EXPECT_EQ (myAudioObjectPropertyListenerProc (output, 1, &volume, &mydeviceStruct), 0);
    EXPECT_EQ (owner.count(), 0u);
}

TEST_F (PropertyListenerTest, VolumeChangeOnTheDeviceReachesTheOwnerUnderTheMessageManagerLock)
{
    settle();
    owner.clear();

    ASSERT_TRUE (hardware().setVolumeDb (interface(), AudioSide::output, 2, -12.5f));

    // The wait has to keep dispatching messages, because the delivery needs the message-manager
    // lock and gets it only when the message thread gives way.
    ASSERT_TRUE (pumpUntil ([this]
                            { return owner.count() > 0; }));
    const auto record = owner.all().front();
    EXPECT_EQ (record.event, DevicePropertyChanged);
    EXPECT_FALSE (record.onMessageThread);
    EXPECT_TRUE (record.lockedOnEntry);
}

TEST_F (PropertyListenerTest, ManyChangesInARowEachReachTheOwnerOnceUnderTheLock)
{
    settle();
    owner.clear();

    // Each delivery waits for the message thread and lets it go again; in the
    // thread build a lock torn down under the message thread shows here.
    constexpr size_t changes = 200;

    for (size_t i = 0; i < changes; ++i)
    {
        // The two levels alternate, -20 dB for even i and -12.5 dB for odd, so each write differs
        // from the one before and counts as a change.
        ASSERT_TRUE (hardware().setVolumeDb (interface(), AudioSide::output, 2, i % 2 == 0 ? -20.0f : -12.5f));
        // Waits for event number i + 1 before the next write, so a lost delivery is noticed at the
        // change that caused it.
        ASSERT_TRUE (pumpUntil ([this, i]
                                { return owner.count() > i; }));
    }

    // Gives a surplus event time to arrive. Without the pause a second delivery of the last change
    // could come after the count and go unseen.
    pumpFor (100);
    const auto records = owner.all();
    ASSERT_EQ (records.size(), changes);

    for (const auto& record : records)
    {
        EXPECT_EQ (record.event, DevicePropertyChanged);
        EXPECT_FALSE (record.onMessageThread);
        EXPECT_TRUE (record.lockedOnEntry);
    }
}
