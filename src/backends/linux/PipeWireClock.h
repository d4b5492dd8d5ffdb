#pragma once

// The audio server's graph rate through PipeWire's "settings" metadata: the
// rate the graph is forced to (clock.force-rate, 0 when none) and its default
// rate (clock.rate), followed as anyone changes them, and the forced rate set
// on request. A client on a thread of its own talks to the daemon of the
// user's runtime folder. Without a daemon it watches that folder for the
// daemon's socket and connects when one appears; a daemon that goes away is
// waited for the same way. Callers never wait on the daemon.

#include "platform/AudioHardware.h"

#include <juce_core/juce_core.h>

#include <chrono>
#include <functional>
#include <memory>

namespace vtr4
{

    class PipeWireClock
    {
    public:
        struct State
        {
            bool ready = false; // connected, and the settings known
            UInt32 forcedRate = 0;
            UInt32 defaultRate = 0;

            bool operator== (const State& other) const
            {
                return ready == other.ready && forcedRate == other.forcedRate && defaultRate == other.defaultRate;
            }
            bool operator!= (const State& other) const { return ! operator== (other); }
        };

        /** changed runs on the client's thread whenever the state changes
        through the daemon: it comes or goes, or its settings change. A set
        made here does not call it. */
        explicit PipeWireClock (std::function<void()> changed);
        ~PipeWireClock();

        /** Starts the client. When a daemon is there, waits up to firstAnswer
        for its settings, so that the first reads are right. */
        void start (std::chrono::milliseconds firstAnswer);
        void stop();

        State getState() const;

        /** Asks the daemon to run its graph at the rate. False when no daemon
        with known settings is connected. */
        bool setForcedRate (UInt32 rate);

        /** The daemon's socket the client looks for: $PIPEWIRE_REMOTE or
        "pipewire-0", in $PIPEWIRE_RUNTIME_DIR or $XDG_RUNTIME_DIR. Empty
        when neither folder is set. */
        static juce::String findSocketPath();

    private:
        struct Client;
        std::shared_ptr<Client> client; // used with the atomic shared_ptr calls

        std::function<void()> changed;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PipeWireClock)
    };

} // namespace vtr4
