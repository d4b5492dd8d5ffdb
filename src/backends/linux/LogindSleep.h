#pragma once

// Sleep and wake as logind tells them on the system bus: a "delay" inhibitor
// holds a suspend back until the panel has allowed it, and PrepareForSleep
// says when the machine goes to sleep (true) and when it has woken (false).
// The bus connection's descriptor joins the backend's poll; everything but
// release() runs on the backend's worker thread. When the system bus goes
// away, the folder of its socket is watched instead (inotify) and the
// connection made again, the inhibitor taken again, once the bus is back.

#include "accessibility/SdBus.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <string>

namespace vtr4
{

    class LogindSleep
    {
    public:
        ~LogindSleep();

        /** Connects, listens for PrepareForSleep and takes the inhibitor. False
        with a reason when there is no system bus or no logind on it. */
        bool start (std::function<void (bool goingToSleep)> onPrepareForSleep, juce::String& reason);
        void stop();

        /** For poll: the bus's descriptor, or the watch on its socket's folder
        while it is away (-1 when neither), its events and how long the bus
        may wait (-1: no limit). */
        int getDescriptor() const;
        short getEvents() const;
        int getTimeoutMs() const;

        /** Handles what the bus has brought, or tries the bus again when its
        socket's folder changed; false once the connection is lost for good
        (its socket cannot be watched). */
        bool process();

        /** The suspend may go on: lets go of the inhibitor (any thread). */
        void release();

        /** Holds the next suspend back again. */
        bool takeInhibitor (juce::String& reason);

        bool holdsInhibitor() const { return inhibitor.load() >= 0; }

    private:
        static int onSignal (sd_bus_message* message, void* userData, void* error);
        static int onLogindArrived (sd_bus_message* message, void* userData, sd_bus_error* error);

        bool connect (juce::String& reason);
        void disconnect();
        bool watchForTheBus();
        void stopWatching();
        void busFolderChanged();

        sdbus::Bus bus;
        sdbus::Slot slot;
        sdbus::Slot logindArrivals;
        // While the bus is away: an inotify descriptor on its socket's folder.
        int busWatch = -1;
        std::string socketPath;
        std::atomic<int> inhibitor { -1 };
        std::function<void (bool)> prepareForSleep;
    };

} // namespace vtr4
