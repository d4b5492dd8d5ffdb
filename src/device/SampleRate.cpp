// The device's sample rate: setting it through the physical formats of both
// sides, reading it with the two sides reconciled, and the property listener
// that keeps the sides in step and reports changes to the owner.

#include "device/DeviceCallbacks.h"
#include "platform/InterfaceSampleRates.h"

#include <juce_events/juce_events.h>

namespace
{
    constexpr AudioObjectPropertyAddress nominalRateAddress { kAudioDevicePropertyNominalSampleRate,
                                                              kAudioObjectPropertyScopeWildcard,
                                                              kAudioObjectPropertyElementMain };

    // Four channels of packed 24-bit integers: the interface's native stream layout.
    AudioStreamBasicDescription makeFourChannelFormat (Float64 rate)
    {
        return { rate, kAudioFormatLinearPCM, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked, 12, 1, 12, 4, 24, 0 };
    }

    // The interface offers 32 kHz only with two 16-bit channels, so that rate
    // cannot be reached through the nominal rate alone.
    AudioStreamBasicDescription makeTwoChannel32kFormat()
    {
        return { vtr4::twoChannelOnlySampleRate, kAudioFormatLinearPCM, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked, 4, 1, 4, 2, 16, 0 };
    }

    OSStatus readRate (AudioObjectID object, const AudioObjectPropertyAddress& address, Float64& rate)
    {
        UInt32 size = sizeof (Float64);
        return AudioObjectGetPropertyData (object, &address, 0, nullptr, &size, &rate);
    }

    OSStatus readNominalRate (AudioObjectID object, Float64& rate)
    {
        return readRate (object, nominalRateAddress, rate);
    }

    void writeNominalRate (AudioObjectID object, Float64 rate)
    {
        AudioObjectSetPropertyData (object, &nominalRateAddress, 0, nullptr, sizeof (Float64), &rate);
    }

    void writePhysicalFormat (AudioObjectID object, AudioObjectPropertyScope scope, const AudioStreamBasicDescription& format)
    {
        const AudioObjectPropertyAddress address { kAudioStreamPropertyPhysicalFormat, scope, kAudioObjectPropertyElementMain };
        AudioObjectSetPropertyData (object, &address, 0, nullptr, sizeof (format), &format);
    }

    bool readFourBytes (AudioObjectID object, const AudioObjectPropertyAddress& address)
    {
        UInt32 value = 0;
        UInt32 size = sizeof (value);
        return AudioObjectGetPropertyData (object, &address, 0, nullptr, &size, &value) == kAudioHardwareNoError;
    }

    // A rate change on one side is copied to the other; the owner hears of it
    // only when the rate is one the interface is known to run at.
    bool propagateNominalRate (AudioObjectID object, const AudioObjectPropertyAddress& address)
    {
        Float64 rate = 0.0;

        if (readRate (object, address, rate) == kAudioHardwareNoError)
        {
            for (AudioObjectID side : { gInAudioObjectID.load(), gOutAudioObjectID.load() })
            {
                Float64 current = 0.0;
                readNominalRate (side, current);

                if (current != rate)
                    writeNominalRate (side, rate);
            }
        }

        if (vtr4::isInterfaceSampleRate (rate))
            return true;

        DBG ("Ups not known sample rate: " + juce::String (rate));
        return false;
    }
} // namespace

//==============================================================================
void hw_setSampleRateEx (double rate, int, int)
{
    DBG ("HW_SETSMPLERATE " + juce::String (rate));

    // The nominal rate follows the physical format; writing it directly would
    // leave the stream layout to the driver's choice.
    const auto format = makeFourChannelFormat (rate);
    writePhysicalFormat (gInAudioObjectID, kAudioObjectPropertyScopeInput, format);
    writePhysicalFormat (gOutAudioObjectID, kAudioObjectPropertyScopeOutput, format);
}

double hw_getSampleRate()
{
    const AudioObjectID input = gInAudioObjectID;
    const AudioObjectID output = gOutAudioObjectID;

    Float64 in = 0.0, out = 0.0;
    readNominalRate (input, in);
    const auto outStatus = readNominalRate (output, out);

    DBG ("HW_GET->SAMPLERATE " + juce::String (in) + " <- IN: OUT-> " + juce::String (out));

    if (in == out)
        return in;

    if (outStatus != kAudioHardwareNoError)
        return 0.0;

    // The output side leads: the input side is brought to its rate.
    const Float64 target = out;
    DBG ("HW_SETSMPLERATE " + juce::String (target));

    if (target == vtr4::twoChannelOnlySampleRate)
    {
        const auto format = makeTwoChannel32kFormat();
        writePhysicalFormat (input, kAudioObjectPropertyScopeWildcard, format);
        writePhysicalFormat (output, kAudioObjectPropertyScopeWildcard, format);
    }
    else
    {
        writeNominalRate (input, target);
        writeNominalRate (output, target);
    }

    Float64 inAfter = 0.0, outAfter = 0.0;
    auto inStatus = readNominalRate (input, inAfter);
    auto outAfterStatus = readNominalRate (output, outAfter);

    if (inAfter == outAfter && inStatus == outAfterStatus)
        return inStatus == kAudioHardwareNoError ? out : 0.0;

    // The driver may take a moment to switch its clock.
    juce::Time::waitForMillisecondCounter (juce::Time::getMillisecondCounter() + 300);

    inAfter = 0.0;
    outAfter = 0.0;
    inStatus = readNominalRate (input, inAfter);
    outAfterStatus = readNominalRate (output, outAfter);

    if (inAfter == outAfter && inStatus == kAudioHardwareNoError && outAfterStatus == kAudioHardwareNoError)
        return out;

    return 0.0;
}

//==============================================================================
OSStatus myAudioObjectPropertyListenerProc (AudioObjectID object,
                                            UInt32 count,
                                            const AudioObjectPropertyAddress* addresses,
                                            void* context)
{
    auto* deviceContext = static_cast<DeviceContext*> (context);

    if (addresses == nullptr || ! IsDeviceOwnerListening())
        return 0;

    for (UInt32 i = 0; i < count; ++i)
    {
        const auto& address = addresses[i];
        bool report = false;

        switch (address.mSelector)
        {
            case kAudioDevicePropertyVolumeScalar:
                report = readFourBytes (object, address);
                break;

            case kAudioDevicePropertyMute:
            case kAudioDevicePropertyPlayThru:
                readFourBytes (object, address);
                report = true;
                break;

            case kAudioDevicePropertyDataSource:
                readFourBytes (object, { kAudioDevicePropertyDataSource, kAudioObjectPropertyScopeInput, kAudioObjectPropertyElementMain });
                report = true;
                break;

            case kAudioDevicePropertyNominalSampleRate:
                report = propagateNominalRate (object, address);
                break;

            case kAudioDevicePropertyLoopbackRouting:
                report = true;
                break;

            default:
                break;
        }

        if (report)
            SendDeviceEvent (deviceContext, DevicePropertyChanged);
    }

    return 0;
}
