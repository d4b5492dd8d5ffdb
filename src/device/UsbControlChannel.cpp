// The USB control channel: keeps the interface's default control pipe open
// while it is plugged in and sends the loopback mode over it, since the stock
// audio driver does not expose the loopback routing. Where the driver does
// (its audio device answers kAudioDevicePropertyLoopbackRouting), the mode
// goes to the driver instead: the card stays up and other programs see it.

#include "device/DeviceCallbacks.h"
#include "device/Diagnostics.h"
#include "platform/UserNotice.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

IOUSBDeviceInterface** gUSBdevice = nullptr;

namespace
{
    // Of two matching devices the one opened last is used; the ones it
    // replaced stay open, unused, until the channel closes.
    std::vector<IOUSBDeviceInterface**> gReplacedDevices;

    // The channel is closed because a send failed, not because the interface
    // went: it stays closed until the interface arrives again.
    bool gChannelClosedBySend = false;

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

    // The three requests of one mode; stops at the first that fails and
    // returns its status, or earlier when cancelled. Touches no global, so it
    // can run on the send thread.
    IOReturn sendRequests (IOUSBDeviceInterface** device, unsigned int mode, const std::atomic<bool>* cancelled = nullptr)
    {
        const UInt8 bytes[] = { commandPreamble[0], commandPreamble[1], (UInt8) (mode + 2) };

        for (auto byte : bytes)
        {
            if (cancelled != nullptr && cancelled->load())
                return kIOReturnAborted;

            UInt8 data = byte;
            IOUSBDevRequest request { loopbackRequestType, loopbackRequest, loopbackValue, loopbackIndex, 1, &data, 0 };
            const auto status = (*device)->DeviceRequest (device, &request);

            if (status != kIOReturnSuccess)
            {
                vtr4::diagnosticPrintf ("WriteToDevice reset returned err 0x%x\n", (unsigned int) status);
                return status;
            }
        }

        return kIOReturnSuccess;
    }

    constexpr AudioObjectPropertyAddress loopbackRoutingAddress { kAudioDevicePropertyLoopbackRouting,
                                                                  kAudioObjectPropertyScopeGlobal,
                                                                  kAudioObjectPropertyElementMain };

    // The interface's audio device when its driver has the routing control.
    AudioObjectID routingObject()
    {
        for (const auto object : { gOutAudioObjectID.load(), gInAudioObjectID.load() })
        {
            UInt32 size = 0;

            if (object != 0 && AudioObjectGetPropertyDataSize (object, &loopbackRoutingAddress, 0, nullptr, &size) == kAudioHardwareNoError)
                return object;
        }

        return 0;
    }

    // Said once, and again whenever the path changes (a driver loaded or
    // unloaded while the panel runs).
    void sayRoutingPath (bool throughDriver)
    {
        static std::atomic<int> said { -1 };

        if (said.exchange (throughDriver ? 1 : 0) != (throughDriver ? 1 : 0))
            vtr4::diagnosticLine (throughDriver ? "Loopback routing through the card's control"
                                                : "Loopback routing through the USB control pipe");
    }

    // A refusal comes back as the status of the driver's request; anything
    // else the platform says means the control is not there to write.
    IOReturn writeRouting (AudioObjectID object, unsigned int mode)
    {
        const UInt32 value = mode;
        const auto status = AudioObjectSetPropertyData (object, &loopbackRoutingAddress, 0, nullptr, sizeof (value), &value);

        if (status == kAudioHardwareNoError)
            return kIOReturnSuccess;

        if ((((UInt32) status) & 0xFF000000u) == 0xE0000000u)
            return (IOReturn) status;

        return status == kAudioHardwareBadObjectError || status == kAudioHardwareUnknownPropertyError ? kIOReturnNoDevice
                                                                                                      : kIOReturnIOError;
    }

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

    std::optional<UInt32> locationOf (IOUSBDeviceInterface** device)
    {
        UInt32 location = 0;

        if ((*device)->GetLocationID (device, &location) != kIOReturnSuccess)
            return std::nullopt;

        return location;
    }

    // The interface whose audio the panel drives, when it knows one, is the
    // one that gets the loopback: made the channel's device if another one was
    // opened after it. Without it, the one opened last.
    bool drivesChosenInterface()
    {
        const auto chosen = ChosenInterfaceLocation();
        return chosen.has_value() && *chosen != 0;
    }

    IOUSBDeviceInterface** channelDevice()
    {
        if (! drivesChosenInterface())
            return gUSBdevice;

        const auto chosen = ChosenInterfaceLocation();

        if (gUSBdevice != nullptr && locationOf (gUSBdevice) == chosen)
            return gUSBdevice;

        for (auto it = gReplacedDevices.begin(); it != gReplacedDevices.end(); ++it)
        {
            if (locationOf (*it) == chosen)
            {
                auto* device = *it;
                gReplacedDevices.erase (it);

                if (gUSBdevice != nullptr)
                    gReplacedDevices.push_back (gUSBdevice);

                gUSBdevice = device;
                return gUSBdevice;
            }
        }

        return nullptr;
    }

    // The registry's locations of the services a removal reports; nothing
    // for a service whose location cannot be read.
    std::vector<std::optional<UInt32>> drainRemoved (io_iterator_t iterator)
    {
        std::vector<std::optional<UInt32>> removed;

        while (auto service = IOIteratorNext (iterator))
        {
            std::optional<UInt32> location;
            CFMutableDictionaryRef properties = nullptr;

            if (IORegistryEntryCreateCFProperties (service, &properties, kCFAllocatorDefault, 0) == KERN_SUCCESS && properties != nullptr)
            {
                auto number = static_cast<CFNumberRef> (CFDictionaryGetValue (properties, CFSTR ("locationID")));
                SInt32 value = 0;

                if (number != nullptr && CFGetTypeID (number) == CFNumberGetTypeID() && CFNumberGetValue (number, kCFNumberSInt32Type, &value))
                    location = (UInt32) value;

                CFRelease (properties);
            }

            removed.push_back (location);
            const auto status = IOObjectRelease (service);

            if (status != KERN_SUCCESS)
                vtr4::diagnosticPrintf ("Couldn’t release raw device object: %08x\n", (unsigned int) status);
        }

        return removed;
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
        gChannelClosedBySend = false;
    }
} // namespace

namespace
{
    // A failed send closes the channel until the interface arrives again,
    // unless the device it was sent to is no longer the open one.
    void closeAfterFailedSend (IOUSBDeviceInterface** device, IOReturn status)
    {
        if (device != gUSBdevice || gUSBdevice == nullptr)
            return;

        closeAndRelease (gUSBdevice);
        vtr4::diagnosticPrintf ("Unable to send to device: %08x\n", (unsigned int) status);
        gUSBdevice = nullptr;
        gChannelClosedBySend = true;

        // Other interfaces stay open while the panel may switch to one of them.
        if (! drivesChosenInterface())
            releaseReplacedDevices();
    }

    // One send at a time on a thread of its own, so that the message thread
    // never waits for the device (a request may take up to a second to time
    // out). The thread holds its own reference to the device interface; the
    // result comes back on the message thread.
    struct LoopbackSend
    {
        IOUSBDeviceInterface** device = nullptr; // none when written to the driver's control
        AudioObjectID routing = 0;
        unsigned int mode = 0;
        std::atomic<bool> cancelled { false };
        IOReturn status = kIOReturnSuccess; // the thread's, read after the join
        LoopbackSendDone done;
        bool delivered = false; // message thread only
        std::thread thread;

        ~LoopbackSend()
        {
            // Only when the result could not reach the message thread: the
            // last reference then goes on the send thread itself.
            if (thread.joinable())
            {
                if (thread.get_id() == std::this_thread::get_id())
                    thread.detach();
                else
                    thread.join();
            }
        }
    };

    std::shared_ptr<LoopbackSend> gLoopbackSend; // the send in flight, if any

    void deliver (const std::shared_ptr<LoopbackSend>& send)
    {
        if (send->delivered)
            return;

        send->delivered = true;

        if (send->thread.joinable())
            send->thread.join();

        if (gLoopbackSend == send)
            gLoopbackSend = nullptr;

        if (send->status != kIOReturnSuccess && ! send->cancelled)
        {
            // The driver's control stays: the next click tries again.
            if (send->device != nullptr)
                closeAfterFailedSend (send->device, send->status);

            // The user clicked and waits for the routing: say it did not change.
            if (const auto text = describeLoopbackFailure (send->status, send->device != nullptr); text.isNotEmpty())
                vtr4::tellUser ("Loopback", text);
        }

        if (send->device != nullptr)
            (*send->device)->Release (send->device);

        if (! send->cancelled && send->done)
            send->done (send->mode, send->status);
    }

    // Waits for a send in flight, which stops after its current request; its
    // result is not delivered. Message thread only.
    void cancelLoopbackSend()
    {
        if (auto send = gLoopbackSend)
        {
            send->cancelled = true;
            deliver (send);
        }
    }
} // namespace

//==============================================================================
void RawDeviceRemoved (void*, io_iterator_t iterator)
{
    vtr4::diagnosticPuts ("Raw Device Removed called....");

    const auto removed = drainRemoved (iterator);

    // Only the interfaces that went are let go, when the platform tells which
    // they are: another one plugged in keeps its channel. Released rather than
    // only forgotten: a stale open interface would hold the device and leak
    // with every unplug.
    const auto went = [&removed] (IOUSBDeviceInterface** device)
    {
        if (std::find (removed.begin(), removed.end(), std::nullopt) != removed.end())
            return true;

        const auto location = locationOf (device);
        return ! location.has_value() || std::find (removed.begin(), removed.end(), location) != removed.end();
    };

    if (removed.empty())
        return;

    for (auto it = gReplacedDevices.begin(); it != gReplacedDevices.end();)
    {
        if (went (*it))
        {
            closeAndRelease (*it);
            it = gReplacedDevices.erase (it);
        }
        else
        {
            ++it;
        }
    }

    if (gUSBdevice != nullptr && went (gUSBdevice))
    {
        closeAndRelease (gUSBdevice);
        gUSBdevice = nullptr;

        // Another interface still open takes over the channel.
        if (! gReplacedDevices.empty())
        {
            gUSBdevice = gReplacedDevices.back();
            gReplacedDevices.pop_back();
        }
    }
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
    cancelLoopbackSend();

    if (gUSBdevice != nullptr)
    {
        closeAndRelease (gUSBdevice);
        gUSBdevice = nullptr;
    }

    releaseReplacedDevices();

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
    if (const auto object = routingObject(); object != 0)
    {
        sayRoutingPath (true);
        return writeRouting (object, mode);
    }

    auto* device = channelDevice();

    if (device == nullptr)
        return kIOReturnNoDevice;

    const auto status = sendRequests (device, mode);

    if (status != kIOReturnSuccess)
        closeAfterFailedSend (device, status);

    return status;
}

bool ubs_hw_sendLoopbackModeAsync (unsigned int mode, LoopbackSendDone done)
{
    if (gLoopbackSend != nullptr)
        return false;

    if (const auto object = routingObject(); object != 0)
    {
        sayRoutingPath (true);
        auto send = std::make_shared<LoopbackSend>();
        send->routing = object;
        send->mode = mode;
        send->done = std::move (done);
        gLoopbackSend = send;

        // The driver sends it to the device and waits for the answer.
        send->thread = std::thread ([send]
                                    {
                                        send->status = writeRouting (send->routing, send->mode);
                                        juce::MessageManager::callAsync ([send]
                                                                         { deliver (send); }); });
        return true;
    }

    sayRoutingPath (false);
    auto* device = channelDevice();

    if (device == nullptr)
    {
        // An absent interface is shown by the panel itself; a channel that a
        // failed send closed is not, and the user clicked for nothing.
        if (gChannelClosedBySend)
            vtr4::tellUser ("Loopback", describeLoopbackFailure (kIOReturnNoDevice));

        juce::MessageManager::callAsync ([mode, done = std::move (done)]
                                         {
                                             if (done)
                                                 done (mode, kIOReturnNoDevice); });
        return true;
    }

    auto send = std::make_shared<LoopbackSend>();
    send->device = device;
    send->mode = mode;
    send->done = std::move (done);
    (*send->device)->AddRef (send->device);
    gLoopbackSend = send;

    send->thread = std::thread ([send]
                                {
                                    send->status = sendRequests (send->device, send->mode, &send->cancelled);
                                    juce::MessageManager::callAsync ([send]
                                                                     { deliver (send); }); });
    return true;
}

bool IsLoopbackSendInFlight()
{
    return gLoopbackSend != nullptr;
}

std::optional<int> hw_getLoopbackMode()
{
    const auto object = routingObject();

    if (gOutAudioObjectID != 0 || gInAudioObjectID != 0)
        sayRoutingPath (object != 0);

    if (object == 0)
        return std::nullopt;

    UInt32 mode = 0;
    UInt32 size = sizeof (mode);

    if (AudioObjectGetPropertyData (object, &loopbackRoutingAddress, 0, nullptr, &size, &mode) != kAudioHardwareNoError || mode > 1)
        return std::nullopt;

    return (int) mode;
}

juce::String describeLoopbackFailure (IOReturnCode status, bool channelClosed)
{
    // Only the USB path closes its channel on a failure; the card's control
    // takes the next choice as it is.
    const auto replug = juce::String (channelClosed ? " Unplug the interface and plug it in again, then choose the routing again."
                                                    : " Choose the routing again to try once more.");

    switch (status)
    {
        case kIOReturnSuccess:
            return {};

        // The platform says what is missing and how to get it.
        case kIOReturnNotPrivileged:
            return {};

        case kIOReturnNoDevice:
        case kIOReturnNotOpen:
            return "The loopback routing could not be changed: the interface's control channel is not open." + replug;

        case kIOUSBPipeStalled:
            return "The loopback routing could not be changed: the interface refused the request." + replug;

        case kIOReturnTimeout:
        case kIOReturnNotResponding:
            return "The loopback routing could not be changed: the interface did not answer in time." + replug;

        case kIOReturnExclusiveAccess:
        case kIOReturnBusy:
            return "The loopback routing could not be changed: another program is using the interface's control channel." + replug;

        default:
            return "The loopback routing could not be changed: the request failed (error "
                   + juce::String::toHexString ((juce::uint32) status).paddedLeft ('0', 8) + ")." + replug;
    }
}
