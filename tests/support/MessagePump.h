#pragma once

// Waiting in a test that runs on the message thread: what it waits for is
// delivered there, so it dispatches messages rather than sleep.

#include <juce_events/juce_events.h>

#include <functional>

namespace vtr4::test
{
    /** Dispatches messages until done() holds, for at most timeoutMs. */
    inline bool dispatchUntil (const std::function<bool()>& done, int timeoutMs)
    {
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

        while (! done())
        {
            if (juce::Time::getMillisecondCounter() >= end)
                return false;

            juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
        }

        return true;
    }
} // namespace vtr4::test
