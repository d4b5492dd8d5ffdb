#pragma once

// The platform and the device layer as the VM test uses them: the panel's
// owner of the device layer, a listener that records what it hears, and
// volume and mute read and written as the panel does.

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

    /** A four-character code as text. */
    std::string fourCC (UInt32 code);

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

    /** Every property change a listener of the platform heard. */
    struct Heard
    {
        std::mutex lock;
        std::vector<std::pair<AudioObjectID, AudioObjectPropertyAddress>> addresses;

        static OSStatus listener (AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress* changes, void* data)
        {
            auto* heard = static_cast<Heard*> (data);
            const std::lock_guard<std::mutex> guard (heard->lock);

            for (UInt32 i = 0; i < count; ++i)
                heard->addresses.push_back ({ object, changes[i] });

            return 0;
        }

        /** The elements heard for this object, selector and scope. */
        std::vector<UInt32> elements (AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope)
        {
            const std::lock_guard<std::mutex> guard (lock);
            std::vector<UInt32> found;

            for (auto& [o, a] : addresses)
                if (o == object && a.mSelector == selector && a.mScope == scope
                    && std::find (found.begin(), found.end(), a.mElement) == found.end())
                    found.push_back (a.mElement);

            std::sort (found.begin(), found.end());
            return found;
        }

        void clear()
        {
            const std::lock_guard<std::mutex> guard (lock);
            addresses.clear();
        }

        /** What was heard, for a failure's message. */
        std::string describe()
        {
            const std::lock_guard<std::mutex> guard (lock);
            std::string result;

            for (auto& [o, a] : addresses)
                result += std::to_string (o) + ":" + fourCC (a.mSelector) + "/"
                          + fourCC (a.mScope) + "/" + std::to_string (a.mElement) + " ";

            return result;
        }
    };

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
