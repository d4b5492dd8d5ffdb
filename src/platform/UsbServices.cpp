#include "platform/UsbServices.h"

IOReturn IOMasterPort (mach_port_t, mach_port_t*) { return kIOReturnError; }
IOReturn IOMainPort (mach_port_t, mach_port_t*) { return kIOReturnError; }
mach_port_t mach_task_self() { return 1; }
kern_return_t mach_port_deallocate (ipc_space_t, mach_port_name_t) { return KERN_INVALID_NAME; }
kern_return_t IOObjectRetain (io_object_t) { return KERN_INVALID_NAME; }
kern_return_t IOObjectRelease (io_object_t) { return KERN_INVALID_NAME; }
io_object_t IOIteratorNext (io_iterator_t) { return 0; }
CFMutableDictionaryRef IOServiceMatching (const char*) { return nullptr; }
IONotificationPortRef IONotificationPortCreate (mach_port_t) { return nullptr; }
void IONotificationPortDestroy (IONotificationPortRef) {}
CFRunLoopSourceRef IONotificationPortGetRunLoopSource (IONotificationPortRef) { return nullptr; }
kern_return_t IOServiceAddMatchingNotification (IONotificationPortRef, const char*, CFDictionaryRef, IOServiceMatchingCallback, void*, io_iterator_t*) { return kIOReturnError; }
kern_return_t IORegistryEntryCreateCFProperties (io_registry_entry_t, CFMutableDictionaryRef*, CFAllocatorRef, IOOptionBits) { return kIOReturnError; }
const CFUUIDRef kIOUSBDeviceUserClientTypeID = nullptr;
const CFUUIDRef kIOCFPlugInInterfaceID = nullptr;
const CFUUIDRef kIOUSBDeviceInterfaceID = nullptr;
kern_return_t IOCreatePlugInInterfaceForService (io_service_t, CFUUIDRef, CFUUIDRef, IOCFPlugInInterface***, SInt32*) { return kIOReturnError; }
