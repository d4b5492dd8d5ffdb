/*
 * Keeps the tables of USB devices, handles, ports, notifications and power registrations, and
 * turns changes in them into callbacks on the message thread. A device that arrives, leaves or is
 * rematched is queued in the notifications it matches, and an armed one also posts a message
 * through its port. A port holds its messages until it is scheduled. Posted messages carry ids,
 * not pointers, and look them up again under the lock, so a registration that has ended meanwhile
 * is skipped. Methods ending in Locked leave locking to the caller.
 */
#include "platform/PlatformState.h"

#include "platform/CFInternals.h"

#include <juce_events/juce_events.h>

namespace vtr4
{

    PlatformState& PlatformState::get()
    {
        static PlatformState instance;
        return instance;
    }

    PlatformState::~PlatformState()
    {
        // The thread's tasks use the listener registry: stop it before anything goes.
        notificationThread.stop();

        const std::lock_guard<std::mutex> guard (lock);

        // Each notification owns one reference to its matching dictionary, so every path that
        // drops a notification has to release it first, as here.
        for (auto& n : notifications)
            CFRelease (n.second.matching);
    }

    //==============================================================================
    PlatformState::UsbEntry::UsbEntry (int d, const UsbIdentity& s)
        : device (d),
          spec (s),
          properties (cf::makeDictionary())
    {
        // Takes over the reference to value: both key and value are released once set, so the
        // dictionary must hold its own, and callers pass newly made objects.
        const auto put = [this] (const char* key, CFTypeRef value)
        {
            const auto keyString = cf::makeString (key);
            CFDictionarySetValue (properties, keyString, value);
            CFRelease (keyString);
            CFRelease (value);
        };

        // Unpublished names or ids leave their keys out altogether, so a matching dictionary that
        // asks for one of them does not match this device.
        if (spec.publishesNames)
        {
            put (kUSBVendorString, cf::makeString (spec.vendorName));
            put (kUSBProductString, cf::makeString (spec.productName));
        }

        if (spec.publishesIds)
        {
            put (kUSBVendorID, cf::makeNumber (spec.vendorId));
            put (kUSBProductID, cf::makeNumber (spec.productId));
        }

        put (kUSBDeviceReleaseNumber, cf::makeNumber (spec.releaseNumber));
        put (kUSBDevicePropertyLocationID, cf::makeNumber (device));
    }

    PlatformState::UsbEntry::~UsbEntry()
    {
        CFRelease (properties);
    }

    //==============================================================================
    void PlatformState::resetLocked()
    {
        // Entries are shared, so a holder outside these tables can outlive the clear and still
        // sees the flag.
        for (auto& e : usbEntries)
            e.second->terminated = true;

        for (auto& n : notifications)
            CFRelease (n.second.matching);

        usbEntries.clear();
        handles.clear();
        notifications.clear();
        ports.clear();
        powerRegistrations.clear();
        powerMessagesAwaitingAnswer.clear();
        powerAllowances.clear();
        listeners.clear();
    }

    // Counts as a first match, so both firstMatch and matched notifications are offered the entry.
    void PlatformState::addUsbEntryLocked (const std::shared_ptr<UsbEntry>& entry)
    {
        usbEntries[entry->device] = entry;
        offerToNotificationsLocked (entry, true, false);
    }

    void PlatformState::removeUsbEntryLocked (int deviceKey)
    {
        const auto found = usbEntries.find (deviceKey);

        if (found == usbEntries.end())
            return;

        // Moving the pointer out keeps the entry alive past the erase. It is marked terminated
        // before being offered, and a notification's pending queue then shares ownership of it.
        auto entry = std::move (found->second);
        usbEntries.erase (found);
        entry->terminated = true;
        offerToNotificationsLocked (entry, false, true);
    }

    bool PlatformState::rematchUsbEntryLocked (int deviceKey)
    {
        const auto found = usbEntries.find (deviceKey);

        if (found == usbEntries.end())
            return false;

        // Neither a first match nor a removal, so only notifications of type matched are offered
        // the device.
        offerToNotificationsLocked (found->second, false, false);
        return true;
    }

    //==============================================================================
    io_object_t PlatformState::makeHandle (Handle handle)
    {
        // Numbers count up from 0x1003 and resetLocked does not rewind them, so a handle kept from
        // before a reset does not name a newer object.
        const auto object = nextHandle++;
        handles.emplace (object, std::move (handle));
        return object;
    }

    // Null for an unknown handle or one of another kind; without a kind, any handle will do. The
    // pointer leads into the map and is valid only until that handle is erased.
    PlatformState::Handle* PlatformState::findHandle (io_object_t object, std::optional<HandleKind> kind)
    {
        const auto found = handles.find (object);

        if (found == handles.end() || (kind.has_value() && found->second.kind != *kind))
            return nullptr;

        return &found->second;
    }

    kern_return_t PlatformState::releaseHandleLocked (io_object_t object)
    {
        auto* handle = findHandle (object);

        if (handle == nullptr)
            return KERN_INVALID_NAME;

        // With refs at 2, the first release leaves 1 and keeps the handle; the second reaches 0
        // and goes on to erase it.
        if (--handle->refs > 0)
            return KERN_SUCCESS;

        // Copied first, since handle points into the map and dangles after the erase.
        const auto kind = handle->kind;
        const auto owner = handle->owner;
        handles.erase (object);

        if (kind == HandleKind::iterator)
        {
            // Releasing a notification's iterator ends the notification.
            const auto found = notifications.find (owner);

            if (found != notifications.end())
            {
                CFRelease (found->second.matching);
                notifications.erase (found);
            }
        }
        else if (kind == HandleKind::powerNotifier)
        {
            powerRegistrations.erase (owner);
        }

        return KERN_SUCCESS;
    }

    //==============================================================================
    int PlatformState::makePort()
    {
        const auto id = nextId();
        ports[id] = {};
        return id;
    }

    // Messages still queued on the port are dropped with it, and its notifications end. Power
    // registrations stay but move to port 0; ids from nextId start at 1, so postToPortLocked finds
    // no such port and discards what is sent to them.
    void PlatformState::destroyPortLocked (int portId)
    {
        ports.erase (portId);

        for (auto it = notifications.begin(); it != notifications.end();)
        {
            if (it->second.port == portId)
            {
                CFRelease (it->second.matching);
                it = notifications.erase (it);
            }
            else
            {
                ++it;
            }
        }

        for (auto& r : powerRegistrations)
            if (r.second.port == portId)
                r.second.port = 0;
    }

    // A message for an unknown port is dropped; one for an unscheduled port waits in its queue.
    void PlatformState::postToPortLocked (int portId, std::function<void()> deliver)
    {
        const auto found = ports.find (portId);

        if (found == ports.end())
            return;

        if (found->second.scheduled)
            juce::MessageManager::callAsync (std::move (deliver));
        else
            found->second.queued.push_back (std::move (deliver));
    }

    // Takes the lock itself, and the mutex is not recursive, so the caller must not hold it.
    // Queued messages go out in posting order before the lock is released, so a later post cannot
    // overtake them.
    void PlatformState::setPortScheduled (int portId, bool scheduled)
    {
        const std::lock_guard<std::mutex> guard (lock);
        const auto found = ports.find (portId);

        if (found == ports.end())
            return;

        found->second.scheduled = scheduled;

        if (! scheduled)
            return;

        for (auto& deliver : found->second.queued)
            juce::MessageManager::callAsync (std::move (deliver));

        found->second.queued.clear();
    }

    //==============================================================================
    bool PlatformState::entryMatches (const UsbEntry& entry, CFDictionaryRef matching) const
    {
        // All entries of the matching dictionary must agree, so an empty one matches every device.
        // The provider class is compared with a constant because UsbEntry does not store it as a
        // property. For example, the right class with a different vendor id gives false.
        auto matches = true;

        cf::forEachEntry (matching, [&] (CFTypeRef key, CFTypeRef value)
                          {
        if (cf::toString (key) == kIOProviderClassKey)
        {
            matches = matches && cf::toString (value) == kIOUSBDeviceClassName;
            return;
        }

        const auto* have = CFDictionaryGetValue (entry.properties, key);
        matches = matches && have != nullptr && CFEqual (have, value); });

        return matches;
    }

    // Arrival passes true and false, removal false and true, and a rematch false for both. A
    // removal therefore reaches only notifications of type terminated.
    void PlatformState::offerToNotificationsLocked (const std::shared_ptr<UsbEntry>& entry, bool firstTime, bool terminatedNow)
    {
        for (auto& n : notifications)
        {
            auto& notification = n.second;
            const auto relevant = terminatedNow ? notification.type == MatchingType::terminated
                                                : (notification.type == MatchingType::matched
                                                   || (firstTime && notification.type == MatchingType::firstMatch));

            if (! relevant || ! entryMatches (*entry, notification.matching))
                continue;

            notification.pending.push_back (entry);

            // Only an armed notification sends a message; the rest wait in the
            // iterator for the next drain.
            if (notification.armed)
            {
                // Disarming makes a burst cost one message: if two devices arrive while armed, the
                // first posts and the second only joins pending.
                notification.armed = false;
                notification.messagePending = true;
                postToPortLocked (notification.port, [this, id = n.first]
                                  { deliverMatching (id); });
            }
        }
    }

    // Takes the lock to copy what the call needs, then releases it before calling, so the callback
    // can use functions that lock again. Must not be called with the lock held.
    void PlatformState::deliverMatching (int notificationId)
    {
        IOServiceMatchingCallback callback = nullptr;
        void* refCon = nullptr;
        io_iterator_t iterator = 0;

        {
            const std::lock_guard<std::mutex> guard (lock);
            const auto found = notifications.find (notificationId);

            if (found == notifications.end())
                return;

            found->second.messagePending = false;
            callback = found->second.callback;
            refCon = found->second.refCon;
            iterator = found->second.iterator;
        }

        callback (refCon, iterator);
    }

    //==============================================================================
    intptr_t PlatformState::sendPowerMessageLocked (natural_t messageType)
    {
        // One id serves all registrations for this message; only the can-sleep and will-sleep
        // types are recorded as awaiting an answer.
        const auto messageId = nextPowerMessage++;

        if (messageType == kIOMessageCanSystemSleep || messageType == kIOMessageSystemWillSleep)
            powerMessagesAwaitingAnswer.insert (messageId);

        for (auto& r : powerRegistrations)
        {
            // The registration is looked up at delivery, so one released after posting gets no
            // call.
            postToPortLocked (r.second.port, [this, registration = r.first, messageType, messageId]
                              {
            IOServiceInterestCallback callback = nullptr;
            void* refCon = nullptr;

            {
                const std::lock_guard<std::mutex> guard (lock);
                const auto found = powerRegistrations.find (registration);

                if (found == powerRegistrations.end())
                    return;

                callback = found->second.callback;
                refCon = found->second.refCon;
            }

            // The id travels as the pointer-sized message argument and is not an address to
            // dereference.
            callback (refCon, 0, messageType, reinterpret_cast<void*> (messageId)); });
        }

        return messageId;
    }

} // namespace vtr4
