#pragma once

// Sleep and wake as logind tells them on the system bus: a "delay" inhibitor
// holds a suspend back until the panel has allowed it, and PrepareForSleep
// says when the machine goes to sleep (true) and when it has woken (false).
// The bus connection's descriptor joins the backend's poll; everything but
// release() runs on the backend's worker thread.

#include "accessibility/SdBus.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>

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

        /** For poll: the descriptor (-1 when not connected), its events and how
        long the bus may wait (-1: no limit). */
        int getDescriptor() const;
        short getEvents() const;
        int getTimeoutMs() const;

        /** Handles what the bus has brought; false once the connection is lost. */
        bool process();

        /** The suspend may go on: lets go of the inhibitor (any thread). */
        void release();

        /** Holds the next suspend back again. */
        bool takeInhibitor (juce::String& reason);

        bool holdsInhibitor() const { return inhibitor.load() >= 0; }

    private:
        static int onSignal (sd_bus_message* message, void* userData, void* error);

        sdbus::Bus bus;
        sdbus::Slot slot;
        std::atomic<int> inhibitor { -1 };
        std::function<void (bool)> prepareForSleep;
    };

} // namespace vtr4
