#pragma once

// The plug-in and the device interface handed out for a USB service, laid
// out as the callers expect: the pointer they hold points at a pointer to a
// table of functions. Each instance counts its references; the last Release
// frees it (and closes the device if this interface held it open).

#include "platform/PlatformState.h"

namespace vtr4
{

    class UsbDeviceInterface
    {
    public:
        /** A plug-in for the entry, with one reference. */
        static IOCFPlugInInterface** createPlugIn (std::shared_ptr<PlatformState::UsbEntry> entry);

        struct PlugInInstance;
        struct DeviceInstance;

    private:
        static IOUSBDeviceInterface** createDeviceInterface (std::shared_ptr<PlatformState::UsbEntry> entry);

        static HRESULT plugInQueryInterface (void* self, REFIID iid, LPVOID* result);
        static ULONG plugInAddRef (void* self);
        static ULONG plugInRelease (void* self);

        static HRESULT deviceQueryInterface (void* self, REFIID iid, LPVOID* result);
        static ULONG deviceAddRef (void* self);
        static ULONG deviceRelease (void* self);
        static IOReturn open (void* self);
        static IOReturn close (void* self);
        static IOReturn getVendor (void* self, UInt16* vendor);
        static IOReturn getProduct (void* self, UInt16* product);
        static IOReturn getReleaseNumber (void* self, UInt16* release);
        static IOReturn getNumberOfConfigurations (void* self, UInt8* count);
        static IOReturn getConfigurationDescriptor (void* self, UInt8 index, IOUSBConfigurationDescriptorPtr* descriptor);
        static IOReturn getConfiguration (void* self, UInt8* value);
        static IOReturn setConfiguration (void* self, UInt8 value);
        static IOReturn deviceRequest (void* self, IOUSBDevRequest* request);
        static IOReturn getLocationID (void* self, UInt32* locationID);

        template <typename InstanceType>
        static ULONG release (void* self);

        static IOCFPlugInInterface plugInTable;
        static IOUSBDeviceInterface deviceTable;
    };

} // namespace vtr4
