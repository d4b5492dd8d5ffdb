#include "backends/linux/LinuxBackend.h"

#include "platform/CFInternals.h"
#include "platform/LocalSocket.h"
#include "platform/PlatformState.h"
#include "platform/PropertyData.h"

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iostream>

namespace vtr4
{

    namespace
    {
        const AudioObjectPropertyAddress deviceListAddress { kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain };

        MixerSide sideOf (UInt32 scope)
        {
            return scope == kAudioObjectPropertyScopeInput ? MixerSide::input : MixerSide::output;
        }

        int indexOf (MixerSide side)
        {
            return side == MixerSide::input ? 0 : 1;
        }

        juce::String attribute (udev_device* device, const char* name)
        {
            const char* value = udev_device_get_sysattr_value (device, name);
            return value != nullptr ? juce::String::fromUTF8 (value).trim() : juce::String();
        }

        int hexAttribute (udev_device* device, const char* name, int fallback)
        {
            const auto text = attribute (device, name);
            return text.isNotEmpty() && text.containsOnly ("0123456789abcdefABCDEF") ? text.getHexValue32() : fallback;
        }

        int decimalAttribute (udev_device* device, const char* name, int fallback)
        {
            const auto text = attribute (device, name);
            return text.isNotEmpty() && text.containsOnly ("0123456789") && text.length() < 9 ? text.getIntValue() : fallback;
        }

        bool isUsbDevice (udev_device* device)
        {
            const char* subsystem = udev_device_get_subsystem (device);
            const char* type = udev_device_get_devtype (device);
            return subsystem != nullptr && type != nullptr && std::strcmp (subsystem, "usb") == 0 && std::strcmp (type, "usb_device") == 0;
        }

        bool isSoundCard (udev_device* device)
        {
            const char* subsystem = udev_device_get_subsystem (device);
            const char* name = udev_device_get_sysname (device);
            return subsystem != nullptr && name != nullptr && std::strcmp (subsystem, "sound") == 0
                   && std::strncmp (name, "card", 4) == 0;
        }

        bool isReady (udev_device* device)
        {
            const char* initialised = udev_device_get_property_value (device, "SOUND_INITIALIZED");
            return initialised != nullptr && std::strcmp (initialised, "1") == 0;
        }

        OSStatus statusFor (int error)
        {
            switch (-error)
            {
                case ENODEV:
                case ENXIO:
                case EBADFD:
                    return kAudioHardwareBadObjectError;
                case ENOENT:
                    return kAudioHardwareUnknownPropertyError;
                case ENOTSUP:
                    return kAudioHardwareUnsupportedOperationError;
                case EINVAL:
                    return kAudioHardwareIllegalOperationError;
                default:
                    return kAudioHardwareUnspecifiedError;
            }
        }
    } // namespace

    LinuxBackend& LinuxBackend::get()
    {
        // The runtime first, so that it outlives this at exit.
        PlatformState::get();
        static LinuxBackend instance;
        return instance;
    }

    LinuxBackend::~LinuxBackend()
    {
        stop();
    }

    bool LinuxBackend::start (juce::String& error)
    {
        stop();
        stopping = false;

        {
            auto& state = PlatformState::get();
            const std::lock_guard<std::mutex> guard (state.lock);
            state.resetLocked();
        }

        juce::String noFolder;
        runtimeFolder = getUserRuntimeDirectory (noFolder);
        rateNoticeGiven = false;
        startAudioServer();

        context = udev_new();

        if (context == nullptr)
        {
            error = "cannot reach udev: " + juce::String (std::strerror (errno));
            return false;
        }

        wakeFd = eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK);

        if (wakeFd < 0)
        {
            error = "cannot make an event descriptor: " + juce::String (std::strerror (errno));
            stop();
            return false;
        }

        monitor = udev_monitor_new_from_netlink (context, "udev");

        if (monitor == nullptr
            || udev_monitor_filter_add_match_subsystem_devtype (monitor, "sound", nullptr) < 0
            || udev_monitor_filter_add_match_subsystem_devtype (monitor, "usb", "usb_device") < 0
            || udev_monitor_enable_receiving (monitor) < 0)
        {
            // What is plugged in now still works; only coming and going is missed.
            std::cerr << "vtr4-panel: cannot listen to udev, so devices plugged in or out are not seen: "
                      << std::strerror (errno) << std::endl;

            if (monitor != nullptr)
                udev_monitor_unref (monitor);

            monitor = nullptr;
        }

        // Listening starts before the look at what is there, so that nothing
        // plugged in between is missed.
        for (auto* subsystem : { "usb", "sound" })
        {
            auto* enumerate = udev_enumerate_new (context);

            if (enumerate == nullptr)
                continue;

            udev_enumerate_add_match_subsystem (enumerate, subsystem);
            udev_enumerate_scan_devices (enumerate);

            udev_list_entry* entry = nullptr;
            udev_list_entry_foreach (entry, udev_enumerate_get_list_entry (enumerate))
            {
                if (auto* device = udev_device_new_from_syspath (context, udev_list_entry_get_name (entry)))
                {
                    handleDevice (device, nullptr);
                    udev_device_unref (device);
                }
            }

            udev_enumerate_unref (enumerate);
        }

        juce::String sleepReason;

        if (! sleep.start ([this] (bool goingToSleep)
                           { prepareForSleep (goingToSleep); },
                           sleepReason))
            std::cerr << "vtr4-panel: the panel runs without sleep and wake messages: " << sleepReason << std::endl;

        worker = std::thread ([this]
                              { run(); });
        return true;
    }

    void LinuxBackend::stop()
    {
        stopping = true;
        audioServer.stop();

        if (worker.joinable())
        {
            wake();
            worker.join();
        }

        sleep.stop();

        for (auto& held : heldUsbDevices)
            udev_device_unref (held.second.device);

        heldUsbDevices.clear();

        std::vector<std::string> cardPaths, usbPaths;

        {
            const std::lock_guard<std::mutex> guard (lock);

            for (auto& c : cards)
                cardPaths.push_back (c.first);

            for (auto& u : usbDevices)
                usbPaths.push_back (u.first);
        }

        for (auto& path : cardPaths)
            withdrawCard (path);

        for (auto& path : usbPaths)
            withdrawUsbDevice (path);

        if (monitor != nullptr)
            udev_monitor_unref (monitor);

        if (context != nullptr)
            udev_unref (context);

        if (wakeFd >= 0)
            close (wakeFd);

        monitor = nullptr;
        context = nullptr;
        wakeFd = -1;
    }

    void LinuxBackend::wake()
    {
        if (wakeFd >= 0)
        {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = write (wakeFd, &one, sizeof (one));
        }
    }

    //==============================================================================
    void LinuxBackend::run()
    {
        while (! stopping)
        {
            // A negative descriptor is left out of the poll.
            const auto monitorFd = monitor != nullptr ? udev_monitor_get_fd (monitor) : -1;
            std::vector<pollfd> descriptors { { wakeFd, POLLIN, 0 }, { monitorFd, POLLIN, 0 }, { sleep.getDescriptor(), sleep.getEvents(), 0 } };
            std::vector<std::pair<AudioObjectID, std::pair<size_t, size_t>>> cardRanges;

            {
                const std::lock_guard<std::mutex> guard (lock);

                for (auto& c : cards)
                {
                    if (c.second.controls == nullptr)
                        continue;

                    const auto first = descriptors.size();
                    for (auto& d : c.second.controls->getPollDescriptors())
                        descriptors.push_back (d);

                    cardRanges.push_back ({ c.second.id, { first, descriptors.size() } });
                }
            }

            // Sleeps until udev, a card or stop() has something to say, or a
            // USB device held back for its card has waited long enough.
            const auto heldWait = msUntilHeldUsbDeviceExpires(), busWait = sleep.getTimeoutMs();
            const auto wait = heldWait < 0 ? busWait : busWait < 0 ? heldWait
                                                                   : juce::jmin (heldWait, busWait);

            if (poll (descriptors.data(), (nfds_t) descriptors.size(), wait) < 0)
            {
                if (errno == EINTR)
                    continue;

                std::cerr << "vtr4-panel: waiting for sound card events failed: " << std::strerror (errno) << std::endl;
                return;
            }

            if ((descriptors[0].revents & POLLIN) != 0)
            {
                std::uint64_t count;
                [[maybe_unused]] const auto read = ::read (wakeFd, &count, sizeof (count));
            }

            if (stopping)
                return;

            if (monitor != nullptr && (descriptors[1].revents & POLLIN) != 0)
            {
                while (auto* device = udev_monitor_receive_device (monitor))
                {
                    handleDevice (device, udev_device_get_action (device));
                    udev_device_unref (device);
                }
            }

            publishHeldUsbDevices ({}, true);

            if (descriptors[2].fd >= 0 && ! sleep.process())
                std::cerr << "vtr4-panel: the system bus went away: sleep and wake are no longer seen" << std::endl;

            for (auto& [id, range] : cardRanges)
            {
                std::vector<pollfd> cardDescriptors (descriptors.begin() + (std::ptrdiff_t) range.first,
                                                     descriptors.begin() + (std::ptrdiff_t) range.second);
                auto any = false;

                for (auto& d : cardDescriptors)
                    any = any || d.revents != 0;

                if (any)
                    readCardEvents (id, cardDescriptors);
            }

            if (sendEnded.exchange (false))
                settleAfterSends();
        }
    }

    void LinuxBackend::readCardEvents (AudioObjectID object, std::vector<pollfd>& descriptors)
    {
        std::vector<AlsaCardControls::Change> changes;
        std::string gone;

        {
            const std::lock_guard<std::mutex> guard (lock);

            for (auto& c : cards)
            {
                if (c.second.id != object || c.second.controls == nullptr)
                    continue;

                // The card was pulled out: its handle is finished. udev says when
                // it comes back.
                if (c.second.controls->readEvents (descriptors, changes) < 0)
                    gone = c.first;

                break;
            }
        }

        if (! gone.empty())
        {
            withdrawCard (gone);
            return;
        }

        auto& listeners = PlatformState::get().listeners;

        for (auto& change : changes)
        {
            std::vector<AudioObjectPropertyAddress> addresses;
            const auto scope = change.side == MixerSide::input ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput;

            for (auto element : change.elements)
            {
                if (change.volume)
                {
                    addresses.push_back ({ kAudioDevicePropertyVolumeDecibels, scope, element });
                    addresses.push_back ({ kAudioDevicePropertyVolumeScalar, scope, element });
                }
                else
                {
                    addresses.push_back ({ kAudioDevicePropertyMute, scope, element });
                }
            }

            if (! addresses.empty())
                listeners.notify (object, std::move (addresses));
        }
    }

    void LinuxBackend::handleDevice (udev_device* device, const char* action)
    {
        const char* path = udev_device_get_syspath (device);

        if (path == nullptr)
            return;

        const auto removed = action != nullptr && std::strcmp (action, "remove") == 0;

        if (isUsbDevice (device))
        {
            if (removed)
                withdrawUsbDevice (path);
            else if (action == nullptr)
                publishUsbDevice (device);
            else if (std::strcmp (action, "add") == 0)
                holdUsbDevice (device);
        }
        else if (isSoundCard (device))
        {
            if (removed)
                withdrawCard (path);
            else if (isReady (device))
                offerCard (device);
        }
    }

    void LinuxBackend::offerCard (udev_device* device)
    {
        const std::string path = udev_device_get_syspath (device);

        {
            const std::lock_guard<std::mutex> guard (lock);

            if (cards.count (path) != 0)
                return;
        }

        const auto number = decimalAttribute (device, "number", -1);

        if (number < 0)
            return;

        Card card;
        card.number = number;
        card.uid = juce::String::fromUTF8 (path.c_str());

        if (auto* usb = udev_device_get_parent_with_subsystem_devtype (device, "usb", "usb_device"))
        {
            card.name = attribute (usb, "product");
            card.manufacturer = attribute (usb, "manufacturer");
        }

        int error = 0;
        card.controls = AlsaCardControls::open (number, error);

        if (card.controls == nullptr)
        {
            // Said once for each time the card appears: the user can fix it.
            std::cerr << "vtr4-panel: cannot open the sound card's control device hw:" << number
                      << (card.name.isNotEmpty() ? " (" + card.name + ")" : juce::String())
                      << ": " << snd_strerror (error) << std::endl;
        }
        else
        {
            if (card.name.isEmpty())
                card.name = card.controls->getCardName();

            if (card.manufacturer.isEmpty())
                card.manufacturer = card.controls->getCardName();

            card.channels[0] = card.controls->getChannelCount (MixerSide::input);
            card.channels[1] = card.controls->getChannelCount (MixerSide::output);
        }

        if (card.name.isEmpty())
            card.name = attribute (device, "id");

        AudioObjectID id = 0;

        {
            const std::lock_guard<std::mutex> guard (lock);
            id = card.id = nextObject++;
            cards[path] = std::move (card);
        }

        // A new descriptor to watch: the worker builds its list again.
        wake();
        PlatformState::get().listeners.notify (kAudioObjectSystemObject, { deviceListAddress });
        juce::ignoreUnused (id);

        publishHeldUsbDevices (path, false);
        setUsbDeviceAnnounced (path, true);
    }

    void LinuxBackend::withdrawCard (const std::string& syspath)
    {
        AudioObjectID id = 0;

        {
            const std::lock_guard<std::mutex> guard (lock);
            const auto found = cards.find (syspath);

            if (found == cards.end())
                return;

            id = found->second.id;
            cards.erase (found);
        }

        auto& listeners = PlatformState::get().listeners;
        listeners.removeAllFor (id);
        listeners.notify (kAudioObjectSystemObject, { deviceListAddress });
        setUsbDeviceAnnounced (syspath, false);
    }

    void LinuxBackend::setUsbDeviceAnnounced (const std::string& cardSyspath, bool announced)
    {
        int key = 0;
        UsbIdentity identity;

        {
            const std::lock_guard<std::mutex> guard (lock);

            for (auto& u : usbDevices)
            {
                // A card belongs to the USB device whose sysfs folder holds it.
                if (u.second.announced != announced && cardSyspath.rfind (u.first + "/", 0) == 0)
                {
                    // The send that took the card away is still sending: whoever
                    // uses the device hears it go once the send is done.
                    if (! announced && u.second.pipe != nullptr && u.second.pipe->isSending())
                    {
                        u.second.cardLeftDuringSend = true;
                        continue;
                    }

                    u.second.announced = announced;
                    key = u.second.key;
                    identity = u.second.identity;
                }
            }
        }

        if (key == 0)
            return;

        auto& state = PlatformState::get();
        const std::lock_guard<std::mutex> guard (state.lock);

        if (announced)
            state.addUsbEntryLocked (std::make_shared<PlatformState::UsbEntry> (key, identity));
        else
            state.removeUsbEntryLocked (key);
    }

    void LinuxBackend::settleAfterSends()
    {
        // Worker only, like every other change of what is announced.
        std::vector<std::pair<int, UsbIdentity>> leaving, returning;

        {
            const std::lock_guard<std::mutex> guard (lock);

            for (auto& u : usbDevices)
            {
                if (! u.second.cardLeftDuringSend || (u.second.pipe != nullptr && u.second.pipe->isSending()))
                    continue;

                u.second.cardLeftDuringSend = false;

                if (! u.second.announced)
                    continue;

                leaving.push_back ({ u.second.key, u.second.identity });

                // Its card may be back already: then it arrives again at once,
                // else with the card.
                const auto cardBack = std::any_of (cards.begin(), cards.end(), [&] (auto& c)
                                                   { return c.first.rfind (u.first + "/", 0) == 0; });

                if (cardBack)
                    returning.push_back (leaving.back());
                else
                    u.second.announced = false;
            }
        }

        auto& state = PlatformState::get();
        const std::lock_guard<std::mutex> guard (state.lock);

        for (auto& [key, identity] : leaving)
            state.removeUsbEntryLocked (key);

        for (auto& [key, identity] : returning)
            state.addUsbEntryLocked (std::make_shared<PlatformState::UsbEntry> (key, identity));
    }

    void LinuxBackend::holdUsbDevice (udev_device* device)
    {
        const std::string path = udev_device_get_syspath (device);

        auto cardReady = false;

        {
            const std::lock_guard<std::mutex> guard (lock);

            if (usbDevices.count (path) != 0)
                return;

            for (auto& c : cards)
                cardReady = cardReady || c.first.rfind (path + "/", 0) == 0;
        }

        if (cardReady)
            publishUsbDevice (device);
        else if (heldUsbDevices.count (path) == 0)
            heldUsbDevices[path] = { udev_device_ref (device), std::chrono::steady_clock::now() + cardWait };
    }

    void LinuxBackend::publishHeldUsbDevices (const std::string& cardSyspath, bool expiredToo)
    {
        const auto now = std::chrono::steady_clock::now();

        for (auto held = heldUsbDevices.begin(); held != heldUsbDevices.end();)
        {
            // A card belongs to the USB device whose sysfs folder holds it.
            const auto isItsCard = ! cardSyspath.empty() && cardSyspath.rfind (held->first + "/", 0) == 0;

            if (! isItsCard && ! (expiredToo && now >= held->second.until))
            {
                ++held;
                continue;
            }

            publishUsbDevice (held->second.device);
            udev_device_unref (held->second.device);
            held = heldUsbDevices.erase (held);
        }
    }

    int LinuxBackend::msUntilHeldUsbDeviceExpires() const
    {
        if (heldUsbDevices.empty())
            return -1;

        auto first = heldUsbDevices.begin()->second.until;

        for (auto& held : heldUsbDevices)
            first = std::min (first, held.second.until);

        const auto wait = std::chrono::ceil<std::chrono::milliseconds> (first - std::chrono::steady_clock::now()).count();
        return (int) juce::jlimit<long long> (0, 60000, (long long) wait);
    }

    void LinuxBackend::publishUsbDevice (udev_device* device)
    {
        const std::string path = udev_device_get_syspath (device);

        UsbIdentity identity;
        identity.vendorId = hexAttribute (device, "idVendor", 0);
        identity.productId = hexAttribute (device, "idProduct", 0);
        identity.releaseNumber = hexAttribute (device, "bcdDevice", 0);
        identity.vendorName = attribute (device, "manufacturer");
        identity.productName = attribute (device, "product");
        identity.publishesIds = attribute (device, "idVendor").isNotEmpty() && attribute (device, "idProduct").isNotEmpty();
        identity.publishesNames = identity.vendorName.isNotEmpty() || identity.productName.isNotEmpty();
        identity.numConfigurations = (UInt8) juce::jlimit (0, 255, decimalAttribute (device, "bNumConfigurations", 1));
        identity.configurationValue = (UInt8) juce::jlimit (0, 255, decimalAttribute (device, "bConfigurationValue", 1));

        // What opening the device needs is kept now: on removal sysfs is gone.
        UsbDevice usb;
        const char* devnode = udev_device_get_devnode (device);
        usb.location.devnode = devnode != nullptr ? juce::String::fromUTF8 (devnode) : juce::String();
        usb.location.busNumber = decimalAttribute (device, "busnum", 0);
        usb.location.deviceNumber = decimalAttribute (device, "devnum", 0);

        if (const char* name = udev_device_get_sysname (device); name != nullptr && runtimeFolder != juce::File())
            usb.location.detachedMarker = runtimeFolder.getChildFile ("vtr4-panel.detached." + juce::String::fromUTF8 (name));

        // A crash in the middle of a send left interface 0 without its driver.
        std::shared_ptr<UsbControlPipe> restorer;

        if (usb.location.detachedMarker.existsAsFile())
            usb.pipe = restorer = std::make_shared<UsbControlPipe> (usb.location);

        int key = 0;

        {
            const std::lock_guard<std::mutex> guard (lock);

            if (usbDevices.count (path) != 0)
                return;

            key = usb.key = nextUsbKey++;
            usb.identity = identity;
            usbDevices[path] = std::move (usb);
        }

        if (restorer != nullptr)
            restorer->restoreDriver();

        auto& state = PlatformState::get();
        const std::lock_guard<std::mutex> guard (state.lock);
        state.addUsbEntryLocked (std::make_shared<PlatformState::UsbEntry> (key, identity));
    }

    void LinuxBackend::withdrawUsbDevice (const std::string& syspath)
    {
        // Gone before anyone heard of it: nobody hears of it now either.
        if (const auto held = heldUsbDevices.find (syspath); held != heldUsbDevices.end())
        {
            udev_device_unref (held->second.device);
            heldUsbDevices.erase (held);
            return;
        }

        int key = 0;
        std::shared_ptr<UsbControlPipe> pipe;

        {
            const std::lock_guard<std::mutex> guard (lock);
            const auto found = usbDevices.find (syspath);

            if (found == usbDevices.end())
                return;

            key = found->second.key;
            pipe = std::move (found->second.pipe);
            usbDevices.erase (found);
        }

        // A burst still under way ends here, handing interface 0 back.
        pipe.reset();

        auto& state = PlatformState::get();
        const std::lock_guard<std::mutex> guard (state.lock);
        state.removeUsbEntryLocked (key);
    }

    //==============================================================================
    LinuxBackend::Card* LinuxBackend::findCard (AudioObjectID object)
    {
        for (auto& c : cards)
            if (c.second.id == object)
                return &c.second;

        return nullptr;
    }

    std::vector<AudioObjectID> LinuxBackend::getAudioObjects()
    {
        const std::lock_guard<std::mutex> guard (lock);
        std::vector<AudioObjectID> ids;

        for (auto& c : cards)
            ids.push_back (c.second.id);

        std::sort (ids.begin(), ids.end());
        return ids;
    }

    bool LinuxBackend::hasAudioObject (AudioObjectID object)
    {
        const std::lock_guard<std::mutex> guard (lock);
        return findCard (object) != nullptr;
    }

    LinuxBackend::Property LinuxBackend::resolve (const Card& card, const AudioObjectPropertyAddress& a) const
    {
        const auto isDeviceScope = a.mScope == kAudioObjectPropertyScopeGlobal
                                   || a.mScope == kAudioObjectPropertyScopeWildcard
                                   || propertyData::isSideScope (a.mScope);
        const auto servesScope = propertyData::isSideScope (a.mScope) && card.channels[indexOf (sideOf (a.mScope))] > 0;

        switch (a.mSelector)
        {
            case kAudioDevicePropertyDeviceUID:
            case kAudioObjectPropertyName:
            case kAudioObjectPropertyManufacturer:
                if (! isDeviceScope || a.mElement != kAudioObjectPropertyElementMain)
                    return Property::unknown;

                return a.mSelector == kAudioDevicePropertyDeviceUID ? Property::uid
                       : a.mSelector == kAudioObjectPropertyName    ? Property::name
                                                                    : Property::manufacturer;

            case kAudioDevicePropertyStreamConfiguration:
                return propertyData::isSideScope (a.mScope) && a.mElement == kAudioObjectPropertyElementMain ? Property::streamConfiguration
                                                                                                             : Property::unknown;

            case kAudioDevicePropertyVolumeDecibels:
            case kAudioDevicePropertyVolumeScalar:
                if (! servesScope || card.controls == nullptr || ! card.controls->hasVolume (sideOf (a.mScope), a.mElement))
                    return Property::unknown;

                return a.mSelector == kAudioDevicePropertyVolumeDecibels ? Property::volumeDb : Property::volumeScalar;

            case kAudioDevicePropertyMute:
                if (! servesScope || card.controls == nullptr || ! card.controls->hasMute (sideOf (a.mScope), a.mElement))
                    return Property::unknown;

                return Property::mute;

            case kAudioDevicePropertyNominalSampleRate:
                return a.mElement == kAudioObjectPropertyElementMain ? Property::nominalRate : Property::unknown;

            case kAudioStreamPropertyPhysicalFormat:
                return a.mElement == kAudioObjectPropertyElementMain ? Property::physicalFormat : Property::unknown;

            default:
                return Property::unknown;
        }
    }

    OSStatus LinuxBackend::getPropertyDataSize (AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32& size)
    {
        const std::lock_guard<std::mutex> guard (lock);
        auto* card = findCard (object);

        if (card == nullptr)
            return kAudioHardwareBadObjectError;

        switch (resolve (*card, address))
        {
            case Property::uid:
            case Property::name:
            case Property::manufacturer:
                size = (UInt32) sizeof (CFStringRef);
                return kAudioHardwareNoError;

            case Property::streamConfiguration:
                size = propertyData::bufferListSize (card->channels[indexOf (sideOf (address.mScope))] > 0 ? 1u : 0u);
                return kAudioHardwareNoError;

            case Property::volumeDb:
            case Property::volumeScalar:
            case Property::mute:
                size = 4;
                return kAudioHardwareNoError;

            case Property::nominalRate:
            case Property::physicalFormat:
                return getRateDataSize (*card, address, size);

            case Property::unknown:
                break;
        }

        return kAudioHardwareUnknownPropertyError;
    }

    OSStatus LinuxBackend::getPropertyData (AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32& ioSize, void* data)
    {
        const std::lock_guard<std::mutex> guard (lock);
        auto* card = findCard (object);

        if (card == nullptr)
            return kAudioHardwareBadObjectError;

        const auto property = resolve (*card, address);
        const auto need = [&ioSize] (UInt32 bytes)
        { return ioSize >= bytes; };

        switch (property)
        {
            case Property::uid:
            case Property::name:
            case Property::manufacturer:
            {
                if (! need (sizeof (CFStringRef)))
                    return kAudioHardwareBadPropertySizeError;

                const auto& text = property == Property::uid ? card->uid : property == Property::name ? card->name
                                                                                                      : card->manufacturer;
                propertyData::write (data, cf::makeString (text));
                ioSize = sizeof (CFStringRef);
                return kAudioHardwareNoError;
            }

            case Property::streamConfiguration:
            {
                const auto channels = (UInt32) card->channels[indexOf (sideOf (address.mScope))];
                const auto size = propertyData::bufferListSize (channels > 0 ? 1u : 0u);

                if (! need (size))
                    return kAudioHardwareBadPropertySizeError;

                propertyData::writeStreamConfiguration (data, channels);

                ioSize = size;
                return kAudioHardwareNoError;
            }

            case Property::volumeDb:
            case Property::volumeScalar:
            {
                if (! need (4))
                    return kAudioHardwareBadPropertySizeError;

                float value = 0.0f;
                const auto side = sideOf (address.mScope);
                const auto error = property == Property::volumeDb ? card->controls->getVolumeDb (side, address.mElement, value)
                                                                  : card->controls->getVolumeScalar (side, address.mElement, value);

                if (error < 0)
                    return statusFor (error);

                propertyData::write (data, (Float32) value);
                ioSize = 4;
                return kAudioHardwareNoError;
            }

            case Property::mute:
            {
                if (! need (4))
                    return kAudioHardwareBadPropertySizeError;

                bool muted = false;

                if (const auto error = card->controls->getMute (sideOf (address.mScope), address.mElement, muted); error < 0)
                    return statusFor (error);

                propertyData::write (data, (UInt32) (muted ? 1 : 0));
                ioSize = 4;
                return kAudioHardwareNoError;
            }

            case Property::nominalRate:
            case Property::physicalFormat:
                return getRateData (*card, address, ioSize, data);

            case Property::unknown:
                break;
        }

        return kAudioHardwareUnknownPropertyError;
    }

    OSStatus LinuxBackend::setPropertyData (AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 size, const void* data)
    {
        std::vector<AudioObjectPropertyAddress> changed;
        auto isRate = false;

        {
            const std::lock_guard<std::mutex> guard (lock);
            auto* card = findCard (object);

            if (card == nullptr)
                return kAudioHardwareBadObjectError;

            const auto side = sideOf (address.mScope);

            switch (resolve (*card, address))
            {
                case Property::nominalRate:
                case Property::physicalFormat:
                    isRate = true;
                    break;

                case Property::volumeDb:
                {
                    if (size != 4)
                        return kAudioHardwareBadPropertySizeError;

                    bool didChange = false;

                    if (const auto error = card->controls->setVolumeDb (side, address.mElement, propertyData::read<Float32> (data), didChange); error < 0)
                        return statusFor (error);

                    if (didChange)
                        changed = { address, { kAudioDevicePropertyVolumeScalar, address.mScope, address.mElement } };

                    break;
                }

                case Property::mute:
                {
                    if (size != 4)
                        return kAudioHardwareBadPropertySizeError;

                    bool didChange = false;

                    if (const auto error = card->controls->setMute (side, address.mElement, propertyData::read<UInt32> (data) != 0, didChange); error < 0)
                        return statusFor (error);

                    if (didChange)
                        changed = { address };

                    break;
                }

                case Property::unknown:
                    return kAudioHardwareUnknownPropertyError;

                case Property::uid:
                case Property::name:
                case Property::manufacturer:
                case Property::streamConfiguration:
                case Property::volumeScalar:
                    return kAudioHardwareUnsupportedOperationError;
            }
        }

        if (isRate)
            return setRate (object, address, size, data);

        // The card's own event follows too; the listeners hear this one at once.
        if (! changed.empty())
            PlatformState::get().listeners.notify (object, std::move (changed));

        return kAudioHardwareNoError;
    }

    IOReturn LinuxBackend::sendUsbRequest (int deviceKey, IOUSBDevRequest& request, const std::vector<UInt8>& data)
    {
        std::shared_ptr<UsbControlPipe> pipe;

        {
            const std::lock_guard<std::mutex> guard (lock);

            for (auto& u : usbDevices)
            {
                if (u.second.key != deviceKey)
                    continue;

                if (u.second.pipe == nullptr)
                    u.second.pipe = std::make_shared<UsbControlPipe> (u.second.location, [this]
                                                                      {
                                                                          sendEnded = true;
                                                                          wake(); });

                pipe = u.second.pipe;
                break;
            }
        }

        // Without the lock: the device answers in its own time, and udev's
        // news of the card going away meanwhile must get through.
        return pipe != nullptr ? pipe->send (request, data) : kIOReturnNoDevice;
    }

    //==============================================================================
    void LinuxBackend::prepareForSleep (bool goingToSleep)
    {
        auto& state = PlatformState::get();
        auto anyoneListens = false;

        {
            const std::lock_guard<std::mutex> guard (state.lock);
            anyoneListens = ! state.powerRegistrations.empty();

            if (goingToSleep && anyoneListens)
            {
                state.sendPowerMessageLocked (kIOMessageCanSystemSleep);
                willSleepMessage = state.sendPowerMessageLocked (kIOMessageSystemWillSleep);
            }
            else if (! goingToSleep)
            {
                state.sendPowerMessageLocked (kIOMessageSystemWillPowerOn);
                state.sendPowerMessageLocked (kIOMessageSystemHasPoweredOn);
            }
        }

        if (goingToSleep && ! anyoneListens)
            sleep.release();

        // Awake again: the next suspend waits for the panel too.
        if (! goingToSleep)
        {
            juce::String reason;

            if (! sleep.takeInhibitor (reason))
                std::cerr << "vtr4-panel: the next sleep will not wait for the panel: " << reason << std::endl;
        }
    }

    void LinuxBackend::powerChangeAllowed (intptr_t notificationID)
    {
        if (notificationID != 0 && willSleepMessage.compare_exchange_strong (notificationID, 0))
            sleep.release();
    }

} // namespace vtr4
