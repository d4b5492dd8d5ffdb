/*
 * Brings the hardware side up and down and runs the loop that reacts to change. start() opens the
 * udev monitor before it lists what is present, feeds both through handleDevice and launches the
 * worker last. run() then waits in poll on four fixed descriptors plus those of the cards and
 * passes on what it hears. Other threads reach the loop through wake() and the flags stopping and
 * sendEnded. The mutex guards the maps of cards and USB devices; refused cards and held USB
 * devices have no lock, so stop() joins the worker before it touches them.
 */
#include "backends/linux/LinuxBackend.h"

#include "platform/LocalSocket.h"
#include "platform/PlatformState.h"

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iostream>

namespace vtr4
{

    LinuxBackend& LinuxBackend::get()
    {
        // The runtime first, so that it outlives this at exit.
        PlatformState::get();
        static LinuxBackend instance;
        return instance;
    }

    LinuxBackend::~LinuxBackend()
    {
        // A std::thread destroyed while still joinable ends the program, so the worker has to be
        // joined here at the latest.
        stop();
    }

    bool LinuxBackend::start (juce::String& error)
    {
        stop();
        // Comes after stop(), which sets the flag: left true, it would make run() return before
        // its first poll.
        stopping = false;

        {
            auto& state = PlatformState::get();
            const std::lock_guard<std::mutex> guard (state.lock);
            // The guard's scope ends with this call because publishUsbDevice, reached further
            // down, locks the same non-recursive mutex.
            state.resetLocked();
        }

        juce::String noFolder;
        // The reason for a missing folder is dropped: publishUsbDevice then just leaves the marker
        // file unset.
        runtimeFolder = getUserRuntimeDirectory (noFolder);
        rateNoticeGiven = false;
        startAudioServer();

        context = udev_new();

        if (context == nullptr)
        {
            error = "cannot reach udev: " + juce::String (std::strerror (errno));
            return false;
        }

        // The descriptor is a counter, so several wakes before the worker gets to it merge into
        // one.
        wakeFd = eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK);

        if (wakeFd < 0)
        {
            error = "cannot make an event descriptor: " + juce::String (std::strerror (errno));
            stop();
            return false;
        }

        // A card whose control device refuses us is tried again when the
        // node's attributes change (logind grants access by ACL).
        attributeWatch = inotify_init1 (IN_CLOEXEC | IN_NONBLOCK);

        if (attributeWatch < 0)
            std::cerr << "vtr4-panel: cannot watch device nodes, so a card refused at first is tried again only on udev's news of it: "
                      << std::strerror (errno) << std::endl;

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
            // The match on subsystem also brings USB interfaces and the PCM and control nodes of
            // sound cards; handleDevice passes over those.
            udev_enumerate_scan_devices (enumerate);

            udev_list_entry* entry = nullptr;
            udev_list_entry_foreach (entry, udev_enumerate_get_list_entry (enumerate))
            {
                if (auto* device = udev_device_new_from_syspath (context, udev_list_entry_get_name (entry)))
                {
                    // A null action means the device was here already: a USB device is then
                    // published at once instead of being held for its card. USB goes first, so a
                    // card offered in the second round finds its device in the map.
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

        // Started last, since handleDevice above has used refusedCards and heldUsbDevices on this
        // thread without a lock.
        worker = std::thread ([this]
                              { run(); });
        return true;
    }

    void LinuxBackend::stop()
    {
        stopping = true;
        audioServer.stop();
        levels.stop();

        if (worker.joinable())
        {
            // With nothing held and no bus timeout the worker sleeps in poll without limit, so the
            // flag alone would leave join() waiting.
            wake();
            worker.join();
        }

        sleep.stop();

        for (auto& held : heldUsbDevices)
            udev_device_unref (held.second.device);

        heldUsbDevices.clear();

        // The paths are copied first because the withdraw calls lock the same mutex and erase from
        // the maps, which would deadlock under the guard and break a loop over the maps.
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

        // Released after the withdrawals, since withdrawCard still removes inotify watches through
        // attributeWatch.
        if (monitor != nullptr)
            udev_monitor_unref (monitor);

        if (context != nullptr)
            udev_unref (context);

        if (wakeFd >= 0)
            close (wakeFd);

        if (attributeWatch >= 0)
            close (attributeWatch);

        refusedCards.clear();
        attributeWatch = -1;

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
            // The code below reads these four by index: 0 wake, 1 udev, 2 the system bus, 3 node
            // attributes. The cards' descriptors follow from index 4. The list is built anew on
            // each pass, so cards that came or went are taken into account.
            std::vector<pollfd> descriptors { { wakeFd, POLLIN, 0 }, { monitorFd, POLLIN, 0 }, { sleep.getDescriptor(), sleep.getEvents(), 0 }, { attributeWatch, POLLIN, 0 } };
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

                    // The range is half open: two cards with 2 and 1 descriptors get 4 to 6 and 6
                    // to 7. The id is kept rather than a pointer, as udev's news may withdraw the
                    // card before its events are read.
                    cardRanges.push_back ({ c.second.id, { first, descriptors.size() } });
                }
            }

            // Sleeps until udev, a card or stop() has something to say, or a
            // USB device held back for its card has waited long enough.
            const auto heldWait = msUntilHeldUsbDeviceExpires(), busWait = sleep.getTimeoutMs();
            // A negative wait means no limit, so it yields to the other one: 3000 and -1 give
            // 3000, 3000 and 500 give 500, and -1 twice sleeps until an event.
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
                // Reading sets the counter back to zero; otherwise each later poll would return at
                // once.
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

            // An empty path matches no card, so this call publishes just the devices whose wait is
            // over.
            publishHeldUsbDevices ({}, true);

            if (attributeWatch >= 0 && (descriptors[3].revents & POLLIN) != 0)
                readAttributeChanges();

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

            // Reads and clears the flag in one step: a send that ends after this sets it again,
            // and its wake() brings another pass.
            if (sendEnded.exchange (false))
                settleAfterSends();
        }
    }

} // namespace vtr4
