// The level meters' properties on the virtual interface with its signal
// generator: measuring on and off, the peaks read, and the one call that
// wakes a reader at rest.

#include "PlatformTestSupport.h"

#include <cmath>

using namespace vtr4;
using namespace vtr4::test;

namespace
{
    // Switches level metering on and off through audio object properties and checks the peaks read
    // and the notifications sent. The fixture registers one listener for peak levels; a test sets
    // a tone on the hardware, turns a side's metering on, and asks heard() which channels were
    // announced since it last looked. A channel is announced once when it rises to an audible
    // level and then stays quiet until a read has found it low again, so the order of tones and
    // reads decides each result.
    constexpr UInt32 inpt = kAudioObjectPropertyScopeInput;
    constexpr UInt32 outp = kAudioObjectPropertyScopeOutput;

    AudioObjectPropertyAddress peakAddress (UInt32 scope, UInt32 channel)
    {
        return { kAudioDevicePropertyPeakLevel, scope, channel };
    }

    class VirtualLevelMeteringTest : public PlatformTest
    {
    protected:
        // Wildcards for both scope and element let one registration hear either side and its
        // channels. The object is looked up by its input side, and the tests use it for the output
        // scope too.
        void SetUp() override
        {
            PlatformTest::SetUp();
            object = hardware.getAudioObject (interfaceId, AudioSide::input);
            ASSERT_NE (object, 0u);
            const AudioObjectPropertyAddress peaks { kAudioDevicePropertyPeakLevel, kAudioObjectPropertyScopeWildcard, kAudioObjectPropertyElementWildcard };
            ASSERT_EQ (AudioObjectAddPropertyListener (object, &peaks, &ListenerRecorder::callback, &recorder), 0);
        }

        // Metering is switched on the main element, which covers a whole side, while peaks are
        // read per channel.
        OSStatus setMetering (UInt32 scope, UInt32 on)
        {
            const AudioObjectPropertyAddress address { kAudioDevicePropertyLevelMetering, scope, kAudioObjectPropertyElementMain };
            return AudioObjectSetPropertyData (object, &address, 0, nullptr, sizeof (on), &on);
        }

        OSStatus readPeak (UInt32 scope, UInt32 channel, Float32& value)
        {
            UInt32 size = sizeof (value);
            const auto address = peakAddress (scope, channel);
            return AudioObjectGetPropertyData (object, &address, 0, nullptr, &size, &value);
        }

        /** The peak-level addresses the listener heard, once the calls so far are in. */
        std::vector<AudioObjectPropertyAddress> heard()
        {
            // Waits for pending notifications before looking, so an empty result means that
            // nothing was sent and not that it had yet to arrive.
            EXPECT_TRUE (hardware.waitForNotifications (5000));
            std::vector<AudioObjectPropertyAddress> addresses;

            for (auto& call : recorder.getCalls())
                addresses.insert (addresses.end(), call.addresses.begin(), call.addresses.end());

            // Emptied after each look, so the next call returns just what came in between.
            recorder.clear();
            return addresses;
        }

        AudioObjectID object = 0;
        ListenerRecorder recorder;
    };
} // namespace

TEST_F (VirtualLevelMeteringTest, PeaksAreReadOnlyWhileTheSideIsMeasured)
{
    // Starts at a value that no read here produces, so the check below can tell an untouched
    // buffer from a written one.
    Float32 peak = 1.0f;
    EXPECT_EQ (readPeak (inpt, 1, peak), kAudioHardwareNotRunningError);
    EXPECT_EQ (peak, 1.0f) << "a failed read leaves the buffer alone";
    EXPECT_FALSE (hardware.isMetering (interfaceId, AudioSide::input));

    ASSERT_EQ (setMetering (inpt, 1), 0);
    EXPECT_TRUE (hardware.isMetering (interfaceId, AudioSide::input));
    EXPECT_FALSE (hardware.isMetering (interfaceId, AudioSide::output)) << "each side on its own";

    ASSERT_EQ (readPeak (inpt, 1, peak), 0);
    // Silence is minus infinity in decibels, so it needs isinf and a sign check rather than a
    // comparison with a number.
    EXPECT_TRUE (std::isinf (peak) && peak < 0.0f) << "no tone: digital silence";

    ASSERT_TRUE (hardware.setSignal (interfaceId, AudioSide::input, std::array<float, 2> { -12.0f, -30.0f }));
    ASSERT_EQ (readPeak (inpt, 1, peak), 0);
    EXPECT_EQ (peak, -12.0f);
    ASSERT_EQ (readPeak (inpt, 2, peak), 0);
    EXPECT_EQ (peak, -30.0f);
    EXPECT_EQ (readPeak (outp, 1, peak), kAudioHardwareNotRunningError);

    // Only the two channels of a side have a peak.
    for (const auto& address : { peakAddress (inpt, 0), peakAddress (inpt, 3), peakAddress (kAudioObjectPropertyScopeGlobal, 1) })
    {
        UInt32 size = 0;
        EXPECT_EQ (AudioObjectGetPropertyDataSize (object, &address, 0, nullptr, &size), kAudioHardwareUnknownPropertyError) << address;
    }

    ASSERT_EQ (setMetering (inpt, 0), 0);
    EXPECT_EQ (readPeak (inpt, 1, peak), kAudioHardwareNotRunningError);
}

TEST_F (VirtualLevelMeteringTest, ARisingChannelWakesTheListenersOnceUntilReadBelowTheWakeLevel)
{
    const auto tone = [&] (float left, float right)
    {
        // A failed ASSERT leaves just this lambda, not the test that called it; that also requires
        // the lambda to return nothing.
        ASSERT_TRUE (hardware.setSignal (interfaceId, AudioSide::input, std::array<float, 2> { left, right }));
    };

    // The tone is set before metering starts and causes no call by itself. Switching metering on
    // then announces channel 1, already loud at -12, but not channel 2 at -80.
    tone (-12.0f, -80.0f);
    EXPECT_TRUE (heard().empty()) << "nobody measures the side";

    ASSERT_EQ (setMetering (inpt, 1), 0);
    EXPECT_EQ (heard(), (std::vector { peakAddress (inpt, 1) })) << "the tone was there as measuring started";

    tone (-10.0f, -70.0f);
    EXPECT_TRUE (heard().empty()) << "channel 1 was not read since; channel 2 stays below the wake level";

    // Channel 2 jumps from -70 to -20 and crosses the wake level, so it alone is announced.
    // Channel 1 was announced before and has not been read since.
    tone (-10.0f, -20.0f);
    EXPECT_EQ (heard(), (std::vector { peakAddress (inpt, 2) }));

    Float32 peak = 0.0f;
    // The read finds -10, well above the wake level, so it does not prepare channel 1 for another
    // call, and the change to -11 stays silent.
    ASSERT_EQ (readPeak (inpt, 1, peak), 0);
    tone (-11.0f, -20.0f);
    EXPECT_TRUE (heard().empty()) << "read at a level: the reader is awake";

    ASSERT_TRUE (hardware.setSignal (interfaceId, AudioSide::input, std::nullopt));
    // With the tone gone this read returns silence, and that is what lets the next rise be
    // announced.
    ASSERT_EQ (readPeak (inpt, 1, peak), 0);
    // The next float towards zero is the smallest step above the wake level, so this tests the
    // threshold at its edge. Channel 2 at -90 stays below it.
    tone (std::nextafter (kAudioPeakLevelWakeDecibels, 0.0f), -90.0f);
    EXPECT_EQ (heard(), (std::vector { peakAddress (inpt, 1) })) << "read as silence: the next rise wakes it";
}

TEST_F (VirtualLevelMeteringTest, MeasuringStopsWhenTheInterfaceGoesAndTheToneStays)
{
    ASSERT_TRUE (hardware.setSignal (interfaceId, AudioSide::output, std::array<float, 2> { -6.0f, -6.0f }));
    ASSERT_EQ (setMetering (outp, 1), 0);
    ASSERT_TRUE (hardware.unplug (interfaceId));

    EXPECT_FALSE (hardware.isMetering (interfaceId, AudioSide::output));
    // Plugging in again does not bring metering back, so a reader has to switch it on anew. The
    // tone is a setting of the generator and survives the round trip.
    ASSERT_TRUE (hardware.plug (interfaceId, 0));
    EXPECT_FALSE (hardware.isMetering (interfaceId, AudioSide::output));
    EXPECT_EQ (hardware.getSignal (interfaceId, AudioSide::output), (std::array<float, 2> { -6.0f, -6.0f }));
}
