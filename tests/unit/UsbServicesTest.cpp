// USB matching notifications, registry properties and the device interface
// of the virtual hardware, with every injected failure on the way to an open,
// configured interface.

#include "PlatformTestSupport.h"

#include "platform/UsbServices.h"

#include <cstring>

using namespace vtr4;
using namespace vtr4::test;

namespace
{
    // Exercises USB matching and the device interface against the virtual hardware. A matching
    // test builds a MatchingWatch, whose registration yields an iterator; draining it takes the
    // queued services and arms the notification, and callbacks then arrive while the test pumps
    // the run loop. A device test takes a service handle from such an iterator, turns it into a
    // plug-in and then a device interface, and opens it before configuring it. The hardware counts
    // live handles, CF objects and interfaces, so several tests compare those counts to show that
    // references were given back.
    juce::String stringProperty (CFDictionaryRef properties, const char* key)
    {
        const auto k = CFStringCreateWithCString (nullptr, key, kCFStringEncodingASCII);
        // CFDictionaryGetValue lends the value without a new reference, so it must not be released
        // here and stays valid just as long as the dictionary.
        const auto value = static_cast<CFStringRef> (CFDictionaryGetValue (properties, k));
        CFRelease (k);
        char text[128] = {};
        return value != nullptr && CFStringGetCString (value, text, sizeof (text), kCFStringEncodingUTF8) ? juce::String (text) : juce::String();
    }

    // Gives -1 both for a missing key and for a value that does not convert to SInt32, so a
    // comparison with a real id fails in either case.
    int numberProperty (CFDictionaryRef properties, const char* key)
    {
        const auto k = CFStringCreateWithCString (nullptr, key, kCFStringEncodingASCII);
        const auto value = static_cast<CFNumberRef> (CFDictionaryGetValue (properties, k));
        CFRelease (k);
        SInt32 number = -1;
        return value != nullptr && CFNumberGetValue (value, kCFNumberSInt32Type, &number) ? number : -1;
    }

    /** "vendor/product" of a service, from its registry properties. */
    juce::String describe (io_service_t service)
    {
        // A "?" result means the properties could not be read, which differs from "/", the result
        // when they were read but hold neither name. On success the caller of IOKit owns the
        // dictionary, hence the release once the text is copied out.
        CFMutableDictionaryRef properties = nullptr;

        if (IORegistryEntryCreateCFProperties (service, &properties, kCFAllocatorDefault, 0) != KERN_SUCCESS)
            return "?";

        const auto text = stringProperty (properties, kUSBVendorString) + "/" + stringProperty (properties, kUSBProductString);
        CFRelease (properties);
        return text;
    }

    /** One matching notification on its own port, recording each call. */
    class MatchingWatch
    {
    public:
        // The default argument is evaluated anew for each construction, so watches never share a
        // dictionary. Registration consumes it, which is why the watch does not release it.
        // Passing addSource as false leaves the port off the run loop, so that a test can add it
        // later.
        MatchingWatch (const char* type, CFMutableDictionaryRef matching = IOServiceMatching (kIOUSBDeviceClassName), bool addSource = true)
        {
            port = IONotificationPortCreate (kIOMasterPortDefault);

            if (addSource)
                CFRunLoopAddSource (CFRunLoopGetCurrent(), IONotificationPortGetRunLoopSource (port), kCFRunLoopDefaultMode);

            // The watch's own address goes along as refCon and the callback casts it back, so a
            // watch must stay where it was built for as long as it is registered.
            status = IOServiceAddMatchingNotification (port, type, matching, &MatchingWatch::callback, this, &iterator);
        }

        // Gives back the iterator and then the port. A test that has already released one of them
        // must clear the field first, or the same handle would be given back twice.
        ~MatchingWatch()
        {
            IOObjectRelease (iterator);
            IONotificationPortDestroy (port);
        }

        /** Takes every service the iterator yields; this arms the notification. */
        juce::StringArray drain()
        {
            juce::StringArray services;

            // IOIteratorNext returns 0 once nothing is left, and that empty result is what arms
            // the notification. Stopping early would leave it quiet. Each service it yields
            // carries a reference that has to be released here.
            while (auto service = IOIteratorNext (iterator))
            {
                services.add (describe (service));
                IOObjectRelease (service);
            }

            return services;
        }

        // Static because IOKit takes a plain C function. It checks that the iterator handed over
        // is the one from registration and that the call comes on the message thread, which pumps
        // the run loop.
        static void callback (void* refCon, io_iterator_t it)
        {
            auto& self = *static_cast<MatchingWatch*> (refCon);
            EXPECT_EQ (it, self.iterator);
            EXPECT_TRUE (isMessageThread());
            ++self.calls;

            // Draining here arms the notification again; without it the first call would also be
            // the last. The services go to seen, whereas a test's own drain() returns them and
            // leaves seen alone.
            if (self.drainInCallback)
                self.seen.addArray (self.drain());
        }

        IONotificationPortRef port = nullptr;
        io_iterator_t iterator = 0;
        kern_return_t status = kIOReturnError;
        // Counts messages, not services: one message can carry several arrivals, so calls may be
        // lower than the size of seen.
        int calls = 0;
        bool drainInCallback = true;
        juce::StringArray seen;
    };

    const juce::String interfaceName = "Vantrel/Vantrel R4";
    const juce::String keyboardName = "Logi/USB Keyboard";

    /** A matching description narrowed to the interface's ids. */
    CFMutableDictionaryRef interfaceMatching()
    {
        // The caller owns the returned dictionary and is expected to hand it to a registration,
        // which takes that reference over.
        auto matching = IOServiceMatching (kIOUSBDeviceClassName);

        for (auto [key, value] : { std::pair<const char*, SInt32> { kUSBVendorID, 0x17C8 }, { kUSBProductID, 0x700F } })
        {
            const auto k = CFStringCreateWithCString (nullptr, key, kCFStringEncodingASCII);
            const auto v = CFNumberCreate (nullptr, kCFNumberSInt32Type, &value);
            // The dictionary retains the key and the number, so the references created in this
            // round are released right after.
            CFDictionarySetValue (matching, k, v);
            CFRelease (k);
            CFRelease (v);
        }

        return matching;
    }
} // namespace

//==============================================================================
class UsbMatchingTest : public PlatformTest
{
};

// The interface is already plugged in when the watch registers, so it comes out of the first drain
// without a call. That drain arms the notification, and the keyboard added next is reported
// through the callback.
TEST_F (UsbMatchingTest, TheIteratorHoldsPresentDevicesAndDrainingArmsIt)
{
    MatchingWatch watch (kIOMatchedNotification);
    ASSERT_EQ (watch.status, kIOReturnSuccess);
    EXPECT_EQ (watch.drain(), juce::StringArray { interfaceName });
    EXPECT_EQ (watch.calls, 0) << "the services present at registration come only through the iterator";

    hardware.addDevice (VirtualDeviceSpec::usbKeyboard());
    ASSERT_TRUE (pumpUntil ([&]
                            { return watch.calls == 1; }));
    EXPECT_EQ (watch.seen, juce::StringArray { keyboardName });
}

// Shows both halves of the arming rule. With no drain after registration, the keyboard's arrival
// raises no call but still joins the iterator behind the interface. The drain then returns both
// and arms the watch, so plugging the keyboard in again produces one call.
TEST_F (UsbMatchingTest, AnUndrainedNotificationStaysQuietButQueuesArrivals)
{
    MatchingWatch watch (kIOMatchedNotification);
    const auto keyboard = hardware.addDevice (VirtualDeviceSpec::usbKeyboard());
    // Nothing can be awaited when the expected result is silence, so the loop runs for a fixed
    // time that would let a wrong call come in.
    pumpFor (100);
    EXPECT_EQ (watch.calls, 0);

    EXPECT_EQ (watch.drain(), (juce::StringArray { interfaceName, keyboardName }));

    ASSERT_TRUE (hardware.unplug (keyboard));
    ASSERT_TRUE (hardware.plug (keyboard));
    ASSERT_TRUE (pumpUntil ([&]
                            { return watch.calls == 1; }));
    EXPECT_EQ (watch.seen, juce::StringArray { keyboardName });
}

// Two devices are added before the loop is pumped, and no drain falls between them. One message
// therefore stands for both: calls ends at 1 while seen holds two entries.
TEST_F (UsbMatchingTest, OneMessageCarriesEveryArrivalSinceTheLastDrain)
{
    MatchingWatch watch (kIOMatchedNotification, interfaceMatching());
    watch.drain();
    hardware.addDevice (VirtualDeviceSpec::vantrelR4());
    hardware.addDevice (VirtualDeviceSpec::vantrelR4());

    ASSERT_TRUE (pumpUntil ([&]
                            { return watch.calls >= 1; }));
    // The wait above ends at the first call, so the loop runs a little longer to give a wrong
    // second message time to show up.
    pumpFor (50);
    EXPECT_EQ (watch.calls, 1);
    EXPECT_EQ (watch.seen, (juce::StringArray { interfaceName, interfaceName }));
}

// The two notification types differ when a device is matched again without leaving. The rematch
// raises matched.calls to 1 and leaves first.calls at 0. Unplugging and plugging then creates a
// new service, which both report, giving 1 for first and 2 for matched.
TEST_F (UsbMatchingTest, FirstMatchReportsAServiceOnceAndMatchedEveryTime)
{
    MatchingWatch first (kIOFirstMatchNotification);
    MatchingWatch matched (kIOMatchedNotification);
    EXPECT_EQ (first.drain(), juce::StringArray { interfaceName });
    EXPECT_EQ (matched.drain(), juce::StringArray { interfaceName });

    ASSERT_TRUE (hardware.rematchUsbDevice (interfaceId));
    ASSERT_TRUE (pumpUntil ([&]
                            { return matched.calls == 1; }));
    pumpFor (50);
    EXPECT_EQ (first.calls, 0);

    ASSERT_TRUE (hardware.unplug (interfaceId));
    ASSERT_TRUE (hardware.plug (interfaceId));
    ASSERT_TRUE (pumpUntil ([&]
                            { return first.calls == 1 && matched.calls == 2; }));
    EXPECT_EQ (first.seen, juce::StringArray { interfaceName }) << "a re-plugged device is a new service";
}

TEST_F (UsbMatchingTest, TerminateReportsTheRemovedServiceWithItsProperties)
{
    MatchingWatch removed (kIOTerminatedNotification);
    // This drain returns nothing, yet it is still needed: it arms the notification for the
    // removals that follow.
    EXPECT_TRUE (removed.drain().isEmpty()) << "nothing has gone yet";

    const auto keyboard = hardware.addDevice (VirtualDeviceSpec::usbKeyboard());
    ASSERT_TRUE (hardware.unplug (interfaceId));
    ASSERT_TRUE (hardware.unplug (keyboard));
    // Waits on the number of services rather than of calls, because the two removals may share a
    // message or come in separate ones.
    ASSERT_TRUE (pumpUntil ([&]
                            { return removed.seen.size() == 2; }));
    EXPECT_EQ (removed.seen, (juce::StringArray { interfaceName, keyboardName }));
}

// Matching compares the vendor and product ids alone. The keyboard and the second device differ in
// them and raise no call, while a device with the same ids but differently cased names does. Code
// that cares about the names has to compare them itself.
TEST_F (UsbMatchingTest, ANarrowedDescriptionIgnoresOtherDevices)
{
    MatchingWatch watch (kIOMatchedNotification, interfaceMatching());
    EXPECT_EQ (watch.drain(), juce::StringArray { interfaceName });

    hardware.addDevice (VirtualDeviceSpec::usbKeyboard());
    hardware.addDevice (VirtualDeviceSpec::productIdZeroDevice());
    pumpFor (100);
    EXPECT_EQ (watch.calls, 0);

    const auto otherNames = hardware.addDevice (VirtualDeviceSpec::otherNamesDevice());
    ASSERT_TRUE (pumpUntil ([&]
                            { return watch.calls == 1; }));
    EXPECT_EQ (watch.seen, juce::StringArray { "VANTREL/vantrel r4" }) << "ids match; the names are the caller's business";
    juce::ignoreUnused (otherNames);
}

TEST_F (UsbMatchingTest, RegistryPropertiesCarryTheIdentity)
{
    MatchingWatch watch (kIOMatchedNotification);
    // Takes the service straight from the iterator instead of through drain(), which would release
    // it; the test needs to hold it beyond the unplugging.
    const auto service = IOIteratorNext (watch.iterator);
    ASSERT_NE (service, 0u);

    CFMutableDictionaryRef properties = nullptr;
    ASSERT_EQ (IORegistryEntryCreateCFProperties (service, &properties, kCFAllocatorDefault, 0), KERN_SUCCESS);
    EXPECT_EQ (stringProperty (properties, kUSBVendorString), "Vantrel");
    EXPECT_EQ (stringProperty (properties, kUSBProductString), "Vantrel R4");
    EXPECT_EQ (numberProperty (properties, kUSBVendorID), 0x17C8);
    EXPECT_EQ (numberProperty (properties, kUSBProductID), 0x700F);
    // A count of 1 shows that the caller holds the sole reference, so the single release below is
    // enough to free the dictionary.
    EXPECT_EQ (CFGetRetainCount (properties), 1);
    CFRelease (properties);

    ASSERT_TRUE (hardware.unplug (interfaceId));
    EXPECT_EQ (describe (service), interfaceName) << "still readable while held after removal";

    EXPECT_EQ (IOObjectRelease (service), KERN_SUCCESS);
    // The first release gave up the last reference, so the handle no longer names anything. Both a
    // second release and a property read are refused with an error code.
    EXPECT_EQ (IOObjectRelease (service), KERN_INVALID_NAME);
    EXPECT_EQ (IORegistryEntryCreateCFProperties (service, &properties, kCFAllocatorDefault, 0), kIOReturnBadArgument);
}

TEST_F (UsbMatchingTest, NothingIsDeliveredBeforeThePortIsOnTheRunLoop)
{
    MatchingWatch watch (kIOMatchedNotification, IOServiceMatching (kIOUSBDeviceClassName), false);
    // Drained so that the notification is armed; otherwise the silence checked below could come
    // from the missing drain instead of the missing run loop source.
    watch.drain();
    hardware.addDevice (VirtualDeviceSpec::usbKeyboard());
    pumpFor (100);
    EXPECT_EQ (watch.calls, 0);

    // The arrival has been waiting on the port. Adding the source is enough to deliver it, with no
    // further device event.
    CFRunLoopAddSource (CFRunLoopGetCurrent(), IONotificationPortGetRunLoopSource (watch.port), kCFRunLoopDefaultMode);
    ASSERT_TRUE (pumpUntil ([&]
                            { return watch.calls == 1; }));
}

// Two armed watches each lose one half of their registration, the first its iterator and the
// second its port. The keyboard then added must reach neither. They live on the heap so that both
// can be destroyed before the handle count is compared.
TEST_F (UsbMatchingTest, ReleasingTheIteratorOrDestroyingThePortEndsTheNotification)
{
    const auto before = hardware.getLiveIoObjectCount();
    auto* released = new MatchingWatch (kIOMatchedNotification);
    auto* destroyed = new MatchingWatch (kIOMatchedNotification);
    released->drain();
    destroyed->drain();

    IOObjectRelease (released->iterator);
    // Cleared so that the destructor does not release this handle a second time; the port of the
    // other watch is set to null for the same reason.
    released->iterator = 0;
    IONotificationPortDestroy (destroyed->port);
    destroyed->port = nullptr;

    hardware.addDevice (VirtualDeviceSpec::usbKeyboard());
    pumpFor (100);
    EXPECT_EQ (released->calls, 0);
    EXPECT_EQ (destroyed->calls, 0);
    // With its port gone, the iterator yields nothing, although the interface was already drained
    // and a keyboard has since arrived.
    EXPECT_EQ (IOIteratorNext (destroyed->iterator), 0u);

    delete released;
    delete destroyed;
    EXPECT_EQ (hardware.getLiveIoObjectCount(), before) << "every handle given back";
}

TEST_F (UsbMatchingTest, RegistrationRefusesBadArgumentsAndAlwaysConsumesTheDescription)
{
    // Counted before any dictionary is made. The refused registrations below are handed fresh ones
    // that this test never releases, so the final comparison holds only if a failed call consumes
    // its dictionary too.
    const auto before = hardware.getLiveCFObjectCount();
    auto port = IONotificationPortCreate (kIOMasterPortDefault);
    io_iterator_t iterator = 0;

    EXPECT_EQ (IOServiceAddMatchingNotification (port, "IOServiceSometimes", IOServiceMatching (kIOUSBDeviceClassName), &MatchingWatch::callback, nullptr, &iterator),
               kIOReturnBadArgument);
    EXPECT_EQ (IOServiceAddMatchingNotification (nullptr, kIOMatchedNotification, IOServiceMatching (kIOUSBDeviceClassName), &MatchingWatch::callback, nullptr, &iterator),
               kIOReturnBadArgument);

    // Limits the injected fault to one call, so the registrations further down succeed.
    ASSERT_TRUE (hardware.failCall ("IOServiceAddMatchingNotification", kIOReturnNoResources, 1));
    EXPECT_EQ (IOServiceAddMatchingNotification (port, kIOMatchedNotification, IOServiceMatching (kIOUSBDeviceClassName), &MatchingWatch::callback, nullptr, &iterator),
               kIOReturnNoResources);
    // The same variable was passed to the three refused calls, so reading 0 here shows that none
    // of them left a handle in it.
    EXPECT_EQ (iterator, 0u);

    // Retained once more and registered twice: both references consumed.
    auto matching = IOServiceMatching (kIOUSBDeviceClassName);
    // IOServiceMatching gives one reference and this adds a second. Each of the two registrations
    // takes one, which brings the count back to where it began. The null refCon relies on the
    // callback not running: this port is not put on a run loop, and the callback would dereference
    // it.
    CFRetain (matching);
    io_iterator_t added = 0, removed = 0;
    ASSERT_EQ (IOServiceAddMatchingNotification (port, kIOMatchedNotification, matching, &MatchingWatch::callback, nullptr, &added), 0);
    ASSERT_EQ (IOServiceAddMatchingNotification (port, kIOTerminatedNotification, matching, &MatchingWatch::callback, nullptr, &removed), 0);
    IOObjectRelease (added);
    IOObjectRelease (removed);
    IONotificationPortDestroy (port);
    EXPECT_EQ (hardware.getLiveCFObjectCount(), before);
}

//==============================================================================
// The device interface, step by step, as the control channel opens it.
class UsbDeviceInterfaceTest : public PlatformTest
{
protected:
    // The base fixture has to come first because it prepares the hardware that the watch registers
    // with. The service taken from the iterator is a reference the fixture owns until TearDown.
    void SetUp() override
    {
        PlatformTest::SetUp();
        watch = std::make_unique<MatchingWatch> (kIOFirstMatchNotification, interfaceMatching());
        service = IOIteratorNext (watch->iterator);
        ASSERT_NE (service, 0u);
    }

    // Releases in the reverse order of acquiring: the device interface, the service, then the
    // watch. The interface count is checked after that and before the base fixture goes, so a test
    // that leaks an interface fails here.
    void TearDown() override
    {
        if (device != nullptr)
            (*device)->Release (device);

        IOObjectRelease (service);
        watch.reset();
        EXPECT_EQ (hardware.getLiveUsbInterfaceCount(), 0);
        PlatformTest::TearDown();
    }

    /** Runs the steps up to a configured, open interface; the name of the
        first step that fails and its status, or "" and 0. */
    /** The plug-in, then the device interface from it; the plug-in is released. */
    SInt32 createInterface()
    {
        // The plug-in is a mere stepping stone. QueryInterface hands out the device interface with
        // a reference of its own, so device stays usable after the plug-in is released. The
        // interface is left in the fixture's device field, which must be null beforehand or the
        // earlier reference is lost.
        IOCFPlugInInterface** plugIn = nullptr;
        SInt32 score = 0;
        const auto status = IOCreatePlugInInterfaceForService (service, kIOUSBDeviceUserClientTypeID, kIOCFPlugInInterfaceID, &plugIn, &score);

        if (status != 0 || plugIn == nullptr)
        {
            // Two different steps can fail in here and the returned status alone does not tell
            // them apart, so the name is recorded for openAndConfigure.
            failedStep = "IOCreatePlugInInterfaceForService";
            return status;
        }

        const auto result = (*plugIn)->QueryInterface (plugIn, CFUUIDGetUUIDBytes (kIOUSBDeviceInterfaceID), reinterpret_cast<LPVOID*> (&device));
        (*plugIn)->Release (plugIn);

        if (result != S_OK || device == nullptr)
            failedStep = "QueryInterface";

        return result;
    }

    // Returns at the first nonzero status, so later steps do not run. From GetDeviceVendor on,
    // device stays set after a failure and the caller or TearDown must release it. The identity is
    // read before USBDeviceOpen, which needs no open device, while SetConfiguration comes after
    // because it is refused without one.
    std::pair<juce::String, SInt32> openAndConfigure()
    {
        // Cleared because one test runs these steps repeatedly on the same fixture; a name left
        // from an earlier round would look like a new failure.
        failedStep = {};
        auto status = createInterface();

        if (failedStep.isNotEmpty())
            return { failedStep, status };

        UInt16 vendor = 0, product = 0, release = 0;

        if ((status = (*device)->GetDeviceVendor (device, &vendor)) != 0)
            return { "GetDeviceVendor", status };

        if ((status = (*device)->GetDeviceProduct (device, &product)) != 0)
            return { "GetDeviceProduct", status };

        if ((status = (*device)->GetDeviceReleaseNumber (device, &release)) != 0)
            return { "GetDeviceReleaseNumber", status };

        // These are EXPECT checks because an ASSERT returns without a value and so cannot be used
        // in a function that returns one.
        EXPECT_EQ (vendor, 0x17C8);
        EXPECT_EQ (product, 0x700F);
        EXPECT_EQ (release, 0x0102);

        if ((status = (*device)->USBDeviceOpen (device)) != 0)
            return { "USBDeviceOpen", status };

        UInt8 configurations = 0;

        if ((status = (*device)->GetNumberOfConfigurations (device, &configurations)) != 0)
            return { "GetNumberOfConfigurations", status };

        EXPECT_EQ (configurations, 1);
        IOUSBConfigurationDescriptorPtr descriptor = nullptr;

        // The descriptor is asked for by index, starting at 0, while SetConfiguration wants the
        // value stored inside it. Here index 0 holds value 1, so passing the index on would select
        // the wrong thing.
        if ((status = (*device)->GetConfigurationDescriptorPtr (device, 0, &descriptor)) != 0)
            return { "GetConfigurationDescriptorPtr", status };

        EXPECT_EQ (descriptor->bConfigurationValue, 1);

        if ((status = (*device)->SetConfiguration (device, descriptor->bConfigurationValue)) != 0)
            return { "SetConfiguration", status };

        return { {}, 0 };
    }

    // Sends one byte as a class request to the interface. The first field works out as 0x21:
    // direction out gives 0, the class type sets 0x20 and the interface recipient adds 0x01. The
    // request points at the parameter itself, which works because DeviceRequest finishes before
    // this function returns.
    IOReturn sendByte (UInt8 byte)
    {
        IOUSBDevRequest request {};
        request.bmRequestType = USBmakebmRequestType (kUSBOut, kUSBClass, kUSBInterface);
        request.bRequest = 0x01;
        request.wValue = 0x2000;
        request.wIndex = 0x0300;
        request.wLength = 1;
        request.pData = &byte;
        return (*device)->DeviceRequest (device, &request);
    }

    std::unique_ptr<MatchingWatch> watch;
    // Written by createInterface alone; empty means that neither of its two steps failed.
    juce::String failedStep;
    io_service_t service = 0;
    // An owned reference or null. A test that releases it must set it to null, since TearDown
    // releases whatever is still here.
    IOUSBDeviceInterface** device = nullptr;
};

TEST_F (UsbDeviceInterfaceTest, TheStepsOpenAndConfigureTheInterface)
{
    const auto [step, status] = openAndConfigure();
    ASSERT_EQ (step, juce::String()) << "status " << std::hex << status;
    EXPECT_TRUE (hardware.isUsbOpen (interfaceId));

    UInt8 configuration = 0;
    EXPECT_EQ ((*device)->GetConfiguration (device, &configuration), 0);
    EXPECT_EQ (configuration, 1);

    EXPECT_EQ ((*device)->USBDeviceClose (device), 0);
    EXPECT_FALSE (hardware.isUsbOpen (interfaceId));
    // Closing twice is an error, not a silent success: the first close returned 0 and the second
    // reports that nothing is open.
    EXPECT_EQ ((*device)->USBDeviceClose (device), kIOReturnNotOpen);
}

// Walks through the steps in the order openAndConfigure takes them and breaks one per round. The
// returned name must be the broken call, which also shows that the steps before it passed. The
// status must be the injected value, unchanged.
TEST_F (UsbDeviceInterfaceTest, EachInjectedFailureStopsItsStepWithItsStatus)
{
    const char* calls[] = { "IOCreatePlugInInterfaceForService", "QueryInterface", "GetDeviceVendor", "GetDeviceProduct", "GetDeviceReleaseNumber", "USBDeviceOpen", "GetNumberOfConfigurations", "GetConfigurationDescriptorPtr", "SetConfiguration" };
    // The literal exceeds the positive range of SInt32, so the cast makes it negative, in the form
    // the calls return.
    constexpr SInt32 injected = (SInt32) 0xE0001234u;

    for (auto* call : calls)
    {
        SCOPED_TRACE (call);
        // The last argument limits the fault to one call, so it is used up within the round and
        // cannot spill into the next.
        ASSERT_TRUE (hardware.failCall (call, injected, 1));
        const auto [step, status] = openAndConfigure();
        EXPECT_EQ (step, call);
        EXPECT_EQ (status, injected);

        // In the first two rounds no interface need exist. In later ones it does, and from
        // GetNumberOfConfigurations on it is also open, so dropping the last reference has to
        // close it.
        if (device != nullptr)
        {
            (*device)->Release (device);
            device = nullptr;
        }

        EXPECT_FALSE (hardware.isUsbOpen (interfaceId)) << "the last release closes";
    }

    const auto [step, status] = openAndConfigure();
    EXPECT_EQ (step, juce::String()) << "each fault was for one call";
}

TEST_F (UsbDeviceInterfaceTest, LoopbackRequestsReachTheFirmwareInOrder)
{
    ASSERT_EQ (openAndConfigure().first, juce::String());
    // This stalled byte still counts as a request the device received, so it takes index 0 in the
    // list checked below.
    EXPECT_EQ (sendByte (3), kIOUSBPipeStalled) << "no command without its preamble";
    EXPECT_EQ (hardware.getLoopbackMode (interfaceId), std::nullopt);

    // The cast keeps the list to one element type, without which the loop could not deduce it.
    for (auto byte : { VirtualHardware::loopbackPreamble[0], VirtualHardware::loopbackPreamble[1], (UInt8) 3 })
        EXPECT_EQ (sendByte (byte), kIOReturnSuccess);

    EXPECT_EQ (hardware.getLoopbackMode (interfaceId), 1);

    const auto requests = hardware.getUsbRequests (interfaceId);
    // Four requests: the stalled 3 at index 0, the preamble at 1 and 2, and the accepted 3 at
    // index 3.
    ASSERT_EQ (requests.size(), 4u);
    EXPECT_EQ (requests[1].bmRequestType, 0x21);
    EXPECT_EQ (requests[1].bRequest, 0x01);
    EXPECT_EQ (requests[1].wValue, 0x2000);
    EXPECT_EQ (requests[1].wIndex, 0x0300);
    EXPECT_EQ (requests[3].data, std::vector<UInt8> { 3 });

    ASSERT_TRUE (hardware.failCall ("DeviceRequest", kIOReturnNotResponding, 1));
    EXPECT_EQ (sendByte (VirtualHardware::loopbackPreamble[0]), kIOReturnNotResponding);
    EXPECT_EQ (hardware.getUsbRequests (interfaceId).size(), 4u) << "a failed transfer never reached the device";

    IOUSBDevRequest noData {};
    // Announces one byte while the data pointer is null, which is refused as a bad argument.
    noData.wLength = 1;
    EXPECT_EQ ((*device)->DeviceRequest (device, &noData), kIOReturnBadArgument);
}

TEST_F (UsbDeviceInterfaceTest, OneOpenerAtATimeAndNothingWithoutOpening)
{
    ASSERT_EQ (openAndConfigure().first, juce::String());
    // Moves the open interface out of the fixture so that the next openAndConfigure can store a
    // second one in device. The test must now release first itself.
    auto* first = device;
    device = nullptr;

    io_service_t again = 0;
    {
        MatchingWatch other (kIOMatchedNotification, interfaceMatching());
        // A second handle to the same interface, taken from a separate iterator. It carries its
        // own reference and so outlives the watch in this block.
        again = IOIteratorNext (other.iterator);
    }
    // createInterface reads the service field, so the new handle goes there. The original lands in
    // again and is released at the end, while TearDown releases the new one.
    std::swap (service, again);
    EXPECT_EQ (openAndConfigure(), (std::pair<juce::String, SInt32> { "USBDeviceOpen", kIOReturnExclusiveAccess }));
    // The refused open left the second interface in device, unopened. Sending and configuring
    // through it fail for lack of an open, not because the first opener exists.
    EXPECT_EQ (sendByte (VirtualHardware::loopbackPreamble[0]), kIOReturnNotOpen);
    EXPECT_EQ ((*device)->SetConfiguration (device, 1), kIOReturnNotOpen);

    // Closing is enough to free the device: the second open succeeds while first still holds its
    // reference.
    EXPECT_EQ ((*first)->USBDeviceClose (first), 0);
    EXPECT_EQ ((*device)->USBDeviceOpen (device), 0);
    (*first)->Release (first);
    IOObjectRelease (again);
}

TEST_F (UsbDeviceInterfaceTest, AnUnpluggedDeviceAnswersNoDeviceUntilReleased)
{
    ASSERT_EQ (openAndConfigure().first, juce::String());
    ASSERT_TRUE (hardware.unplug (interfaceId));

    UInt16 vendor = 0;
    // The handles are still held, yet calls through them report the missing device, including a
    // close of the interface that was open.
    EXPECT_EQ (sendByte (VirtualHardware::loopbackPreamble[0]), kIOReturnNoDevice);
    EXPECT_EQ ((*device)->GetDeviceVendor (device, &vendor), kIOReturnNoDevice);
    EXPECT_EQ ((*device)->USBDeviceClose (device), kIOReturnNoDevice);

    IOCFPlugInInterface** plugIn = nullptr;
    SInt32 score = 0;
    EXPECT_EQ (IOCreatePlugInInterfaceForService (service, kIOUSBDeviceUserClientTypeID, kIOCFPlugInInterfaceID, &plugIn, &score),
               kIOReturnNoDevice);
    EXPECT_EQ (plugIn, nullptr);

    // Plugged in again while the old interface is still unreleased; its earlier open state must
    // not carry over to the new arrival.
    ASSERT_TRUE (hardware.plug (interfaceId));
    EXPECT_FALSE (hardware.isUsbOpen (interfaceId)) << "the new arrival starts closed";
}

TEST_F (UsbDeviceInterfaceTest, OtherDevicesRefuseTheLoopbackRequests)
{
    const auto keyboard = hardware.addDevice (VirtualDeviceSpec::usbKeyboard());
    MatchingWatch all (kIOMatchedNotification);
    io_service_t keyboardService = 0;

    while (auto s = IOIteratorNext (all.iterator))
    {
        // Keeps the first service with the keyboard's name together with its reference and gives
        // back the others, so exactly one handle is left to account for.
        if (keyboardService == 0 && describe (s) == keyboardName)
            keyboardService = s;
        else
            IOObjectRelease (s);
    }

    ASSERT_NE (keyboardService, 0u);
    // After the swap the fixture holds the keyboard, so createInterface opens it and TearDown
    // releases it. The interface's handle has moved to the local variable and is released at once.
    std::swap (service, keyboardService);
    IOObjectRelease (keyboardService);

    ASSERT_EQ (createInterface(), S_OK);
    ASSERT_EQ ((*device)->USBDeviceOpen (device), 0);
    EXPECT_EQ (sendByte (VirtualHardware::loopbackPreamble[0]), kIOUSBPipeStalled);
    // The keyboard stalls the byte but has still received it, so its list has one entry, while the
    // real interface saw none.
    EXPECT_EQ (hardware.getUsbRequests (keyboard).size(), 1u);
    EXPECT_TRUE (hardware.getUsbRequests (interfaceId).empty());
}
