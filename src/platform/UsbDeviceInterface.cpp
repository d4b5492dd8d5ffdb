/*
 * Implements the COM-style plug-in and device interfaces through which a client talks to a USB
 * device held in PlatformState. A caller gets a pointer to an instance whose first member is a
 * function table; the static functions in that table turn the pointer back into the instance and
 * its state. Querying a plug-in creates a device interface on the same device entry. Device calls
 * pass through withDevice, which checks for an injected fault and for an unplugged device under
 * the platform lock. Exclusive access is shared through the entry's openedBy, which names the
 * interface that has the device open.
 */
#include "platform/UsbDeviceInterface.h"

#include "platform/FaultSource.h"
#include "platform/HardwareBackend.h"

#include <cstring>

namespace vtr4
{

    namespace
    {
        bool sameUuid (const CFUUIDBytes& a, CFUUIDRef b)
        {
            const auto bytes = CFUUIDGetUUIDBytes (b);
            return std::memcmp (&a, &bytes, sizeof (bytes)) == 0;
        }
    } // namespace

    namespace
    {
        // Belongs to one instance. What several interfaces to the same device share is the entry,
        // not this state.
        struct InterfaceState
        {
            // Starts at 1 for the caller that receives the new interface.
            std::atomic<ULONG> refs { 1 };
            // Shared ownership keeps the entry readable after the device is gone, so calls can
            // still find its terminated flag.
            std::shared_ptr<PlatformState::UsbEntry> entry;
            // Storage for the pointer that getConfigurationDescriptor hands out.
            IOUSBConfigurationDescriptor descriptor {};
        };
    } // namespace

    /** The caller's pointer is the address of table; the layout is standard, so
    that address is the instance's own. */
    struct UsbDeviceInterface::PlugInInstance
    {
        // Must stay the first member: callers reach the functions by dereferencing the instance's
        // address as a pointer to this table.
        IOCFPlugInInterface* table;
        InterfaceState* state;
    };

    struct UsbDeviceInterface::DeviceInstance
    {
        // First for the same reason as in PlugInInstance.
        IOUSBDeviceInterface* table;
        InterfaceState* state;
    };

    namespace
    {
        // InstanceType must be the type self was created as, because the cast from void* checks
        // nothing.
        template <typename InstanceType>
        InterfaceState& stateOf (void* self)
        {
            return *static_cast<InstanceType*> (self)->state;
        }
    } // namespace

    // Filled by position, so the entries must keep the order of the members of
    // IOCFPlugInInterface. The table is shared by all plug-in instances.
    IOCFPlugInInterface UsbDeviceInterface::plugInTable {
        nullptr,
        &UsbDeviceInterface::plugInQueryInterface,
        &UsbDeviceInterface::plugInAddRef,
        &UsbDeviceInterface::plugInRelease
    };

    // Also filled by position; two entries of the same signature swapped, such as getVendor and
    // getProduct, would still compile.
    IOUSBDeviceInterface UsbDeviceInterface::deviceTable {
        nullptr,
        &UsbDeviceInterface::deviceQueryInterface,
        &UsbDeviceInterface::deviceAddRef,
        &UsbDeviceInterface::deviceRelease,
        &UsbDeviceInterface::open,
        &UsbDeviceInterface::close,
        &UsbDeviceInterface::getVendor,
        &UsbDeviceInterface::getProduct,
        &UsbDeviceInterface::getReleaseNumber,
        &UsbDeviceInterface::getNumberOfConfigurations,
        &UsbDeviceInterface::getConfigurationDescriptor,
        &UsbDeviceInterface::getConfiguration,
        &UsbDeviceInterface::setConfiguration,
        &UsbDeviceInterface::deviceRequest,
        &UsbDeviceInterface::getLocationID
    };

    //==============================================================================
    IOCFPlugInInterface** UsbDeviceInterface::createPlugIn (std::shared_ptr<PlatformState::UsbEntry> entry)
    {
        auto* instance = new PlugInInstance { &plugInTable, new InterfaceState() };
        instance->state->entry = std::move (entry);
        // Counts plug-ins and device interfaces together; release takes one off when the last
        // reference goes.
        ++PlatformState::get().liveUsbInterfaces;
        return reinterpret_cast<IOCFPlugInInterface**> (instance);
    }

    IOUSBDeviceInterface** UsbDeviceInterface::createDeviceInterface (std::shared_ptr<PlatformState::UsbEntry> entry)
    {
        auto* instance = new DeviceInstance { &deviceTable, new InterfaceState() };
        instance->state->entry = std::move (entry);
        ++PlatformState::get().liveUsbInterfaces;
        return reinterpret_cast<IOUSBDeviceInterface**> (instance);
    }

    HRESULT UsbDeviceInterface::plugInQueryInterface (void* self, REFIID iid, LPVOID* result)
    {
        if (result == nullptr)
            return E_POINTER;

        // On this and the other failure path below the result is cleared, so the caller is not
        // left with an old pointer.
        if (auto fault = injectedFault ("QueryInterface"))
        {
            *result = nullptr;
            return *fault;
        }

        // Makes a new object with its own count of 1 instead of another view of this one. The
        // plug-in can be released straight away and the device interface keeps working, as it
        // holds the entry itself.
        if (sameUuid (iid, kIOUSBDeviceInterfaceID))
        {
            *result = createDeviceInterface (stateOf<PlugInInstance> (self).entry);
            return S_OK;
        }

        if (sameUuid (iid, kIOCFPlugInInterfaceID))
        {
            // The returned pointer is a reference of its own, which the caller has to release as
            // well.
            plugInAddRef (self);
            *result = self;
            return S_OK;
        }

        *result = nullptr;
        return E_NOINTERFACE;
    }

    ULONG UsbDeviceInterface::plugInAddRef (void* self)
    {
        return ++stateOf<PlugInInstance> (self).refs;
    }

    ULONG UsbDeviceInterface::plugInRelease (void* self)
    {
        return release<PlugInInstance> (self);
    }

    //==============================================================================
    HRESULT UsbDeviceInterface::deviceQueryInterface (void* self, REFIID iid, LPVOID* result)
    {
        if (result == nullptr)
            return E_POINTER;

        if (auto fault = injectedFault ("QueryInterface"))
        {
            *result = nullptr;
            return *fault;
        }

        // Only its own id is answered: there is no way back from a device interface to the plug-in
        // that made it.
        if (sameUuid (iid, kIOUSBDeviceInterfaceID))
        {
            deviceAddRef (self);
            *result = self;
            return S_OK;
        }

        *result = nullptr;
        return E_NOINTERFACE;
    }

    ULONG UsbDeviceInterface::deviceAddRef (void* self)
    {
        return ++stateOf<DeviceInstance> (self).refs;
    }

    ULONG UsbDeviceInterface::deviceRelease (void* self)
    {
        return release<DeviceInstance> (self);
    }

    // Shared by both kinds of instance. It does not go through withDevice, so an interface can be
    // released after its device was unplugged.
    template <typename InstanceType>
    ULONG UsbDeviceInterface::release (void* self)
    {
        auto* instance = static_cast<InstanceType*> (self);
        auto& state = *instance->state;
        // The count is taken from the decrement itself, so when two threads release at once only
        // one of them sees 0 and deletes.
        const auto remaining = --state.refs;

        if (remaining > 0)
            return remaining;

        auto& platform = PlatformState::get();

        {
            const std::lock_guard<std::mutex> guard (platform.lock);

            // An interface released while it has the device open gives it up here; otherwise
            // openedBy would keep a dead pointer and open would refuse everyone. A plug-in never
            // matches, since only open sets openedBy.
            if (state.entry->openedBy == self)
                state.entry->openedBy = nullptr;
        }

        --platform.liveUsbInterfaces;
        // The state goes first because its pointer is stored in the instance.
        delete instance->state;
        delete instance;
        return 0;
    }

    //==============================================================================
    namespace
    {
        /** Runs body with the lock held once the call's fault and the device's
        presence are checked. */
        template <typename Body>
        IOReturn withDevice (const char* call, void* self, Body&& body)
        {
            // Comes before the presence check, so an injected fault wins over kIOReturnNoDevice.
            // The name passed in is what selects the fault for a call.
            if (auto fault = vtr4::injectedFault (call))
                return *fault;

            auto& platform = PlatformState::get();
            const std::lock_guard<std::mutex> guard (platform.lock);
            auto& state = stateOf<UsbDeviceInterface::DeviceInstance> (self);

            if (state.entry->terminated)
                return kIOReturnNoDevice;

            // The body runs under the platform's lock and must not take it again, as std::mutex is
            // not recursive.
            return body (state, *state.entry);
        }
    } // namespace

    IOReturn UsbDeviceInterface::open (void* self)
    {
        return withDevice ("USBDeviceOpen", self, [self] (InterfaceState&, PlatformState::UsbEntry& entry)
                           {
        // Refuses the current holder as well: a second open through the same interface also gives
        // kIOReturnExclusiveAccess.
        if (entry.openedBy != nullptr)
            return kIOReturnExclusiveAccess;

        entry.openedBy = self;
        return kIOReturnSuccess; });
    }

    IOReturn UsbDeviceInterface::close (void* self)
    {
        return withDevice ("USBDeviceClose", self, [self] (InterfaceState&, PlatformState::UsbEntry& entry)
                           {
        // Only the interface that opened the device may close it. After an unplug withDevice
        // answers kIOReturnNoDevice before this is reached.
        if (entry.openedBy != self)
            return kIOReturnNotOpen;

        entry.openedBy = nullptr;
        return kIOReturnSuccess; });
    }

    // Like the other getters, works without open. The pointer is checked last, so a null vendor on
    // an unplugged device gives kIOReturnNoDevice, not kIOReturnBadArgument.
    IOReturn UsbDeviceInterface::getVendor (void* self, UInt16* vendor)
    {
        return withDevice ("GetDeviceVendor", self, [vendor] (InterfaceState&, PlatformState::UsbEntry& entry)
                           {
        if (vendor == nullptr)
            return kIOReturnBadArgument;

        *vendor = (UInt16) entry.spec.vendorId;
        return kIOReturnSuccess; });
    }

    IOReturn UsbDeviceInterface::getProduct (void* self, UInt16* product)
    {
        return withDevice ("GetDeviceProduct", self, [product] (InterfaceState&, PlatformState::UsbEntry& entry)
                           {
        if (product == nullptr)
            return kIOReturnBadArgument;

        *product = (UInt16) entry.spec.productId;
        return kIOReturnSuccess; });
    }

    IOReturn UsbDeviceInterface::getLocationID (void* self, UInt32* locationID)
    {
        return withDevice ("GetLocationID", self, [locationID] (InterfaceState&, PlatformState::UsbEntry& entry)
                           {
        // The location reported below is the entry's device key, the same number deviceRequest
        // passes to the backend.
        if (locationID == nullptr)
            return kIOReturnBadArgument;

        *locationID = (UInt32) entry.device;
        return kIOReturnSuccess; });
    }

    IOReturn UsbDeviceInterface::getReleaseNumber (void* self, UInt16* release)
    {
        return withDevice ("GetDeviceReleaseNumber", self, [release] (InterfaceState&, PlatformState::UsbEntry& entry)
                           {
        if (release == nullptr)
            return kIOReturnBadArgument;

        *release = (UInt16) entry.spec.releaseNumber;
        return kIOReturnSuccess; });
    }

    IOReturn UsbDeviceInterface::getNumberOfConfigurations (void* self, UInt8* count)
    {
        return withDevice ("GetNumberOfConfigurations", self, [count] (InterfaceState&, PlatformState::UsbEntry& entry)
                           {
        if (count == nullptr)
            return kIOReturnBadArgument;

        *count = entry.spec.numConfigurations;
        return kIOReturnSuccess; });
    }

    IOReturn UsbDeviceInterface::getConfigurationDescriptor (void* self, UInt8 index, IOUSBConfigurationDescriptorPtr* descriptor)
    {
        return withDevice ("GetConfigurationDescriptorPtr", self, [index, descriptor] (InterfaceState& state, PlatformState::UsbEntry& entry)
                           {
        // The index counts from 0, so a device with two configurations accepts 0 and 1, and one
        // with none refuses every index.
        if (descriptor == nullptr || index >= entry.spec.numConfigurations)
            return kIOReturnBadArgument;

        // The caller gets a pointer into this interface's state, not a copy. It is valid until the
        // last release, and the next call through this interface overwrites what it points to.
        auto& d = state.descriptor;
        d.bLength = 9;
        d.bDescriptorType = 2;
        d.wTotalLength = 9;
        d.bNumInterfaces = 1;
        // Configuration values run on from the first one: with a first value of 1, index 0 gives 1
        // and index 1 gives 2. setConfiguration accepts the same values.
        d.bConfigurationValue = (UInt8) (entry.spec.configurationValue + index);
        d.iConfiguration = 0;
        d.bmAttributes = 0x80;
        // USB 2.0 counts this in steps of 2 mA, so 50 declares 100 mA.
        d.MaxPower = 50;
        *descriptor = &d;
        return kIOReturnSuccess; });
    }

    IOReturn UsbDeviceInterface::getConfiguration (void* self, UInt8* value)
    {
        return withDevice ("GetConfiguration", self, [value] (InterfaceState&, PlatformState::UsbEntry& entry)
                           {
        if (value == nullptr)
            return kIOReturnBadArgument;

        *value = entry.configuration;
        return kIOReturnSuccess; });
    }

    IOReturn UsbDeviceInterface::setConfiguration (void* self, UInt8 value)
    {
        return withDevice ("SetConfiguration", self, [self, value] (InterfaceState&, PlatformState::UsbEntry& entry)
                           {
        // Changing the configuration needs the device open through this interface, while reading
        // it does not.
        if (entry.openedBy != self)
            return kIOReturnNotOpen;

        const auto first = entry.spec.configurationValue;
        // 0 is accepted beside the device's own values and stands for the unconfigured state in
        // USB. With a first value of 1 and two configurations, 0, 1 and 2 pass and 3 is refused.
        const auto valid = value == 0 || (value >= first && value < first + entry.spec.numConfigurations);

        if (! valid)
            return kIOReturnBadArgument;

        entry.configuration = value;
        return kIOReturnSuccess; });
    }

    // Works in two steps: the request and the device are checked under the lock, then the transfer
    // runs without it. The device can therefore disappear in between, and the backend's result has
    // to cover that.
    IOReturn UsbDeviceInterface::deviceRequest (void* self, IOUSBDevRequest* request)
    {
        int deviceKey = 0;
        const auto checked = withDevice ("DeviceRequest", self, [self, request, &deviceKey] (InterfaceState&, PlatformState::UsbEntry& entry)
                                         {
            // A request without a data stage may have a null pData; only a length above 0 needs a
            // buffer.
            if (request == nullptr || (request->wLength > 0 && request->pData == nullptr))
                return kIOReturnBadArgument;

            if (entry.openedBy != self)
                return kIOReturnNotOpen;

            // Copied out because the entry may only be used while withDevice holds the lock.
            deviceKey = entry.device;
            return kIOReturnSuccess; });

        if (checked != kIOReturnSuccess)
            return checked;

        auto* backend = getHardwareBackend();

        if (backend == nullptr)
            return kIOReturnNoDevice;

        // The top bit of bmRequestType gives the direction: 0x40 sends to the device, 0xC0 reads
        // from it. Only when sending are the caller's bytes copied into data; otherwise it starts
        // empty.
        const auto hostToDevice = (request->bmRequestType & 0x80) == 0;
        std::vector<UInt8> data;

        if (hostToDevice && request->wLength > 0)
        {
            const auto* bytes = static_cast<const UInt8*> (request->pData);
            data.assign (bytes, bytes + request->wLength);
        }

        // Without the platform's lock: a real device answers in its own time.
        const auto result = backend->sendUsbRequest (deviceKey, *request, data);
        // Set from the result alone: the requested length on success, 0 on failure. The early
        // returns above leave the field as the caller had it.
        request->wLenDone = result == kIOReturnSuccess ? request->wLength : 0;
        return result;
    }

} // namespace vtr4
