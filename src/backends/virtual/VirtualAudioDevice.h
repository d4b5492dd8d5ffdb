#pragma once

// The audio side of a virtual device: one audio object serving both
// directions, or one object per direction, with per-channel volume in dB and
// mute on each side, a nominal rate per object and its physical format.
// Not locked: the caller holds the hardware's lock.

#include "backends/virtual/VirtualHardware.h"
#include "platform/PropertyDecoder.h"

#include <array>
#include <optional>
#include <vector>

namespace vtr4
{

    class VirtualAudioDevice
    {
    public:
        /** firstObjectId and the next id are used when the streams are separate. */
        /** usbLocation: the registry location of the USB device the audio
            belongs to, 0 for a device that is not on USB. */
        VirtualAudioDevice (const VirtualAudioSpec& spec, AudioObjectID firstObjectId, UInt32 usbLocation = 0);

        /** A property change of one object, as listeners are told of it. */
        struct Change
        {
            AudioObjectID object;
            std::vector<AudioObjectPropertyAddress> addresses;
        };

        std::vector<AudioObjectID> getObjectIds() const;
        bool ownsObject (AudioObjectID object) const;
        AudioObjectID getObjectFor (AudioSide side) const;
        const VirtualAudioSpec& getSpec() const { return spec; }

        OSStatus getPropertyDataSize (AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32& size) const;

        /** Writes nothing unless it succeeds. */
        OSStatus getPropertyData (AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32& ioSize, void* data) const;

        OSStatus setPropertyData (AudioObjectID object,
                                  const AudioObjectPropertyAddress& address,
                                  UInt32 size,
                                  const void* data,
                                  std::vector<Change>& changes);

        /** The signal generator: a tone whose peaks on channels 1 and 2 of the
            side are these levels in dBFS; none for silence. While the side is
            measured, a channel that comes up to where a reader at rest is
            woken tells the listeners (changes). */
        void setSignal (AudioSide side, std::optional<std::array<float, 2>> peaksDb, std::vector<Change>& changes);
        std::optional<std::array<float, 2>> getSignal (AudioSide side) const;
        bool isMetering (AudioSide side) const;

        /** Measuring stops, as when the audio objects go. */
        void stopMetering();

        bool hasSide (AudioSide side) const;
        float getVolumeDb (AudioSide side, int channel) const;
        bool isMuted (AudioSide side, int channel) const;
        double getNominalRate (AudioSide side) const;

        static bool isSupportedRate (double rate);
        static bool isSupportedFormat (const AudioStreamBasicDescription& format);
        static AudioStreamBasicDescription makeFormat (double rate, UInt32 channels, UInt32 bits);

        static constexpr OSStatus unsupportedFormatError = (OSStatus) vtr4FourCC ("!dat");

    private:
        struct Object
        {
            AudioObjectID id;
            bool input;
            bool output;
            double nominalRate;
            AudioStreamBasicDescription format;
        };

        struct Side
        {
            float volumeDb[2] = { 0.0f, 0.0f };
            UInt32 mute[2] = { 0, 0 };
            std::optional<std::array<float, 2>> signalDb;
            bool metering = false;

            // Per channel: the next peak at the wake level tells the listeners.
            // A read below it arms it again, hence mutable.
            mutable bool wakeArmed[2] = { true, true };
        };

        float peakDb (int side, int channel) const;
        void wakeListeners (const Object& object, int side, std::vector<Change>& changes);

        const Object* findObject (AudioObjectID object) const;
        Object* findObject (AudioObjectID object);

        /** Which property the address names on this object; side is set for the
        per-side ones and channel (0 or 1) for per-channel ones. */
        PropertyKind resolve (const Object& object, const AudioObjectPropertyAddress& address, int& side, int& channel) const;
        UInt32 dataSizeOf (PropertyKind property, const Object& object, int side) const;

        VirtualAudioSpec spec;
        UInt32 usbLocation = 0;
        std::vector<Object> objects;
        Side sides[2];

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VirtualAudioDevice)
    };

} // namespace vtr4
