// Arrival, removal and power: recognises the interface among all USB devices
// by its identity, finds its audio objects when it arrives, and reports these
// events and the system's power messages to the owner. Also the teardown that
// lets the owner go.

#include "device/DeviceCallbacks.h"
#include "device/Diagnostics.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace
{
    io_connect_t root_port = 0;
    IONotificationPortRef gPowerPort = nullptr;
    io_object_t gPowerNotifier = 0;

    mach_port_t gMasterDevicePort = MACH_PORT_NULL;
    IONotificationPortRef gNotifyPort = nullptr;
    CFRunLoopSourceRef gRunLoopSource = nullptr;
    io_iterator_t gAddedIterator = 0;
    io_iterator_t gRemovedIterator = 0;

    // The audio driver may publish the interface's audio objects a little after
    // the USB device appears.
    constexpr int audioObjectTries = 5;
    constexpr int audioObjectTryIntervalMs = 1000;

    // Owns a reference from a Create or Copy call.
    template <typename Ref>
    struct Owned
    {
        explicit Owned (Ref r) : ref (r) {}
        ~Owned()
        {
            if (ref != nullptr)
                CFRelease (ref);
        }

        Ref ref;

        JUCE_DECLARE_NON_COPYABLE (Owned)
    };

    std::string textProperty (CFDictionaryRef properties, CFStringRef key)
    {
        auto value = static_cast<CFStringRef> (CFDictionaryGetValue (properties, key));

        if (value == nullptr || CFGetTypeID (value) != CFStringGetTypeID())
            return {};

        // At most three UTF-8 bytes per UTF-16 unit.
        std::string text ((size_t) CFStringGetLength (value) * 3 + 1, '\0');

        if (! CFStringGetCString (value, text.data(), (CFIndex) text.size(), kCFStringEncodingUTF8))
            return {};

        text.resize (text.find ('\0'));
        return text;
    }

    bool numberProperty (CFDictionaryRef properties, CFStringRef key, SInt32& result)
    {
        auto value = static_cast<CFNumberRef> (CFDictionaryGetValue (properties, key));

        if (value == nullptr || CFGetTypeID (value) != CFNumberGetTypeID())
            return false;

        return CFNumberGetValue (value, kCFNumberSInt32Type, &result);
    }

    // The interface's USB location, or nothing when the service is another
    // device. A platform without locations gives 0, and any device with the
    // interface's names then counts, as one location.
    std::optional<UInt32> interfaceLocation (io_service_t service, const DeviceContext& context)
    {
        CFMutableDictionaryRef properties = nullptr;

        if (IORegistryEntryCreateCFProperties (service, &properties, kCFAllocatorDefault, 0) != KERN_SUCCESS || properties == nullptr)
            return std::nullopt;

        const Owned<CFMutableDictionaryRef> owned (properties);

        const auto vendorName = textProperty (properties, CFSTR ("USB Vendor Name"));
        const auto productName = textProperty (properties, CFSTR ("USB Product Name"));
        SInt32 productId = 0, vendorId = 0;

        if (! numberProperty (properties, CFSTR ("idProduct"), productId)
            || ! numberProperty (properties, CFSTR ("idVendor"), vendorId))
            return false;

        const auto productMatches = productId == context.productID
                                    || productId == context.productIDAlt1
                                    || productId == context.productIDAlt2;

        if (! (productMatches
               && vendorId == context.vendorID
               && vendorName == std::string (context.vendorName != nullptr ? context.vendorName : "")
               && productName == std::string (context.usbProductName != nullptr ? context.usbProductName : "")))
            return std::nullopt;

        SInt32 location = 0;
        numberProperty (properties, CFSTR ("locationID"), location);
        return (UInt32) location;
    }

    bool bothAudioObjectsKnown()
    {
        return gInAudioObjectID != 0 && gOutAudioObjectID != 0;
    }

    // Looks for the interface's audio objects after its USB arrival: one try
    // at once, then up to four more a second apart, driven by a timer so that
    // the message thread keeps working in between. Sleeping through the tries
    // held back the notifications that came meanwhile; a removal and the next
    // arrival were then handled only after the tries, in the wrong order, and
    // the panel was left without the device it had.
    class AudioObjectSearch : private juce::Timer
    {
    public:
        AudioObjectSearch() = default;
        ~AudioObjectSearch() override { stopTimer(); }

        /** A new arrival starts the tries afresh. */
        void begin (DeviceContext& newContext, UInt32 location)
        {
            context = &newContext;
            usbLocation = location;
            triesLeft = audioObjectTries;
            tryOnce();
        }

        void cancel()
        {
            stopTimer();
            context = nullptr;
            triesLeft = 0;
        }

        bool isSearching() const { return context != nullptr && triesLeft > 0; }

    private:
        void timerCallback() override { tryOnce(); }

        void tryOnce()
        {
            stopTimer();

            if (context == nullptr || triesLeft <= 0)
                return;

            --triesLeft;
            auto& searchContext = *context;

            {
                const Owned<CFStringRef> name (CFStringCreateWithCString (kCFAllocatorDefault, searchContext.audioDeviceName, kCFStringEncodingASCII));
                const Owned<CFStringRef> manufacturer (CFStringCreateWithCString (kCFAllocatorDefault, searchContext.vendorName, kCFStringEncodingASCII));
                CreateInputDeviceArray (name.ref, manufacturer.ref, &searchContext, usbLocation);
            }

            if (bothAudioObjectsKnown())
            {
                cancel();
                SendDeviceEvent (&searchContext, DeviceArrived);
                return;
            }

            if (triesLeft > 0)
                startTimer (audioObjectTryIntervalMs);
            else
                cancel();
        }

        DeviceContext* context = nullptr;
        UInt32 usbLocation = 0;
        int triesLeft = 0;

        JUCE_DECLARE_NON_COPYABLE (AudioObjectSearch)
    };

    // Made on the message thread when first needed, and gone with the
    // notifications, before the message manager is.
    std::unique_ptr<AudioObjectSearch> gAudioObjectSearch;

    void beginAudioObjectSearch (DeviceContext& context, UInt32 location)
    {
        if (gAudioObjectSearch == nullptr)
            gAudioObjectSearch = std::make_unique<AudioObjectSearch>();

        gAudioObjectSearch->begin (context, location);
    }

    // Of several interfaces plugged in, the panel drives one: the first that
    // arrived, until it goes; then the one that arrived next among those still
    // present. The first one coming back is taken again, since it may have
    // left only for a moment (a loopback send takes its card away on some
    // systems). Message thread only.
    std::vector<UInt32> gPresentInterfaces; // in the order they arrived
    std::optional<UInt32> gChosenInterface;
    std::optional<UInt32> gPreferredInterface;

    void say (const juce::String& line)
    {
        if (vtr4::diagnosticsEnabled())
            vtr4::diagnosticLine (line);
    }

    void choose (DeviceContext& context, UInt32 location)
    {
        gChosenInterface = location;

        if (! gPreferredInterface.has_value())
            gPreferredInterface = location;

        say ("Using the interface at USB location " + juce::String (location));
        beginAudioObjectSearch (context, location);
    }

    void cancelAudioObjectSearch()
    {
        if (gAudioObjectSearch != nullptr)
            gAudioObjectSearch->cancel();
    }

    void endUsbNotifications()
    {
        gAudioObjectSearch.reset();

        if (gNotifyPort != nullptr)
            IONotificationPortDestroy (gNotifyPort);

        for (auto iterator : { gAddedIterator, gRemovedIterator })
            if (iterator != 0)
                IOObjectRelease (iterator);

        if (gMasterDevicePort != MACH_PORT_NULL)
            mach_port_deallocate (mach_task_self(), gMasterDevicePort);

        gPresentInterfaces.clear();
        gChosenInterface.reset();
        gPreferredInterface.reset();
        gNotifyPort = nullptr;
        gRunLoopSource = nullptr;
        gAddedIterator = 0;
        gRemovedIterator = 0;
        gMasterDevicePort = MACH_PORT_NULL;
    }

    void endPowerNotifications()
    {
        if (gPowerNotifier != 0)
            IODeregisterForSystemPower (&gPowerNotifier);

        if (root_port != 0)
            IOServiceClose (root_port);

        if (gPowerPort != nullptr)
            IONotificationPortDestroy (gPowerPort);

        gPowerNotifier = 0;
        root_port = 0;
        gPowerPort = nullptr;
    }

    void registerPowerNotifications()
    {
        root_port = IORegisterForSystemPower (&mydeviceStruct, &gPowerPort, MySleepCallBack, &gPowerNotifier);

        // Without the registration the panel simply runs without power events.
        if (root_port != 0 && gPowerPort != nullptr)
            CFRunLoopAddSource (CFRunLoopGetCurrent(), IONotificationPortGetRunLoopSource (gPowerPort), kCFRunLoopCommonModes);
    }

    void registerUsbNotifications()
    {
        IOMasterPort (MACH_PORT_NULL, &gMasterDevicePort);

        // No further keys: every USB device is watched, the callbacks pick ours.
        auto matching = IOServiceMatching (kIOUSBDeviceClassName);
        gNotifyPort = IONotificationPortCreate (gMasterDevicePort);

        if (matching == nullptr || gNotifyPort == nullptr)
        {
            if (matching != nullptr)
                CFRelease (matching);

            return;
        }

        gRunLoopSource = IONotificationPortGetRunLoopSource (gNotifyPort);
        CFRunLoopAddSource (CFRunLoopGetCurrent(), gRunLoopSource, kCFRunLoopDefaultMode);

        // Each registration consumes one reference.
        CFRetain (matching);

        IOServiceAddMatchingNotification (gNotifyPort, kIOMatchedNotification, matching, USBPlugCallback, &mydeviceStruct, &gAddedIterator);
        IOServiceAddMatchingNotification (gNotifyPort, kIOTerminatedNotification, matching, USBRemoveCallback, &mydeviceStruct, &gRemovedIterator);

        // Draining both iterators arms the notifications and reports a device
        // that is already plugged in.
        USBRemoveCallback (&mydeviceStruct, gRemovedIterator);
        USBPlugCallback (&mydeviceStruct, gAddedIterator);
    }
} // namespace

//==============================================================================
void USBPlugCallback (void* refCon, io_iterator_t iterator)
{
    auto* context = static_cast<DeviceContext*> (refCon);

    while (auto service = IOIteratorNext (iterator))
    {
        const auto location = context != nullptr && IsDeviceOwnerListening() ? interfaceLocation (service, *context) : std::nullopt;
        IOObjectRelease (service);

        if (! location.has_value())
            continue;

        if (std::find (gPresentInterfaces.begin(), gPresentInterfaces.end(), *location) == gPresentInterfaces.end())
            gPresentInterfaces.push_back (*location);

        // The one in use arriving again (matched anew) is looked for afresh;
        // so is another one when the one chosen never showed its audio.
        const auto chosenIsIdle = gChosenInterface.has_value() && ! bothAudioObjectsKnown() && ! IsSearchingForAudioObjects();

        if (! gChosenInterface.has_value() || *gChosenInterface == *location || chosenIsIdle)
        {
            choose (*context, *location);
        }
        else if (gPreferredInterface == location)
        {
            cancelAudioObjectSearch();
            SendDeviceEvent (context, DeviceRemoved);
            gInAudioObjectID = 0;
            gOutAudioObjectID = 0;
            choose (*context, *location);
        }
        else
            say ("Another interface is plugged in at USB location " + juce::String (*location)
                 + "; staying with the one at " + juce::String (*gChosenInterface));
    }
}

void USBRemoveCallback (void* refCon, io_iterator_t iterator)
{
    auto* context = static_cast<DeviceContext*> (refCon);

    while (auto service = IOIteratorNext (iterator))
    {
        const auto location = context != nullptr && IsDeviceOwnerListening() ? interfaceLocation (service, *context) : std::nullopt;
        IOObjectRelease (service);

        if (! location.has_value())
            continue;

        gPresentInterfaces.erase (std::remove (gPresentInterfaces.begin(), gPresentInterfaces.end(), *location), gPresentInterfaces.end());

        // Another interface than the one in use going changes nothing here.
        if (gChosenInterface.has_value() && *gChosenInterface != *location)
            continue;

        // The device that the tries were looking for is gone.
        gChosenInterface.reset();
        cancelAudioObjectSearch();
        SendDeviceEvent (context, DeviceRemoved);
        gInAudioObjectID = 0;
        gOutAudioObjectID = 0;

        if (! gPresentInterfaces.empty() && IsDeviceOwnerListening())
            choose (*context, gPresentInterfaces.front());
    }
}

void MySleepCallBack (void* refCon, io_service_t, natural_t messageType, void* messageArgument)
{
    auto* context = static_cast<DeviceContext*> (refCon);
    const auto notificationId = reinterpret_cast<intptr_t> (messageArgument);

    DBG ("MySleepCallback: " + juce::String ((juce::uint64) messageType));

    // Sleep is never vetoed or delayed.
    switch (messageType)
    {
        case kIOMessageCanSystemSleep:
            IOAllowPowerChange (root_port, notificationId);
            break;

        case kIOMessageSystemWillSleep:
            SendDeviceEvent (context, SystemWillSleep);
            IOAllowPowerChange (root_port, notificationId);
            break;

        case kIOMessageSystemWillPowerOn:
            SendDeviceEvent (context, SystemWillPowerOn);
            break;

        case kIOMessageSystemHasPoweredOn:
            SendDeviceEvent (context, SystemHasPoweredOn);
            break;

        default:
            break;
    }
}

//==============================================================================
void RegisterDeviceNotifications()
{
    // A second registration replaces the first rather than doubling every event.
    endPowerNotifications();
    endUsbNotifications();

    AcceptDeviceOwner();
    registerPowerNotifications();
    registerUsbNotifications();
}

void UnregisterDeviceOwner()
{
    // First cut the owner off, which also frees a listener call that waits for
    // the message thread; only then wait for such a call to finish.
    ReleaseDeviceOwner();
    RemoveAudioPropertyListeners();
    endUsbNotifications();
    endPowerNotifications();
}

std::optional<UInt32> ChosenInterfaceLocation()
{
    return gChosenInterface;
}

bool IsSearchingForAudioObjects()
{
    return gAudioObjectSearch != nullptr && gAudioObjectSearch->isSearching();
}
