#pragma once

// What stands behind the platform calls: the audio objects with their
// properties, and the USB devices' control pipes. The platform's own runtime
// (handles, notification ports, matching notifications, power registrations,
// the listener registry and its notification thread) is shared by every
// backend; a backend publishes its USB devices and power messages through it
// and notifies the listener registry of property changes.

#include "platform/AudioHardware.h"
#include "platform/PowerServices.h"
#include "platform/UsbServices.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

namespace vtr4
{

    /** A USB device as the registry shows it. */
    struct UsbIdentity
    {
        int vendorId = 0;
        int productId = 0;
        int releaseNumber = 0x0100;
        juce::String vendorName;
        juce::String productName;
        bool publishesIds = true; // "idVendor" / "idProduct" in the registry
        bool publishesNames = true; // "USB Vendor Name" / "USB Product Name"
        UInt8 numConfigurations = 1;
        UInt8 configurationValue = 1;
    };

    /** An IOAllowPowerChange call; matched when it answered a message sent. */
    struct PowerAllowance
    {
        io_connect_t connection = 0;
        intptr_t notificationID = 0;
        bool matched = false;
        IOReturn result = kIOReturnSuccess;
    };

    class HardwareBackend
    {
    public:
        virtual ~HardwareBackend() = default;

        // Audio objects. Called on any thread without the platform's lock; a
        // successful set notifies the object's listeners.
        virtual std::vector<AudioObjectID> getAudioObjects() = 0;
        virtual bool hasAudioObject (AudioObjectID object) = 0;
        virtual OSStatus getPropertyDataSize (AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32& size) = 0;

        /** Writes nothing unless it succeeds. */
        virtual OSStatus getPropertyData (AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32& ioSize, void* data) = 0;
        virtual OSStatus setPropertyData (AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 size, const void* data) = 0;

        //==============================================================================
        /** A control request on the default pipe of the USB device that the
        backend published under this key; data holds what a host-to-device
        request sends. Called without the platform's lock. */
        virtual IOReturn sendUsbRequest (int deviceKey, IOUSBDevRequest& request, const std::vector<UInt8>& data) = 0;

        /** The power message with this id has been answered, so the system may
        go on. Called without the platform's lock. */
        virtual void powerChangeAllowed (intptr_t notificationID);
    };

    /** The backend behind the platform calls; none until one is chosen (the
    calls then find no object and no device). */
    HardwareBackend* getHardwareBackend();
    void setHardwareBackend (HardwareBackend* backend);

} // namespace vtr4
