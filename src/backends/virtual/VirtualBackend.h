#pragma once

// The virtual hardware as a backend: its devices (audio objects, USB identity
// and firmware), their plugging and the audio objects' delayed arrival. It
// shares the platform runtime's lock, since plugging publishes USB entries
// through the runtime under that same lock.

#include "backends/virtual/VirtualAudioDevice.h"
#include "backends/virtual/VirtualFirmware.h"
#include "backends/virtual/VirtualHardware.h"
#include "platform/FaultSource.h"
#include "platform/PlatformState.h"

#include <map>
#include <memory>
#include <optional>

namespace vtr4
{

    class VirtualBackend final : public HardwareBackend,
                                 public FaultSource
    {
    public:
        using Clock = PlatformState::Clock;

        static VirtualBackend& get();

        struct Device
        {
            VirtualDeviceId id = 0;
            VirtualDeviceSpec spec;
            std::unique_ptr<VirtualAudioDevice> audio;
            std::unique_ptr<VirtualFirmware> firmware;
            bool plugged = false;
            bool audioPresent = false;
            std::optional<Clock::time_point> audioDue;
            std::shared_ptr<PlatformState::UsbEntry> usbEntry;
        };

        //==============================================================================
        // All of these expect the runtime's lock held.
        /** The runtime and every device back to a fresh start, then the interface added. */
        void resetLocked (bool interfacePlugged, bool separateObjects);
        VirtualDeviceId addDeviceLocked (const VirtualDeviceSpec& spec);
        bool removeDeviceLocked (VirtualDeviceId id);
        bool plugLocked (Device& device, int audioDelayMs);
        bool unplugLocked (Device& device);
        bool rematchLocked (Device& device);
        Device* findDevice (VirtualDeviceId id);

        /** Brings audio objects whose time has come. */
        void updateAudioPresenceLocked();

        /** The device whose present audio objects include this one. */
        Device* findAudioOwner (AudioObjectID object);
        void notifyChanges (const std::vector<VirtualAudioDevice::Change>& changes);

        VirtualDeviceId interfaceId = 0;

        //==============================================================================
        /** What the fault injector holds for a call: every platform call can be made to fail. */
        std::optional<std::int32_t> injectedFault (const char* call, std::uint32_t object, std::uint32_t selector) override;

        //==============================================================================
        std::vector<AudioObjectID> getAudioObjects() override;
        bool hasAudioObject (AudioObjectID object) override;
        OSStatus getPropertyDataSize (AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32& size) override;
        OSStatus getPropertyData (AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32& ioSize, void* data) override;
        OSStatus setPropertyData (AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 size, const void* data) override;
        IOReturn sendUsbRequest (int deviceKey, IOUSBDevRequest& request, const std::vector<UInt8>& data) override;

    private:
        VirtualBackend() = default;

        std::vector<AudioObjectID> getPresentAudioObjectsLocked() const;
        void scheduleAudioArrival (Clock::time_point due);

        std::map<VirtualDeviceId, Device> devices;
        AudioObjectID nextAudioObject = 0x100;
        VirtualDeviceId nextDeviceId = 1;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VirtualBackend)
    };

} // namespace vtr4
