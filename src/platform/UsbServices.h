#pragma once

// USB services the device layer uses: matching notifications on the USB
// device class, registry properties of a device, and the device interface
// with its default control pipe.
//
// Objects (services, iterators, connections) are 32-bit handles, 0 = none;
// each one handed out must be given back with IOObjectRelease.
//
// Matching notifications are delivered on the JUCE message thread, and only
// once the notification port's run-loop source was added with
// CFRunLoopAddSource. A notification fires once and then stays quiet until
// its iterator has been drained (IOIteratorNext returned 0): services that
// arrive meanwhile still queue up in the iterator. Releasing the iterator
// ends the notification.
//
// The plug-in and the device interface are reached as on the original
// platform: a pointer to a pointer to a table of functions, each taking the
// interface pointer as its first argument:
//
//     IOUSBDeviceInterface** dev = ...;
//     UInt16 vendor = 0;
//     (*dev)->GetDeviceVendor (dev, &vendor);
//     (*dev)->Release (dev);

#include "platform/CoreFoundationLite.h"

#include <cstdint>

using kern_return_t = int;
using IOReturn = kern_return_t;
using IOOptionBits = UInt32;
using mach_port_t = UInt32;
using mach_port_name_t = mach_port_t;
using ipc_space_t = mach_port_t;
using io_object_t = mach_port_t;
using io_service_t = io_object_t;
using io_iterator_t = io_object_t;
using io_connect_t = io_object_t;
using io_registry_entry_t = io_object_t;

constexpr mach_port_t MACH_PORT_NULL = 0;
constexpr mach_port_t kIOMasterPortDefault = 0;
constexpr mach_port_t kIOMainPortDefault = 0;

constexpr kern_return_t KERN_SUCCESS = 0;
constexpr kern_return_t KERN_INVALID_ARGUMENT = 4;
constexpr kern_return_t KERN_FAILURE = 5;
constexpr kern_return_t KERN_INVALID_NAME = 15;

constexpr IOReturn vtr4IOReturnCode (UInt32 code) { return (IOReturn) (0xE0000000u | code); }

constexpr IOReturn kIOReturnSuccess = 0;
constexpr IOReturn kIOReturnError = vtr4IOReturnCode (0x2BC);
constexpr IOReturn kIOReturnNoMemory = vtr4IOReturnCode (0x2BD);
constexpr IOReturn kIOReturnNoResources = vtr4IOReturnCode (0x2BE);
constexpr IOReturn kIOReturnNoDevice = vtr4IOReturnCode (0x2C0);
constexpr IOReturn kIOReturnNotPrivileged = vtr4IOReturnCode (0x2C1);
constexpr IOReturn kIOReturnBadArgument = vtr4IOReturnCode (0x2C2);
constexpr IOReturn kIOReturnExclusiveAccess = vtr4IOReturnCode (0x2C5);
constexpr IOReturn kIOReturnUnsupported = vtr4IOReturnCode (0x2C7);
constexpr IOReturn kIOReturnIOError = vtr4IOReturnCode (0x2CA);
constexpr IOReturn kIOReturnNotOpen = vtr4IOReturnCode (0x2CD);
constexpr IOReturn kIOReturnBusy = vtr4IOReturnCode (0x2D5);
constexpr IOReturn kIOReturnTimeout = vtr4IOReturnCode (0x2D6);
constexpr IOReturn kIOReturnNotReady = vtr4IOReturnCode (0x2D8);
constexpr IOReturn kIOReturnNotPermitted = vtr4IOReturnCode (0x2E2);
constexpr IOReturn kIOReturnAborted = vtr4IOReturnCode (0x2EB);
constexpr IOReturn kIOReturnNotResponding = vtr4IOReturnCode (0x2ED);
constexpr IOReturn kIOReturnNotFound = vtr4IOReturnCode (0x2F0);

/** The device answered a control request with a stall (it refused it). */
constexpr IOReturn kIOUSBPipeStalled = vtr4IOReturnCode (0x4051);

//==============================================================================
// Ports and objects.
IOReturn IOMasterPort (mach_port_t bootstrapPort, mach_port_t* mainPort);
IOReturn IOMainPort (mach_port_t bootstrapPort, mach_port_t* mainPort);

mach_port_t mach_task_self();

/** Gives back a port from IOMasterPort. */
kern_return_t mach_port_deallocate (ipc_space_t task, mach_port_name_t name);

kern_return_t IOObjectRetain (io_object_t object);

/** KERN_INVALID_NAME for a handle that is not (or no longer) valid. */
kern_return_t IOObjectRelease (io_object_t object);

/** The next service, as a new handle the caller releases, or 0 at the end. */
io_object_t IOIteratorNext (io_iterator_t iterator);

//==============================================================================
// Matching.
constexpr const char* kIOProviderClassKey = "IOProviderClass";
constexpr const char* kUSBVendorID = "idVendor";
constexpr const char* kUSBProductID = "idProduct";
constexpr const char* kUSBVendorString = "USB Vendor Name";
constexpr const char* kUSBProductString = "USB Product Name";
constexpr const char* kUSBDeviceReleaseNumber = "bcdDevice";
/** A number that tells this device apart from every other one present. */
constexpr const char* kUSBDevicePropertyLocationID = "locationID";
constexpr const char* kIOUSBDeviceClassName = "IOUSBDevice";

/** A new matching description: {"IOProviderClass": className}. Add
    "idVendor" / "idProduct" (numbers) to narrow it. Null on failure. */
CFMutableDictionaryRef IOServiceMatching (const char* className);

struct IONotificationPort;
using IONotificationPortRef = IONotificationPort*;

/** Null on failure. */
IONotificationPortRef IONotificationPortCreate (mach_port_t mainPort);

/** Ends every notification of the port; none is delivered afterwards. */
void IONotificationPortDestroy (IONotificationPortRef port);

/** Owned by the port. */
CFRunLoopSourceRef IONotificationPortGetRunLoopSource (IONotificationPortRef port);

constexpr const char* kIOFirstMatchNotification = "IOServiceFirstMatch";
constexpr const char* kIOMatchedNotification = "IOServiceMatched";
constexpr const char* kIOTerminatedNotification = "IOServiceTerminate";

using IOServiceMatchingCallback = void (*) (void* refCon, io_iterator_t iterator);

/** Consumes one reference of matching, also on failure. The iterator holds
    the services that already match (first-match and matched; none for
    terminate); drain it to arm the notification.

    First match reports a service only the first time it matches; matched
    reports it every time it is matched again (VirtualHardware::rematchUsbDevice). */
kern_return_t IOServiceAddMatchingNotification (IONotificationPortRef port,
                                                const char* notificationType,
                                                CFDictionaryRef matching,
                                                IOServiceMatchingCallback callback,
                                                void* refCon,
                                                io_iterator_t* notification);

//==============================================================================
// Registry properties of a service: "USB Vendor Name", "USB Product Name"
// (strings), "idVendor", "idProduct", "bcdDevice", "locationID" (numbers). They stay
// readable after the device was unplugged, while the caller holds the service.
kern_return_t IORegistryEntryCreateCFProperties (io_registry_entry_t entry,
                                                 CFMutableDictionaryRef* properties,
                                                 CFAllocatorRef allocator,
                                                 IOOptionBits options);

//==============================================================================
// Plug-in and device interface.
using HRESULT = SInt32;
using ULONG = UInt32;
using LPVOID = void*;
using REFIID = CFUUIDBytes;

constexpr HRESULT S_OK = 0;
constexpr HRESULT E_NOINTERFACE = (HRESULT) 0x80000004u;
constexpr HRESULT E_POINTER = (HRESULT) 0x80004003u;

extern const CFUUIDRef kIOUSBDeviceUserClientTypeID;
extern const CFUUIDRef kIOCFPlugInInterfaceID;
extern const CFUUIDRef kIOUSBDeviceInterfaceID;

// The three calls every interface starts with.
using IUnknownQueryInterface = HRESULT (*) (void* self, REFIID iid, LPVOID* result);
using IUnknownAddRef = ULONG (*) (void* self);
using IUnknownRelease = ULONG (*) (void* self);

struct IOCFPlugInInterface
{
    void* reserved;
    IUnknownQueryInterface QueryInterface;
    IUnknownAddRef AddRef;
    IUnknownRelease Release;
};

#pragma pack(push, 1)
/** A standard USB configuration descriptor, 9 bytes. */
struct IOUSBConfigurationDescriptor
{
    UInt8 bLength;
    UInt8 bDescriptorType;
    UInt16 wTotalLength;
    UInt8 bNumInterfaces;
    UInt8 bConfigurationValue;
    UInt8 iConfiguration;
    UInt8 bmAttributes;
    UInt8 MaxPower;
};
#pragma pack(pop)
static_assert (sizeof (IOUSBConfigurationDescriptor) == 9, "USB configuration descriptors are 9 bytes");

using IOUSBConfigurationDescriptorPtr = IOUSBConfigurationDescriptor*;

/** One control transfer on the default pipe: the 8-byte setup packet and its
    data stage. wLenDone is set to the bytes actually transferred. */
struct IOUSBDevRequest
{
    UInt8 bmRequestType;
    UInt8 bRequest;
    UInt16 wValue;
    UInt16 wIndex;
    UInt16 wLength;
    void* pData;
    UInt32 wLenDone;
};

enum
{
    kUSBOut = 0,
    kUSBIn = 1,
    kUSBStandard = 0,
    kUSBClass = 1,
    kUSBVendor = 2,
    kUSBDevice = 0,
    kUSBInterface = 1,
    kUSBEndpoint = 2,
    kUSBOther = 3
};

constexpr UInt8 USBmakebmRequestType (int direction, int type, int recipient)
{
    return (UInt8) (((direction & 1) << 7) | ((type & 3) << 5) | (recipient & 0x1F));
}

/** Vendor, product, release and the configuration data work without opening
    the device; SetConfiguration and DeviceRequest need it open (one opener at
    a time). Once the device is unplugged every call answers kIOReturnNoDevice.
    The last Release closes the device if it is still open. */
struct IOUSBDeviceInterface
{
    void* reserved;
    IUnknownQueryInterface QueryInterface;
    IUnknownAddRef AddRef;
    IUnknownRelease Release;
    IOReturn (*USBDeviceOpen) (void* self);
    IOReturn (*USBDeviceClose) (void* self);
    IOReturn (*GetDeviceVendor) (void* self, UInt16* vendor);
    IOReturn (*GetDeviceProduct) (void* self, UInt16* product);
    IOReturn (*GetDeviceReleaseNumber) (void* self, UInt16* release);
    IOReturn (*GetNumberOfConfigurations) (void* self, UInt8* count);
    /** The descriptor is owned by the interface and lives as long as it. */
    IOReturn (*GetConfigurationDescriptorPtr) (void* self, UInt8 configIndex, IOUSBConfigurationDescriptorPtr* descriptor);
    IOReturn (*GetConfiguration) (void* self, UInt8* configurationValue);
    IOReturn (*SetConfiguration) (void* self, UInt8 configurationValue);
    /** Synchronous: returns once the device has answered. */
    IOReturn (*DeviceRequest) (void* self, IOUSBDevRequest* request);
    /** The device's "locationID" in the registry. */
    IOReturn (*GetLocationID) (void* self, UInt32* locationID);
};

/** *plugIn is set only on success; release it with (*plugIn)->Release. */
kern_return_t IOCreatePlugInInterfaceForService (io_service_t service,
                                                 CFUUIDRef pluginType,
                                                 CFUUIDRef interfaceType,
                                                 IOCFPlugInInterface*** plugIn,
                                                 SInt32* score);
