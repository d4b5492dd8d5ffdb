#pragma once

// The audio hardware property calls the device layer and the panel use:
// objects with 32-bit ids, properties addressed by selector, scope and
// element (four-character codes), listeners called on a platform thread.

#include <cstdint>

using OSStatus = std::int32_t;
using UInt32 = std::uint32_t;
using SInt32 = std::int32_t;
using Float32 = float;
using Float64 = double;
using AudioObjectID = UInt32;
using AudioObjectPropertySelector = UInt32;
using AudioObjectPropertyScope = UInt32;
using AudioObjectPropertyElement = UInt32;

struct AudioObjectPropertyAddress
{
    AudioObjectPropertySelector mSelector;
    AudioObjectPropertyScope mScope;
    AudioObjectPropertyElement mElement;
};

/** Called on the platform's notification thread, never the GUI thread. */
using AudioObjectPropertyListenerProc = OSStatus (*) (AudioObjectID inObjectID,
                                                      UInt32 inNumberAddresses,
                                                      const AudioObjectPropertyAddress* inAddresses,
                                                      void* inClientData);

constexpr UInt32 vtr4FourCC (const char (&c)[5])
{
    return ((UInt32) (unsigned char) c[0] << 24) | ((UInt32) (unsigned char) c[1] << 16)
           | ((UInt32) (unsigned char) c[2] << 8) | (UInt32) (unsigned char) c[3];
}

constexpr AudioObjectID kAudioObjectSystemObject = 1;
constexpr AudioObjectID kAudioObjectUnknown = 0;

constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = vtr4FourCC ("glob");
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeInput = vtr4FourCC ("inpt");
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeOutput = vtr4FourCC ("outp");
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeWildcard = vtr4FourCC ("****");
constexpr AudioObjectPropertySelector kAudioObjectPropertySelectorWildcard = vtr4FourCC ("****");
constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;
constexpr AudioObjectPropertyElement kAudioObjectPropertyElementWildcard = 0xFFFFFFFFu;

constexpr AudioObjectPropertySelector kAudioHardwarePropertyDevices = vtr4FourCC ("dev#");
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceUID = vtr4FourCC ("uid ");
constexpr AudioObjectPropertySelector kAudioObjectPropertyName = vtr4FourCC ("lnam");
constexpr AudioObjectPropertySelector kAudioObjectPropertyManufacturer = vtr4FourCC ("lmak");
constexpr AudioObjectPropertySelector kAudioDevicePropertyStreamConfiguration = vtr4FourCC ("slay");
constexpr AudioObjectPropertySelector kAudioDevicePropertyVolumeDecibels = vtr4FourCC ("vold");
constexpr AudioObjectPropertySelector kAudioDevicePropertyVolumeScalar = vtr4FourCC ("volm");
constexpr AudioObjectPropertySelector kAudioDevicePropertyMute = vtr4FourCC ("mute");
constexpr AudioObjectPropertySelector kAudioDevicePropertyPlayThru = vtr4FourCC ("thru");
constexpr AudioObjectPropertySelector kAudioDevicePropertyDataSource = vtr4FourCC ("ssrc");
constexpr AudioObjectPropertySelector kAudioDevicePropertyNominalSampleRate = vtr4FourCC ("nsrt");
constexpr AudioObjectPropertySelector kAudioStreamPropertyPhysicalFormat = vtr4FourCC ("pft ");

/** UInt32: the "locationID" of the USB device an audio device belongs to, as
    its service in the USB registry carries it; an unknown property for a
    device that is not on USB. Two devices with the same names are told apart
    by it. */
constexpr AudioObjectPropertySelector kAudioDevicePropertyUSBLocationID = vtr4FourCC ("usbl");

/** UInt32 on the global scope: the interface's loopback routing as its
    driver exposes it, in the numbers of the loopback requests: 0 feeds
    playback 3 and 4 into recording 3 and 4, 1 feeds playback 1 and 2. Only
    a device whose driver has the routing answers it (else an unknown
    property: the routing then goes over the USB control pipe). A set that
    the device refuses fails with the status of its control request as an
    IOReturn (kIOUSBPipeStalled, kIOReturnTimeout, ...), not an audio error,
    so that the caller can say why as for a request it sent itself. */
constexpr AudioObjectPropertySelector kAudioDevicePropertyLoopbackRouting = vtr4FourCC ("lpbk");

/** UInt32 on the input or output scope, main element: whether the object
    measures the peak levels of that side's channels. 1 starts measuring
    (on the Linux backend a capture stream through the audio server opens),
    0 stops it, and then nothing of that side is captured. Off at first. */
constexpr AudioObjectPropertySelector kAudioDevicePropertyLevelMetering = vtr4FourCC ("lmtr");

/** Float32 on the input or output scope, element 1 or 2 (the channel): the
    highest sample peak of that channel in dBFS since the property was last
    read (the latest period's peak when none ended since), -infinity for
    digital silence. Fails with kAudioHardwareNotRunningError while the side
    is not measured. Listeners of the object hear this address when a
    channel's peak reaches kAudioPeakLevelWakeDecibels after reads found it
    below (or after measuring started), so that a reader at rest need not
    poll; while the level stays up they hear nothing more. */
constexpr AudioObjectPropertySelector kAudioDevicePropertyPeakLevel = vtr4FourCC ("lpek");
constexpr Float32 kAudioPeakLevelWakeDecibels = -60.0f;

constexpr UInt32 kAudioFormatLinearPCM = vtr4FourCC ("lpcm");
constexpr UInt32 kAudioFormatFlagIsSignedInteger = 0x4;
constexpr UInt32 kAudioFormatFlagIsPacked = 0x8;

/** 40 bytes, fields in this order. */
struct AudioStreamBasicDescription
{
    Float64 mSampleRate;
    UInt32 mFormatID;
    UInt32 mFormatFlags;
    UInt32 mBytesPerPacket;
    UInt32 mFramesPerPacket;
    UInt32 mBytesPerFrame;
    UInt32 mChannelsPerFrame;
    UInt32 mBitsPerChannel;
    UInt32 mReserved;
};
static_assert (sizeof (AudioStreamBasicDescription) == 40, "physical format is 40 bytes");

struct AudioBuffer
{
    UInt32 mNumberChannels;
    UInt32 mDataByteSize;
    void* mData;
};

/** Starts with its buffer count; 0 means no stream in that scope. */
struct AudioBufferList
{
    UInt32 mNumberBuffers;
    AudioBuffer mBuffers[1];
};

// Status codes.
constexpr OSStatus kAudioHardwareNoError = 0;
constexpr OSStatus kAudioHardwareUnspecifiedError = vtr4FourCC ("what");
constexpr OSStatus kAudioHardwareUnknownPropertyError = vtr4FourCC ("who?");
constexpr OSStatus kAudioHardwareBadPropertySizeError = vtr4FourCC ("!siz");
constexpr OSStatus kAudioHardwareIllegalOperationError = vtr4FourCC ("nope");
constexpr OSStatus kAudioHardwareBadObjectError = vtr4FourCC ("!obj");
constexpr OSStatus kAudioHardwareUnsupportedOperationError = vtr4FourCC ("unop");
constexpr OSStatus kAudioHardwareNotRunningError = vtr4FourCC ("stop");
constexpr OSStatus kAudioDeviceUnsupportedFormatError = vtr4FourCC ("!dat");

OSStatus AudioObjectGetPropertyDataSize (AudioObjectID inObjectID,
                                         const AudioObjectPropertyAddress* inAddress,
                                         UInt32 inQualifierDataSize,
                                         const void* inQualifierData,
                                         UInt32* outDataSize);

/** On failure the caller's buffer is left untouched. String properties come
    back as a CFStringRef that the caller releases. */
OSStatus AudioObjectGetPropertyData (AudioObjectID inObjectID,
                                     const AudioObjectPropertyAddress* inAddress,
                                     UInt32 inQualifierDataSize,
                                     const void* inQualifierData,
                                     UInt32* ioDataSize,
                                     void* outData);

/** A successful set notifies the object's listeners asynchronously, on the
    platform's notification thread, with the changed addresses. */
OSStatus AudioObjectSetPropertyData (AudioObjectID inObjectID,
                                     const AudioObjectPropertyAddress* inAddress,
                                     UInt32 inQualifierDataSize,
                                     const void* inQualifierData,
                                     UInt32 inDataSize,
                                     const void* inData);

OSStatus AudioObjectAddPropertyListener (AudioObjectID inObjectID,
                                         const AudioObjectPropertyAddress* inAddress,
                                         AudioObjectPropertyListenerProc inListener,
                                         void* inClientData);

/** Waits for a call of this listener that is in flight, so the listener's
    data may be destroyed once this returns. */
OSStatus AudioObjectRemovePropertyListener (AudioObjectID inObjectID,
                                            const AudioObjectPropertyAddress* inAddress,
                                            AudioObjectPropertyListenerProc inListener,
                                            void* inClientData);
