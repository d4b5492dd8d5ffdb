#include "platform/PlatformState.h"

#include "platform/CFInternals.h"
#include "platform/FaultInjector.h"

#include <juce_events/juce_events.h>

namespace vtr4
{

    PlatformState& PlatformState::get()
    {
        static PlatformState instance;
        return instance;
    }

    PlatformState::PlatformState()
    {
        const std::lock_guard<std::mutex> guard (lock);
        resetLocked (true, false);
    }

    PlatformState::~PlatformState()
    {
        // The thread's tasks use the listener registry: stop it before anything goes.
        notificationThread.stop();

        const std::lock_guard<std::mutex> guard (lock);

        for (auto& n : notifications)
            CFRelease (n.second.matching);
    }

    //==============================================================================
    PlatformState::UsbEntry::UsbEntry (VirtualDeviceId d, const VirtualUsbSpec& s)
        : device (d),
          spec (s),
          properties (cf::makeDictionary())
    {
        const auto put = [this] (const char* key, CFTypeRef value)
        {
            const auto keyString = cf::makeString (key);
            CFDictionarySetValue (properties, keyString, value);
            CFRelease (keyString);
            CFRelease (value);
        };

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
    }

    PlatformState::UsbEntry::~UsbEntry()
    {
        CFRelease (properties);
    }

    //==============================================================================
    void PlatformState::resetLocked (bool interfacePlugged, bool separateObjects)
    {
        for (auto& d : devices)
            if (d.second.usbEntry != nullptr)
                d.second.usbEntry->terminated = true;

        for (auto& n : notifications)
            CFRelease (n.second.matching);

        devices.clear();
        handles.clear();
        notifications.clear();
        ports.clear();
        powerRegistrations.clear();
        powerMessagesAwaitingAnswer.clear();
        powerAllowances.clear();
        listeners.clear();
        FaultInjector::getInstance().clear();

        interfaceId = addDeviceLocked (VirtualDeviceSpec::vantrelR4 (separateObjects));

        if (interfacePlugged)
            plugLocked (devices[interfaceId], 0);
    }

    VirtualDeviceId PlatformState::addDeviceLocked (const VirtualDeviceSpec& spec)
    {
        const auto id = nextId();
        auto& device = devices[id];
        device.id = id;
        device.spec = spec;

        if (spec.audio.has_value())
        {
            device.audio = std::make_unique<VirtualAudioDevice> (*spec.audio, nextAudioObject);
            nextAudioObject += 2;
        }

        if (spec.usb.has_value())
            device.firmware = std::make_unique<VirtualFirmware> (spec.usb->loopbackFirmware);

        return id;
    }

    PlatformState::Device* PlatformState::findDevice (VirtualDeviceId id)
    {
        const auto found = devices.find (id);
        return found != devices.end() ? &found->second : nullptr;
    }

    bool PlatformState::plugLocked (Device& device, int audioDelayMs)
    {
        if (device.plugged)
            return false;

        device.plugged = true;

        if (device.spec.usb.has_value())
        {
            device.firmware->powerCycle();
            device.usbEntry = std::make_shared<UsbEntry> (device.id, *device.spec.usb);
            offerToNotificationsLocked (device.usbEntry, true, false);
        }

        if (device.audio != nullptr)
        {
            const auto delay = audioDelayMs < 0 ? device.spec.audioDelayMs : audioDelayMs;

            if (device.spec.usb.has_value() && delay > 0)
            {
                device.audioDue = Clock::now() + std::chrono::milliseconds (delay);
                scheduleAudioArrival (*device.audioDue);
            }
            else
            {
                device.audioPresent = true;
                listeners.notify (kAudioObjectSystemObject, { { kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain } });
            }
        }

        return true;
    }

    bool PlatformState::unplugLocked (Device& device)
    {
        if (! device.plugged)
            return false;

        device.plugged = false;
        device.audioDue.reset();

        if (device.audioPresent)
        {
            device.audioPresent = false;

            for (auto id : device.audio->getObjectIds())
                listeners.removeAllFor (id);

            listeners.notify (kAudioObjectSystemObject, { { kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain } });
        }

        if (auto entry = std::move (device.usbEntry))
        {
            entry->terminated = true;
            offerToNotificationsLocked (entry, false, true);
        }

        return true;
    }

    bool PlatformState::rematchLocked (Device& device)
    {
        if (! device.plugged || device.usbEntry == nullptr)
            return false;

        offerToNotificationsLocked (device.usbEntry, false, false);
        return true;
    }

    void PlatformState::scheduleAudioArrival (Clock::time_point due)
    {
        notificationThread.postAt (due, [this]
                                   {
        const std::lock_guard<std::mutex> guard (lock);
        updateAudioPresenceLocked(); });
    }

    void PlatformState::updateAudioPresenceLocked()
    {
        const auto now = Clock::now();
        auto appeared = false;

        for (auto& d : devices)
        {
            auto& device = d.second;

            if (device.plugged && device.audioDue.has_value() && *device.audioDue <= now)
            {
                device.audioDue.reset();
                device.audioPresent = true;
                appeared = true;
            }
        }

        if (appeared)
            listeners.notify (kAudioObjectSystemObject, { { kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain } });
    }

    PlatformState::Device* PlatformState::findAudioOwner (AudioObjectID object)
    {
        for (auto& d : devices)
            if (d.second.audioPresent && d.second.audio->ownsObject (object))
                return &d.second;

        return nullptr;
    }

    std::vector<AudioObjectID> PlatformState::getPresentAudioObjects() const
    {
        std::vector<AudioObjectID> ids;

        for (auto& d : devices)
            if (d.second.audioPresent)
                for (auto id : d.second.audio->getObjectIds())
                    ids.push_back (id);

        return ids;
    }

    void PlatformState::notifyChanges (const std::vector<VirtualAudioDevice::Change>& changes)
    {
        for (auto& change : changes)
            listeners.notify (change.object, change.addresses);
    }

    //==============================================================================
    io_object_t PlatformState::makeHandle (Handle handle)
    {
        const auto object = nextHandle++;
        handles.emplace (object, std::move (handle));
        return object;
    }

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

        if (--handle->refs > 0)
            return KERN_SUCCESS;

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
                notification.armed = false;
                notification.messagePending = true;
                postToPortLocked (notification.port, [this, id = n.first]
                                  { deliverMatching (id); });
            }
        }
    }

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
    void PlatformState::sendPowerMessageLocked (natural_t messageType)
    {
        const auto messageId = nextPowerMessage++;

        if (messageType == kIOMessageCanSystemSleep || messageType == kIOMessageSystemWillSleep)
            powerMessagesAwaitingAnswer.insert (messageId);

        for (auto& r : powerRegistrations)
        {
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

            callback (refCon, 0, messageType, reinterpret_cast<void*> (messageId)); });
        }
    }

} // namespace vtr4
