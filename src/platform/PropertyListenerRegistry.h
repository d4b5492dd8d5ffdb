#pragma once

// The audio property listeners of every object, and their calls on the
// platform's notification thread: one call per listener and change, carrying
// the changed addresses that match the listener's address. Removing a
// listener waits for its call in flight, unless it is removed from within a
// listener call (the wait would never end).

#include "platform/AudioHardware.h"
#include "platform/NotificationThread.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace vtr4
{

    class PropertyListenerRegistry
    {
    public:
        explicit PropertyListenerRegistry (NotificationThread& thread);

        /** Adding the same object, address, listener and data again changes nothing. */
        void add (AudioObjectID object, const AudioObjectPropertyAddress& address, AudioObjectPropertyListenerProc proc, void* data);

        /** False when no such registration exists. Waits for a call of proc with
        data on that object in flight either way. */
        bool remove (AudioObjectID object, const AudioObjectPropertyAddress& address, AudioObjectPropertyListenerProc proc, void* data);

        /** The object is gone: its listeners are dropped without waiting. */
        void removeAllFor (AudioObjectID object);
        void clear();

        /** Queues the calls for a change of object. */
        void notify (AudioObjectID object, std::vector<AudioObjectPropertyAddress> changed);

        static bool addressMatches (const AudioObjectPropertyAddress& registered, const AudioObjectPropertyAddress& changed);

    private:
        struct Registration
        {
            std::uint64_t serial;
            AudioObjectID object;
            AudioObjectPropertyAddress address;
            AudioObjectPropertyListenerProc proc;
            void* data;
        };

        struct Call
        {
            AudioObjectID object = 0;
            AudioObjectPropertyListenerProc proc = nullptr;
            void* data = nullptr;
        };

        void dispatch (AudioObjectID object, const std::vector<AudioObjectPropertyAddress>& changed);
        bool isRegistered (std::uint64_t serial) const;

        NotificationThread& thread;
        mutable std::mutex lock;
        std::condition_variable callFinished;
        std::vector<Registration> registrations;
        std::uint64_t nextSerial = 1;
        bool callInFlight = false;
        Call current;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PropertyListenerRegistry)
    };

} // namespace vtr4
