// The Linux backend's hot-plug: which sound cards and USB devices udev shows,
// each card opened and published as an audio object, and the USB devices held
// back until their card is ready, announced and withdrawn with it.

#include "backends/linux/LinuxBackend.h"

#include "platform/PlatformState.h"
#include "platform/UserNotice.h"

#include <libudev.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

namespace vtr4
{

    namespace
    {
        const AudioObjectPropertyAddress deviceListAddress { kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain };

        // A missing attribute and an empty one both come back as an empty string, so callers need
        // one test for the two.
        juce::String attribute (udev_device* device, const char* name)
        {
            const char* value = udev_device_get_sysattr_value (device, name);
            return value != nullptr ? juce::String::fromUTF8 (value).trim() : juce::String();
        }

        // Text that is missing or holds anything but hex digits gives the fallback. There is no
        // prefix to expect: "00ff" gives 255, while "0x10" falls back because of the x.
        int hexAttribute (udev_device* device, const char* name, int fallback)
        {
            const auto text = attribute (device, name);
            return text.isNotEmpty() && text.containsOnly ("0123456789abcdefABCDEF") ? text.getHexValue32() : fallback;
        }

        // Fewer than nine digits means at most 99999999, which fits an int. A sign is not a digit,
        // so "-1" gives the fallback too.
        int decimalAttribute (udev_device* device, const char* name, int fallback)
        {
            const auto text = attribute (device, name);
            return text.isNotEmpty() && text.containsOnly ("0123456789") && text.length() < 9 ? text.getIntValue() : fallback;
        }

        // The usb subsystem also holds the interfaces of each device; the devtype tells the whole
        // device from those.
        bool isUsbDevice (udev_device* device)
        {
            const char* subsystem = udev_device_get_subsystem (device);
            const char* type = udev_device_get_devtype (device);
            return subsystem != nullptr && type != nullptr && std::strcmp (subsystem, "usb") == 0 && std::strcmp (type, "usb_device") == 0;
        }

        // The sound subsystem also lists nodes such as controlC0 or pcmC0D0p; the card itself is
        // the entry whose name begins with "card".
        bool isSoundCard (udev_device* device)
        {
            const char* subsystem = udev_device_get_subsystem (device);
            const char* name = udev_device_get_sysname (device);
            return subsystem != nullptr && name != nullptr && std::strcmp (subsystem, "sound") == 0
                   && std::strncmp (name, "card", 4) == 0;
        }

        // Until udev has set this property to 1 the card is passed over; a later event for it
        // leads here again.
        bool isReady (udev_device* device)
        {
            const char* initialised = udev_device_get_property_value (device, "SOUND_INITIALIZED");
            return initialised != nullptr && std::strcmp (initialised, "1") == 0;
        }
    } // namespace

    // Sorts one device by kind and action. A null action comes from the listing in start(), any
    // other from the monitor. USB devices react to "add" and "remove" alone, while a card is
    // offered on whatever action is not a removal, since it may become ready after its "add".
    // Repeated news does no harm: offerCard, holdUsbDevice and publishUsbDevice check for a known
    // path.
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
            // Asked before readiness, so that a card leaves whatever its properties say by then.
            if (removed)
                withdrawCard (path);
            else if (isReady (device))
                offerCard (device);
        }
    }

    // Publishes a card under a new object id, with its controls if they open. A card that refuses
    // is published all the same, without controls, and is put on the refused list. The second
    // argument carries controls that retryRefusedCard has opened already.
    void LinuxBackend::offerCard (udev_device* device, std::unique_ptr<AlsaCardControls> opened)
    {
        const std::string path = udev_device_get_syspath (device);

        // udev's news of a card that refused us: it may open now.
        if (refusedCards.count (path) != 0)
        {
            // This does not go round in circles: the retry calls offerCard again only after
            // withdrawCard has taken the path off the refused list.
            retryRefusedCard (path);
            return;
        }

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

        // The parent belongs to the child device in libudev, so it gets no unref of its own.
        if (auto* usb = udev_device_get_parent_with_subsystem_devtype (device, "usb", "usb_device"))
        {
            card.name = attribute (usb, "product");
            card.manufacturer = attribute (usb, "manufacturer");
        }

        int error = 0;
        card.controls = opened != nullptr ? std::move (opened) : AlsaCardControls::open (number, error);

        if (card.controls == nullptr)
        {
            // Said once for each time the card appears, not at each retry:
            // the user can fix it.
            const auto label = "hw:" + juce::String (number) + (card.name.isNotEmpty() ? " (" + card.name + ")" : juce::String());
            std::cerr << "vtr4-panel: cannot open the sound card's control device " << label
                      << ": " << snd_strerror (error) << std::endl;

            if (error == -EACCES || error == -EPERM)
                tellUser ("Sound card",
                          "The sound card " + label + " cannot be used: this user may not open its control device. "
                                                      "Log in at the computer's own screen (its user is given access to the sound cards), "
                                                      "or have the user added to the \"audio\" group and log in again. "
                                                      "The panel takes the card as soon as access is granted.");

            // The card goes on to be published with no channels and null controls, which run()
            // skips when it gathers descriptors.
            watchRefusedCard (path, number);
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

        // The last resort for a name, after the USB product and the name ALSA gives.
        if (card.name.isEmpty())
            card.name = attribute (device, "id");

        AudioObjectID id = 0;

        {
            const std::lock_guard<std::mutex> guard (lock);
            // Ids count up from 0x200 and are not handed out again here, so a card that leaves and
            // returns is a different object to those who knew the old one.
            id = card.id = nextObject++;
            cards[path] = std::move (card);
        }

        // A new descriptor to watch: the worker builds its list again.
        wake();
        // Sent after the card is in the map and the lock is free, so that a listener who asks for
        // the list at once can get it, new card included.
        PlatformState::get().listeners.notify (kAudioObjectSystemObject, { deviceListAddress });
        juce::ignoreUnused (id);

        // A held device is published first, which marks it announced, so the next call changes
        // nothing for it. That call is for a device already in the map that was taken out of the
        // registry when its card left.
        publishHeldUsbDevices (path, false);
        setUsbDeviceAnnounced (path, true);
    }

    // Takes a card out on removal, at stop() and before a retried card comes back. The path must
    // be the caller's own copy, not a key inside cards or refusedCards: both entries are erased
    // here and the path is used afterwards.
    void LinuxBackend::withdrawCard (const std::string& syspath)
    {
        if (const auto refused = refusedCards.find (syspath); refused != refusedCards.end())
        {
            if (refused->second >= 0)
                inotify_rm_watch (attributeWatch, refused->second);

            // Done before the search in cards, so that the path leaves the refused list even when
            // no card is found for it.
            refusedCards.erase (refused);
        }

        AudioObjectID id = 0;
        int number = -1;

        {
            const std::lock_guard<std::mutex> guard (lock);
            const auto found = cards.find (syspath);

            if (found == cards.end())
                return;

            // Id and number are copied out because the erase destroys the card and its controls
            // with it.
            id = found->second.id;
            number = found->second.number;
            cards.erase (found);
        }

        // Nothing of a card that went is captured any more.
        levels.forgetCard (number);

        auto& listeners = PlatformState::get().listeners;
        // The listeners of the card's own id go first; the news of the changed list then goes to
        // those of the system object.
        listeners.removeAllFor (id);
        listeners.notify (kAudioObjectSystemObject, { deviceListAddress });
        setUsbDeviceAnnounced (syspath, false);
    }

    void LinuxBackend::watchRefusedCard (const std::string& syspath, int number)
    {
        // The node alsa-lib opens for hw:N. It may be gone (the card went
        // between udev's news and the open): then udev's next news of the
        // card is what brings it back.
        const auto node = "/dev/snd/controlC" + std::to_string (number);
        // The path is entered even when the watch is -1, because the entry itself is what marks
        // the card as refused for offerCard and retryRefusedCard. For card 1 the node is
        // /dev/snd/controlC1.
        const auto watch = attributeWatch >= 0 ? inotify_add_watch (attributeWatch, node.c_str(), IN_ATTRIB) : -1;
        refusedCards[syspath] = watch;
    }

    // Empties the inotify descriptor, notes which refused cards had news, and retries them
    // afterwards. A path is noted once however many events name it, so a burst of changes costs
    // one attempt.
    void LinuxBackend::readAttributeChanges()
    {
        std::vector<std::string> changed;
        alignas (inotify_event) char buffer[4096];

        for (;;)
        {
            // The descriptor does not block: once the queue is empty the read gives -1, which ends
            // the loop.
            const auto length = ::read (attributeWatch, buffer, sizeof (buffer));

            if (length <= 0)
                break;

            for (ssize_t at = 0; at + (ssize_t) sizeof (inotify_event) <= length;)
            {
                inotify_event event;
                std::memcpy (&event, buffer + at, sizeof (event));
                // Records vary in length: the header is followed by len bytes of name, and both
                // must be skipped to reach the next one.
                at += (ssize_t) sizeof (inotify_event) + (ssize_t) event.len;

                for (auto& [path, watch] : refusedCards)
                {
                    if (watch != event.wd)
                        continue;

                    // The node went away: its watch is gone with it.
                    if ((event.mask & IN_IGNORED) != 0)
                        watch = -1;
                    else if (std::find (changed.begin(), changed.end(), path) == changed.end())
                        changed.push_back (path);
                }
            }
        }

        // Retried only now, since a retry adds to or erases from refusedCards, which the loop
        // above walks through.
        for (auto& path : changed)
            retryRefusedCard (path);
    }

    // Tries a refused card's control device again, on udev's news or a change of the node's
    // attributes. On success the card is withdrawn and offered again; on failure it stays as it
    // is, and nothing is printed, as the refusal was reported when the card came.
    void LinuxBackend::retryRefusedCard (const std::string& syspath)
    {
        int number = -1;

        {
            const std::lock_guard<std::mutex> guard (lock);
            const auto found = cards.find (syspath);

            if (found == cards.end() || refusedCards.count (syspath) == 0)
                return;

            number = found->second.number;
        }

        int error = 0;
        // Opened without the lock, so that property requests from other threads need not wait for
        // the device.
        auto controls = AlsaCardControls::open (number, error);

        if (controls == nullptr)
        {
            // A node that went and came again is watched anew.
            if (refusedCards[syspath] < 0)
                watchRefusedCard (syspath, number);

            return;
        }

        // Null when the card has left sysfs meanwhile: it is then withdrawn below and not offered
        // again, and the controls just opened are closed with their pointer.
        auto* device = udev_device_new_from_syspath (context, syspath.c_str());

        // The card leaves and comes again as a new object, as after a replug:
        // whoever found it without controls finds it whole.
        withdrawCard (syspath);

        if (device != nullptr)
        {
            offerCard (device, std::move (controls));
            udev_device_unref (device);
        }
    }

    // Takes the USB device that holds a card out of the platform's registry, or puts it back, as
    // the card goes and comes. The device stays in usbDevices throughout and keeps its key. The
    // backend's lock is released before the registry's is taken, so the two are not held together.
    void LinuxBackend::setUsbDeviceAnnounced (const std::string& cardSyspath, bool announced)
    {
        int key = 0;
        UsbIdentity identity;

        {
            const std::lock_guard<std::mutex> guard (lock);

            if (auto holder = usbDeviceHolding (cardSyspath); holder != usbDevices.end())
            {
                // Looked up a second time because usbDeviceHolding gives a const iterator and the
                // entry is changed here.
                auto& u = *usbDevices.find (holder->first);

                if (u.second.announced != announced)
                {
                    // The send that took the card away is still sending: whoever
                    // uses the device hears it go once the send is done.
                    if (! announced && u.second.pipe != nullptr && u.second.pipe->isSending())
                    {
                        // announced stays true, so a card that returns during the send changes
                        // nothing here; settleAfterSends does the leaving and returning later.
                        u.second.cardLeftDuringSend = true;
                        return;
                    }

                    u.second.announced = announced;
                    key = u.second.key;
                    identity = u.second.identity;
                }
            }
        }

        // Keys start at 1, so 0 means that no device holds the card or that its state was already
        // as asked.
        if (key == 0)
            return;

        auto& state = PlatformState::get();
        const std::lock_guard<std::mutex> guard (state.lock);

        if (announced)
            state.addUsbEntryLocked (std::make_shared<PlatformState::UsbEntry> (key, identity));
        else
            state.removeUsbEntryLocked (key);
    }

    std::map<std::string, LinuxBackend::UsbDevice>::const_iterator LinuxBackend::usbDeviceHolding (const std::string& cardSyspath) const
    {
        // Every USB device sits below a hub's folder (at least the root
        // hub's), so the card's own device is the deepest that holds it.
        auto holder = usbDevices.end();

        // The added slash keeps a device folder ending in 1-1 from claiming a card below 1-10. All
        // matches are beginnings of the same path, so the longest is the deepest: with 1-1 a hub
        // and 1-1.2 the device behind it, a card below 1-1.2 goes to 1-1.2.
        for (auto u = usbDevices.begin(); u != usbDevices.end(); ++u)
            if (cardSyspath.rfind (u->first + "/", 0) == 0 && (holder == usbDevices.end() || u->first.size() > holder->first.size()))
                holder = u;

        return holder;
    }

    // Carries out the departures that setUsbDeviceAnnounced put off. The worker calls it once a
    // pipe has reported the end of a send.
    void LinuxBackend::settleAfterSends()
    {
        // Worker only, like every other change of what is announced.
        std::vector<std::pair<int, UsbIdentity>> leaving, returning;

        {
            const std::lock_guard<std::mutex> guard (lock);

            for (auto& u : usbDevices)
            {
                // A device that is sending again keeps its mark and is looked at after a later
                // send.
                if (! u.second.cardLeftDuringSend || (u.second.pipe != nullptr && u.second.pipe->isSending()))
                    continue;

                u.second.cardLeftDuringSend = false;

                // The card may have left a second time with no send under way, which took the
                // device out of the registry already.
                if (! u.second.announced)
                    continue;

                leaving.push_back ({ u.second.key, u.second.identity });

                // Its card may be back already: then it arrives again at once,
                // else with the card.
                const auto cardBack = std::any_of (cards.begin(), cards.end(), [&] (auto& c)
                                                   { return c.first.rfind (u.first + "/", 0) == 0; });

                // A device whose card is back keeps announced true but still leaves and arrives in
                // the registry, so its users learn that the card was gone.
                if (cardBack)
                    returning.push_back (leaving.back());
                else
                    u.second.announced = false;
            }
        }

        auto& state = PlatformState::get();
        const std::lock_guard<std::mutex> guard (state.lock);

        // Removals come first: a returning device has the same key in both lists, and the other
        // order would take out the entry just added.
        for (auto& [key, identity] : leaving)
            state.removeUsbEntryLocked (key);

        for (auto& [key, identity] : returning)
            state.addUsbEntryLocked (std::make_shared<PlatformState::UsbEntry> (key, identity));
    }

    // Handles a USB device plugged in while running. One already published is ignored, one whose
    // card is present is published at once, and the rest wait up to cardWait for the card.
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

    // Serves two callers: offerCard passes a card's path to release the device above it, and the
    // poll loop passes an empty path to release those that waited long enough.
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
            // erase gives the next entry, which is why the loop's head does not advance the
            // iterator itself.
            held = heldUsbDevices.erase (held);
        }
    }

    // Gives poll its timeout: -1 without held devices, else the time to the earliest deadline, and
    // 0 when that has passed.
    int LinuxBackend::msUntilHeldUsbDeviceExpires() const
    {
        if (heldUsbDevices.empty())
            return -1;

        auto first = heldUsbDevices.begin()->second.until;

        for (auto& held : heldUsbDevices)
            first = std::min (first, held.second.until);

        // Rounded up, so that 0.4 ms left becomes 1 and not 0: with 0, poll would return at once
        // over and over until the deadline.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds> (first - std::chrono::steady_clock::now()).count();
        return (int) juce::jlimit<long long> (0, 60000, (long long) wait);
    }

    // Enters a USB device in usbDevices under a new key, then in the platform's registry. The
    // attributes are read before the lock is taken, and a path already known ends the call without
    // a change.
    void LinuxBackend::publishUsbDevice (udev_device* device)
    {
        const std::string path = udev_device_get_syspath (device);

        UsbIdentity identity;
        identity.vendorId = hexAttribute (device, "idVendor", 0);
        identity.productId = hexAttribute (device, "idProduct", 0);
        identity.releaseNumber = hexAttribute (device, "bcdDevice", 0);
        identity.vendorName = attribute (device, "manufacturer");
        identity.productName = attribute (device, "product");
        // Kept apart from the ids themselves, since a missing id is stored as 0 and could not be
        // told from one that reads 0.
        identity.publishesIds = attribute (device, "idVendor").isNotEmpty() && attribute (device, "idProduct").isNotEmpty();
        identity.publishesNames = identity.vendorName.isNotEmpty() || identity.productName.isNotEmpty();
        // Limited before the cast, which would otherwise wrap: 300 becomes 255 here, not 44.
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

        // Runs after the lock is released and before the registry hears of the device. The second
        // shared pointer is needed because usb was moved into the map.
        if (restorer != nullptr)
            restorer->restoreDriver();

        auto& state = PlatformState::get();
        const std::lock_guard<std::mutex> guard (state.lock);
        state.addUsbEntryLocked (std::make_shared<PlatformState::UsbEntry> (key, identity));
    }

    // Drops a USB device that was unplugged or that stop() clears away. A held one just gives back
    // its reference, as it has no key or registry entry yet.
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
            // Moved out so that the pipe is let go after the lock is released and not by the erase
            // under it.
            pipe = std::move (found->second.pipe);
            usbDevices.erase (found);
        }

        // A burst still under way ends here, handing interface 0 back.
        pipe.reset();

        auto& state = PlatformState::get();
        const std::lock_guard<std::mutex> guard (state.lock);
        state.removeUsbEntryLocked (key);
    }

    // Sends one control request to the device with this key, making its pipe at the first one and
    // using it again for later ones. An unknown key, such as that of an unplugged device, gives
    // kIOReturnNoDevice.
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
                                                                          // The flag is set before the wake, so the worker
                                                                          // finds it when it comes round. The rest is left to
                                                                          // the worker, which alone changes what is announced
                                                                          // while it runs.
                                                                          sendEnded = true;
                                                                          wake(); });

                // This copy keeps the pipe alive during the send even if withdrawUsbDevice removes
                // the device meanwhile.
                pipe = u.second.pipe;
                break;
            }
        }

        // Without the lock: the device answers in its own time, and udev's
        // news of the card going away meanwhile must get through.
        return pipe != nullptr ? pipe->send (request, data) : kIOReturnNoDevice;
    }

} // namespace vtr4
