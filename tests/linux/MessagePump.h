#pragma once

// Waiting on the message thread in the Linux backend's tests, faked or on the
// kernel's own driver (the VM test): the platform delivers its USB
// notifications there, so a test waits by dispatching messages, not asleep.

#include "../support/MessagePump.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <memory>

namespace vtr4::test
{
    /** Dispatches messages until done() holds, for at most timeoutMs. */
    inline bool pumpUntil (const std::function<bool()>& done, int timeoutMs = 10000)
    {
        return dispatchUntil (done, timeoutMs);
    }

    /** Runs the message loop until what the platform posted to it so far
    (its USB notifications among them) has been delivered. */
    inline bool deliverPosted (int timeoutMs = 10000)
    {
        // Shared, so that a message delivered after a timeout finds it still there.
        auto delivered = std::make_shared<std::atomic<bool>> (false);
        juce::MessageManager::callAsync ([delivered]
                                         { *delivered = true; });
        return pumpUntil ([delivered]
                          { return delivered->load(); },
                          timeoutMs);
    }
} // namespace vtr4::test
