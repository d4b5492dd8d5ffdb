/*
 * Serves the IOKit-style calls for finding USB devices and getting a plug-in for them, on top of
 * the shared PlatformState, which holds the handles, notification ports, notifications and device
 * entries. Callers work with numeric handles; each lookup goes from the number to its record while
 * state.lock is held. The usual path is port, matching dictionary, notification, then draining the
 * iterator for service handles, which lead to properties or a plug-in. Many of the calls first ask
 * for an injected fault, and give up before changing any state if there is one. Device entries are
 * shared pointers, so one taken out under the lock stays alive after it is dropped.
 */
#include "platform/UsbServices.h"

#include "platform/CFInternals.h"
#include "platform/FaultSource.h"
#include "platform/HardwareBackend.h"
#include "platform/PlatformState.h"
#include "platform/UsbDeviceInterface.h"

using vtr4::PlatformState;

namespace
{
    // The one task value mach_port_deallocate accepts; mach_task_self hands it out.
    constexpr mach_port_t taskSelf = 0x103;

    // An empty result lets the call go ahead; a value is the error code it returns at once.
    std::optional<IOReturn> injectedFault (const char* call)
    {
        return vtr4::injectedFault (call);
    }

    // Compares the text rather than the pointer, so a caller's own copy of the name works too.
    // Null and unknown names both give an empty result, which IOServiceAddMatchingNotification
    // turns into kIOReturnBadArgument.
    std::optional<PlatformState::MatchingType> matchingTypeFrom (const char* name)
    {
        if (name == nullptr)
            return {};

        const juce::String type (name);

        if (type == kIOFirstMatchNotification)
            return PlatformState::MatchingType::firstMatch;

        if (type == kIOMatchedNotification)
            return PlatformState::MatchingType::matched;

        if (type == kIOTerminatedNotification)
            return PlatformState::MatchingType::terminated;

        return {};
    }
} // namespace

//==============================================================================
IOReturn IOMasterPort (mach_port_t, mach_port_t* mainPort)
{
    // Asked before the arguments are looked at, so a failing call leaves *mainPort untouched.
    if (auto fault = injectedFault ("IOMasterPort"))
        return *fault;

    if (mainPort == nullptr)
        return kIOReturnBadArgument;

    auto& state = PlatformState::get();
    // makeHandle changes the shared handle table, so the lock must be held until the new number is
    // stored.
    const std::lock_guard<std::mutex> guard (state.lock);
    *mainPort = state.makeHandle (PlatformState::Handle (PlatformState::HandleKind::mainPort));
    return kIOReturnSuccess;
}

// Goes through IOMasterPort, so a fault set for that name strikes here as well.
IOReturn IOMainPort (mach_port_t bootstrapPort, mach_port_t* mainPort)
{
    return IOMasterPort (bootstrapPort, mainPort);
}

mach_port_t mach_task_self()
{
    return taskSelf;
}

kern_return_t mach_port_deallocate (ipc_space_t task, mach_port_name_t name)
{
    // An injected failure returns before the release, so the caller still holds its reference.
    if (auto fault = injectedFault ("mach_port_deallocate"))
        return *fault;

    // Any task but the 0x103 from mach_task_self is refused before the handle table is touched.
    if (task != taskSelf)
        return KERN_INVALID_ARGUMENT;

    auto& state = PlatformState::get();
    const std::lock_guard<std::mutex> guard (state.lock);
    // Ports share the handle table with services and iterators, so this is the same release that
    // IOObjectRelease uses.
    return state.releaseHandleLocked (name);
}

kern_return_t IOObjectRetain (io_object_t object)
{
    auto& state = PlatformState::get();
    const std::lock_guard<std::mutex> guard (state.lock);
    // No kind is asked for, unlike the iterator and service lookups elsewhere. The pointer leads
    // into the shared state, so use it only while the guard is held.
    auto* handle = state.findHandle (object);

    if (handle == nullptr)
        return KERN_INVALID_NAME;

    // The handle number stays the same; each retain has to be balanced by one more
    // IOObjectRelease.
    ++handle->refs;
    return KERN_SUCCESS;
}

kern_return_t IOObjectRelease (io_object_t object)
{
    if (auto fault = injectedFault ("IOObjectRelease"))
        return *fault;

    auto& state = PlatformState::get();
    const std::lock_guard<std::mutex> guard (state.lock);
    return state.releaseHandleLocked (object);
}

// Hands out the oldest pending service as a new handle, or 0. Only the 0 that comes from an empty
// queue arms the notification; a fault, a wrong handle or an ended notification also gives 0 but
// arms nothing.
io_object_t IOIteratorNext (io_iterator_t iterator)
{
    // A failing call yields nothing and leaves the iterator as it was.
    if (injectedFault ("IOIteratorNext"))
        return 0;

    auto& state = PlatformState::get();
    const std::lock_guard<std::mutex> guard (state.lock);
    auto* handle = state.findHandle (iterator, PlatformState::HandleKind::iterator);

    if (handle == nullptr)
        return 0;

    // The handle carries just the notification's id, stored as its owner on registration. Looking
    // it up each time means an iterator whose notification is gone reads as ended.
    const auto found = state.notifications.find (handle->owner);

    if (found == state.notifications.end())
        return 0;

    auto& notification = found->second;

    if (notification.pending.empty())
    {
        // With two services pending, the first two calls return handles and the third arrives
        // here. A caller that stops after the second leaves the notification unarmed, so it must
        // loop until it gets 0.
        notification.armed = true;
        return 0;
    }

    auto entry = std::move (notification.pending.front());
    notification.pending.pop_front();

    // The handle takes over the queue's share of the entry, which keeps the device's record alive
    // for as long as the handle holds it, even after an unplug.
    PlatformState::Handle service (PlatformState::HandleKind::service);
    service.service = std::move (entry);
    return state.makeHandle (std::move (service));
}

//==============================================================================
CFMutableDictionaryRef IOServiceMatching (const char* className)
{
    if (injectedFault ("IOServiceMatching") || className == nullptr)
        return nullptr;

    auto* matching = vtr4::cf::makeDictionary();
    const auto key = vtr4::cf::makeString (kIOProviderClassKey);
    // Read explicitly as UTF-8, because JUCE expects plain ASCII when given a bare char pointer.
    const auto value = vtr4::cf::makeString (juce::String (juce::CharPointer_UTF8 (className)));
    CFDictionarySetValue (matching, key, value);
    // These give back the references from makeString; the dictionary keeps its own, so the entry
    // survives.
    CFRelease (key);
    CFRelease (value);
    return matching;
}

IONotificationPortRef IONotificationPortCreate (mach_port_t)
{
    if (injectedFault ("IONotificationPortCreate"))
        return nullptr;

    auto& state = PlatformState::get();
    int id;

    {
        // The lock covers only the new id; the run-loop source is made after it is dropped.
        const std::lock_guard<std::mutex> guard (state.lock);
        id = state.makePort();
    }

    // Captures the id by value, not the port, because a caller may have retained the source and
    // still hold it after the port was deleted.
    auto source = vtr4::cf::makeRunLoopSource ([id] (bool added)
                                               { PlatformState::get().setPortScheduled (id, added); });
    return new IONotificationPort { id, source };
}

// Removes the port from the shared state first, then frees the source and the struct. The inner
// scope ends the lock before CFRelease, so nothing the release sets off runs with the mutex held.
// Null is ignored.
void IONotificationPortDestroy (IONotificationPortRef port)
{
    if (port == nullptr)
        return;

    auto& state = PlatformState::get();

    {
        const std::lock_guard<std::mutex> guard (state.lock);
        state.destroyPortLocked (port->id);
    }

    CFRelease (port->source);
    delete port;
}

CFRunLoopSourceRef IONotificationPortGetRunLoopSource (IONotificationPortRef port)
{
    // No reference is added, so a caller that wants the source to outlive the port must retain it.
    return port != nullptr ? port->source : nullptr;
}

kern_return_t IOServiceAddMatchingNotification (IONotificationPortRef port,
                                                const char* notificationType,
                                                CFDictionaryRef matching,
                                                IOServiceMatchingCallback callback,
                                                void* refCon,
                                                io_iterator_t* notification)
{
    // The matching description is consumed whatever happens.
    const std::unique_ptr<const void, void (*) (CFTypeRef)> consumed (matching, [] (CFTypeRef m)
                                                                      { CFRelease (m); });

    // The matching reference is already in the hands of consumed, so this early return gives it
    // back as well.
    if (auto fault = injectedFault ("IOServiceAddMatchingNotification"))
        return *fault;

    const auto type = matchingTypeFrom (notificationType);

    if (port == nullptr || ! type.has_value() || CFGetTypeID (matching) != CFDictionaryGetTypeID()
        || callback == nullptr || notification == nullptr)
        return kIOReturnBadArgument;

    // A private copy: the caller may change its dictionary afterwards.
    auto* copy = vtr4::cf::makeDictionary();
    // Copies entry by entry, so keys the caller later adds or removes do not change what this
    // notification matches.
    vtr4::cf::forEachEntry (matching, [copy] (CFTypeRef key, CFTypeRef value)
                            { CFDictionarySetValue (copy, key, value); });

    auto& state = PlatformState::get();
    // Held to the end, so that checking the port, registering and collecting the present devices
    // form one step for other users of the lock.
    const std::lock_guard<std::mutex> guard (state.lock);

    if (state.ports.count (port->id) == 0)
    {
        // No notification has taken the copy over yet, so it must be released here or it would
        // leak.
        CFRelease (copy);
        return kIOReturnBadArgument;
    }

    // The same id is the map key and the iterator handle's owner, which is how IOIteratorNext
    // finds its way back.
    const auto id = state.nextId();
    auto& n = state.notifications[id];
    n.port = port->id;
    n.type = *type;
    // The notification takes over the reference to the copy, so the success path does not release
    // it.
    n.matching = copy;
    // Only stored here. Services that already match are not announced through the callback; the
    // caller has to read them from the iterator.
    n.callback = callback;
    n.refCon = refCon;

    n.iterator = state.makeHandle (PlatformState::Handle (PlatformState::HandleKind::iterator, id));

    // Terminated notifications start with an empty queue, as devices still present have not gone.
    // With two matching devices, a first-match iterator needs three IOIteratorNext calls to arm, a
    // terminated one just one.
    if (*type != PlatformState::MatchingType::terminated)
        for (auto& e : state.usbEntries)
            if (state.entryMatches (*e.second, copy))
                n.pending.push_back (e.second);

    *notification = n.iterator;
    return kIOReturnSuccess;
}

//==============================================================================
kern_return_t IORegistryEntryCreateCFProperties (io_registry_entry_t entry,
                                                 CFMutableDictionaryRef* properties,
                                                 CFAllocatorRef,
                                                 IOOptionBits)
{
    if (auto fault = injectedFault ("IORegistryEntryCreateCFProperties"))
        return *fault;

    if (properties == nullptr)
        return kIOReturnBadArgument;

    // Takes its own share of the entry under the lock, so the properties stay valid below even if
    // the service handle is released meanwhile.
    std::shared_ptr<PlatformState::UsbEntry> usbEntry;

    {
        auto& state = PlatformState::get();
        const std::lock_guard<std::mutex> guard (state.lock);
        auto* handle = state.findHandle (entry, PlatformState::HandleKind::service);

        // Only the handle is checked, not whether the device was unplugged, so properties stay
        // readable afterwards.
        if (handle == nullptr)
            return kIOReturnBadArgument;

        usbEntry = handle->service;
    }

    // The caller gets a dictionary of its own, to change and release without touching the entry's.
    auto* copy = vtr4::cf::makeDictionary();
    vtr4::cf::forEachEntry (usbEntry->properties, [copy] (CFTypeRef key, CFTypeRef value)
                            { CFDictionarySetValue (copy, key, value); });
    *properties = copy;
    return kIOReturnSuccess;
}

//==============================================================================
const CFUUIDRef kIOUSBDeviceUserClientTypeID = CFUUIDGetConstantUUIDWithBytes (nullptr,
                                                                               0x56,
                                                                               0x54,
                                                                               0x52,
                                                                               0x34,
                                                                               0x2D,
                                                                               0x55,
                                                                               0x53,
                                                                               0x42,
                                                                               0x2D,
                                                                               0x43,
                                                                               0x4C,
                                                                               0x49,
                                                                               0x45,
                                                                               0x4E,
                                                                               0x54,
                                                                               0x01);
// The only interface type IOCreatePlugInInterfaceForService accepts. Like the other two ids it is
// filled in by a call during static initialisation, so static initialisers in other source files
// cannot count on it being set.
const CFUUIDRef kIOCFPlugInInterfaceID = CFUUIDGetConstantUUIDWithBytes (nullptr,
                                                                         0x56,
                                                                         0x54,
                                                                         0x52,
                                                                         0x34,
                                                                         0x2D,
                                                                         0x50,
                                                                         0x4C,
                                                                         0x55,
                                                                         0x47,
                                                                         0x2D,
                                                                         0x49,
                                                                         0x4E,
                                                                         0x2D,
                                                                         0x49,
                                                                         0x46,
                                                                         0x01);
// Not accepted as the interface type of IOCreatePlugInInterfaceForService, which gives out the
// plug-in, not the device interface.
const CFUUIDRef kIOUSBDeviceInterfaceID = CFUUIDGetConstantUUIDWithBytes (nullptr,
                                                                          0x56,
                                                                          0x54,
                                                                          0x52,
                                                                          0x34,
                                                                          0x2D,
                                                                          0x55,
                                                                          0x53,
                                                                          0x42,
                                                                          0x2D,
                                                                          0x44,
                                                                          0x45,
                                                                          0x56,
                                                                          0x49,
                                                                          0x43,
                                                                          0x45,
                                                                          0x01);

// Checks the arguments, then the types, then the handle, and writes the outputs only once they
// have all passed. The plug-in gets its own share of the entry, so the caller may release the
// service handle afterwards.
kern_return_t IOCreatePlugInInterfaceForService (io_service_t service,
                                                 CFUUIDRef pluginType,
                                                 CFUUIDRef interfaceType,
                                                 IOCFPlugInInterface*** plugIn,
                                                 SInt32* score)
{
    if (auto fault = injectedFault ("IOCreatePlugInInterfaceForService"))
        return *fault;

    if (plugIn == nullptr || score == nullptr)
        return kIOReturnBadArgument;

    // CFEqual compares by value, so the caller need not pass these very objects.
    if (! CFEqual (pluginType, kIOUSBDeviceUserClientTypeID) || ! CFEqual (interfaceType, kIOCFPlugInInterfaceID))
        return kIOReturnUnsupported;

    std::shared_ptr<PlatformState::UsbEntry> entry;

    {
        auto& state = PlatformState::get();
        const std::lock_guard<std::mutex> guard (state.lock);
        auto* handle = state.findHandle (service, PlatformState::HandleKind::service);

        if (handle == nullptr)
            return kIOReturnBadArgument;

        // A held handle outlives the unplugging, so the lookup still succeeds; this separate code
        // tells a vanished device from a bad handle.
        if (handle->service->terminated)
            return kIOReturnNoDevice;

        // Copied rather than moved, because the service handle must keep its entry for later
        // calls.
        entry = handle->service;
    }

    *plugIn = vtr4::UsbDeviceInterface::createPlugIn (std::move (entry));
    *score = 0;
    return kIOReturnSuccess;
}
