#pragma once

// The platform and the device layer as the VM test uses them: the panel's
// owner of the device layer, and volume and mute read and written as the
// panel does.

#include "MessagePump.h"
#include "device/DeviceCallbacks.h"
#include "platform/AudioHardware.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vtr4::vmtest
{
    /** The guest is emulated: slow, but never that slow. */
    constexpr int guestPatienceMs = 20000;

    /** Dispatches messages until done() holds, for at most guestPatienceMs. */
    bool pumpUntil (const std::function<bool()>& done);

    /** The owner the device layer reports to, as the panel is. */
    struct Owner
    {
        std::mutex lock;
        std::vector<OLVA_CallbackEvent> events;

        static void callback (void* owner, void*, OLVA_CallbackEvent event)
        {
            const juce::MessageManagerLock mmLock;
            auto& self = *static_cast<Owner*> (owner);
            const std::lock_guard<std::mutex> guard (self.lock);
            self.events.push_back (event);
        }

        bool heard (OLVA_CallbackEvent event)
        {
            const std::lock_guard<std::mutex> guard (lock);
            return std::find (events.begin(), events.end(), event) != events.end();
        }

        /** The arrivals and removals, in order. */
        std::vector<OLVA_CallbackEvent> comings()
        {
            const std::lock_guard<std::mutex> guard (lock);
            std::vector<OLVA_CallbackEvent> found;

            for (auto e : events)
                if (e == DeviceArrived || e == DeviceRemoved)
                    found.push_back (e);

            return found;
        }

        void clear()
        {
            const std::lock_guard<std::mutex> guard (lock);
            events.clear();
        }
    };

    extern Owner owner;

    /** The audio objects with this name. */
    std::vector<AudioObjectID> objectsNamed (const juce::String& name);

    /** Volume in dB and mute of one element, read and written as the panel does. */
    OSStatus readDb (AudioObjectID object, AudioObjectPropertyScope scope, UInt32 element, Float32& db);
    OSStatus writeDb (AudioObjectID object, AudioObjectPropertyScope scope, UInt32 element, Float32 db);
    OSStatus readMute (AudioObjectID object, AudioObjectPropertyScope scope, UInt32 element, UInt32& mute);
    OSStatus writeMute (AudioObjectID object, AudioObjectPropertyScope scope, UInt32 element, UInt32 mute);

    /** Whether the device layer has the interface, and its card is there. */
    bool interfaceAttached();

    /** The device layer's notifications with the owner filled in as the
    panel fills it, and its control channel. */
    void registerOwner();
} // namespace vtr4::vmtest
