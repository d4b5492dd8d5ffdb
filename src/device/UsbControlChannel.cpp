// The USB control channel: keeps the interface's default control pipe open
// while it is plugged in and sends the loopback mode over it, since the audio
// driver does not expose the loopback routing.

#include "device/DeviceCallbacks.h"
#include "device/Diagnostics.h"

#include <initializer_list>
#include <vector>

IOUSBDeviceInterface** gUSBdevice = nullptr;

namespace
{
    // Of two matching devices the one opened last is used; the ones it
    // replaced stay open, unused, until the channel closes.
    std::vector<IOUSBDeviceInterface**> gReplacedDevices;

    IONotificationPortRef gNotifyPort = nullptr;
    io_iterator_t gRawAddedIter = 0;
    io_iterator_t gRawRemovedIter = 0;

    constexpr SInt32 interfaceVendorId = 0x17C8;
    constexpr SInt32 interfaceProductId = 0x700F;

    // The firmware ignores a command byte unless these two bytes, each in its
    // own request, come first.
    constexpr UInt8 commandPreamble[2] = { 0x5A, 0xA5 };

    // Audio-class SET_CUR to the loopback control (selector 0x20) of entity 3.
    constexpr UInt8 loopbackRequestType = 0x21;
    constexpr UInt8 loopbackRequest = 0x01;
    constexpr UInt16 loopbackValue = 0x2000;
    constexpr UInt16 loopbackIndex = 0x0300;

    void closeAndRelease (IOUSBDeviceInterface** device)
    {
        (*device)->USBDeviceClose (device);
        (*device)->Release (device);
    }

    void releaseReplacedDevices()
    {
        for (auto* device : gReplacedDevices)
            closeAndRelease (device);

        gReplacedDevices.clear();
    }

    void endNotifications()
    {
        if (gNotifyPort != nullptr)
        {
            IONotificationPortDestroy (gNotifyPort);
            gNotifyPort = nullptr;
        }

        for (auto* iterator : { &gRawAddedIter, &gRawRemovedIter })
        {
            if (*iterator != 0)
                IOObjectRelease (*iterator);

            *iterator = 0;
        }
    }

    void setNumber (CFMutableDictionaryRef dictionary, CFStringRef key, SInt32 value)
    {
        if (auto number = CFNumberCreate (kCFAllocatorDefault, kCFNumberSInt32Type, &value))
        {
            CFDictionarySetValue (dictionary, key, number);
            CFRelease (number);
        }
    }

    IOReturn configureDevice (IOUSBDeviceInterface** device)
    {
        UInt8 numConfigurations = 0;
        (*device)->GetNumberOfConfigurations (device, &numConfigurations);

        if (numConfigurations == 0)
            return -1;

        IOUSBConfigurationDescriptorPtr descriptor = nullptr;
        auto status = (*device)->GetConfigurationDescriptorPtr (device, 0, &descriptor);

        if (status != kIOReturnSuccess || descriptor == nullptr)
        {
            vtr4::diagnosticPrintf ("Couldn’t get configuration descriptor for index %d (err = %08x)\n", 0, (unsigned int) status);
            return -1;
        }

        status = (*device)->SetConfiguration (device, descriptor->bConfigurationValue);

        if (status != kIOReturnSuccess)
        {
            vtr4::diagnosticPrintf ("Couldn’t set configuration to value %d (err = %08x)\n", (int) descriptor->bConfigurationValue, (unsigned int) status);
            return -1;
        }

        return kIOReturnSuccess;
    }

    IOUSBDeviceInterface** createDeviceInterface (io_service_t service)
    {
        IOCFPlugInInterface** plugIn = nullptr;
        SInt32 score = 0;
        const auto status = IOCreatePlugInInterfaceForService (service, kIOUSBDeviceUserClientTypeID, kIOCFPlugInInterfaceID, &plugIn, &score);
        IOObjectRelease (service);

        if (status != kIOReturnSuccess || plugIn == nullptr)
        {
            vtr4::diagnosticPrintf ("Unable to create a plug-in (%08x)\n", (unsigned int) status);
            return nullptr;
        }

        IOUSBDeviceInterface** device = nullptr;
        const auto result = (*plugIn)->QueryInterface (plugIn, CFUUIDGetUUIDBytes (kIOUSBDeviceInterfaceID), reinterpret_cast<LPVOID*> (&device));
        (*plugIn)->Release (plugIn);

        if (result != S_OK || device == nullptr)
        {
            vtr4::diagnosticPrintf ("Couldn’t create a device interface (%08x)\n", (unsigned int) result);
            return nullptr;
        }

        return device;
    }

    void openInterface (io_service_t service)
    {
        auto** device = createDeviceInterface (service);

        if (device == nullptr)
            return;

        UInt16 vendor = 0, product = 0, release = 0;
        (*device)->GetDeviceVendor (device, &vendor);
        (*device)->GetDeviceProduct (device, &product);
        (*device)->GetDeviceReleaseNumber (device, &release);
        vtr4::diagnosticPrintf ("device (vendor = %X, product = %X , realse = %X)\n", (unsigned int) vendor, (unsigned int) product, (unsigned int) release);

        if (vendor != interfaceVendorId || product != interfaceProductId)
        {
            vtr4::diagnosticPrintf ("Found unwanted device (vendor = %X, product = %X)\n", (unsigned int) vendor, (unsigned int) product);
            (*device)->Release (device);
            return;
        }

        vtr4::diagnosticPrintf ("Found device (vendor = %d, product = %d, release = %d)\n", interfaceVendorId, interfaceProductId, (int) release);

        const auto status = (*device)->USBDeviceOpen (device);

        if (status != kIOReturnSuccess)
        {
            vtr4::diagnosticPrintf ("Unable to open device: %08x\n", (unsigned int) status);
            (*device)->Release (device);
            return;
        }

        const auto configured = configureDevice (device);

        if (configured != kIOReturnSuccess)
        {
            vtr4::diagnosticPrintf ("Unable to configure device: %08x\n", (unsigned int) configured);
            closeAndRelease (device);
            return;
        }

        if (gUSBdevice != nullptr)
            gReplacedDevices.push_back (gUSBdevice);

        gUSBdevice = device;
    }
} // namespace

//==============================================================================
void RawDeviceRemoved (void*, io_iterator_t iterator)
{
    vtr4::diagnosticPuts ("Raw Device Removed called....");

    while (auto service = IOIteratorNext (iterator))
    {
        const auto status = IOObjectRelease (service);

        if (status != KERN_SUCCESS)
            vtr4::diagnosticPrintf ("Couldn’t release raw device object: %08x\n", (unsigned int) status);
    }

    // Released rather than only forgotten: a stale open interface would hold
    // the device and leak with every unplug.
    if (gUSBdevice != nullptr)
    {
        closeAndRelease (gUSBdevice);
        gUSBdevice = nullptr;
    }

    releaseReplacedDevices();
}

void RawDeviceAdded (void*, io_iterator_t iterator)
{
    vtr4::diagnosticPuts ("Raw Device Added called....");

    while (auto service = IOIteratorNext (iterator))
        openInterface (service);
}

//==============================================================================
void CloseUSBControlChannel()
{
    if (gUSBdevice != nullptr)
    {
        closeAndRelease (gUSBdevice);
        gUSBdevice = nullptr;
    }

    RawDeviceRemoved (nullptr, gRawRemovedIter);

    // With the channel closed nothing may open the device again behind its
    // owner's back, and a later open must not register a second time.
    endNotifications();
}

void OpenUSBControlChannel()
{
    CloseUSBControlChannel();

    mach_port_t mainPort = MACH_PORT_NULL;
    const auto status = IOMasterPort (MACH_PORT_NULL, &mainPort);

    if (status != KERN_SUCCESS || mainPort == MACH_PORT_NULL)
    {
        vtr4::diagnosticPrintf ("ERR: Couldn’t create a master I/O Kit port(%08x)\n", (unsigned int) status);
        return;
    }

    auto matching = IOServiceMatching (kIOUSBDeviceClassName);

    if (matching == nullptr)
    {
        vtr4::diagnosticPuts ("Couldn’t create a USB matching dictionary");
        mach_port_deallocate (mach_task_self(), mainPort);
        return;
    }

    setNumber (matching, CFSTR ("idVendor"), interfaceVendorId);
    setNumber (matching, CFSTR ("idProduct"), interfaceProductId);

    gNotifyPort = IONotificationPortCreate (mainPort);

    if (gNotifyPort == nullptr)
    {
        CFRelease (matching);
        mach_port_deallocate (mach_task_self(), mainPort);
        return;
    }

    CFRunLoopAddSource (CFRunLoopGetCurrent(), IONotificationPortGetRunLoopSource (gNotifyPort), kCFRunLoopDefaultMode);

    // Each registration consumes one reference.
    CFRetain (matching);

    IOServiceAddMatchingNotification (gNotifyPort, kIOTerminatedNotification, matching, RawDeviceRemoved, nullptr, &gRawRemovedIter);
    RawDeviceRemoved (nullptr, gRawRemovedIter);

    IOServiceAddMatchingNotification (gNotifyPort, kIOFirstMatchNotification, matching, RawDeviceAdded, nullptr, &gRawAddedIter);
    RawDeviceAdded (nullptr, gRawAddedIter);

    mach_port_deallocate (mach_task_self(), mainPort);
}

//==============================================================================
IOReturnCode ubs_hw_toggleLoopbackMode (unsigned int mode)
{
    if (gUSBdevice == nullptr)
        return kIOReturnNoDevice;

    const UInt8 bytes[] = { commandPreamble[0], commandPreamble[1], (UInt8) (mode + 2) };

    for (auto byte : bytes)
    {
        UInt8 data = byte;
        IOUSBDevRequest request { loopbackRequestType, loopbackRequest, loopbackValue, loopbackIndex, 1, &data, 0 };
        const auto status = (*gUSBdevice)->DeviceRequest (gUSBdevice, &request);

        if (status != kIOReturnSuccess)
        {
            vtr4::diagnosticPrintf ("WriteToDevice reset returned err 0x%x\n", (unsigned int) status);
            closeAndRelease (gUSBdevice);
            vtr4::diagnosticPrintf ("Unable to send to device: %08x\n", (unsigned int) status);
            gUSBdevice = nullptr;
            releaseReplacedDevices();
            return status;
        }
    }

    return kIOReturnSuccess;
}
