#pragma once

// One panel per user. The first launch holds a lock in the user's runtime
// folder and answers on a socket beside it; a later launch hands its command
// line over that socket and exits.

#include "platform/LocalSocket.h"

#include <juce_events/juce_events.h>

#include <functional>
#include <memory>

class InstanceGuard
{
public:
    /** Largest message accepted: the application name, "/" and a command line. */
    static constexpr size_t maxMessageBytes = 4096;

    explicit InstanceGuard (juce::String applicationName);
    ~InstanceGuard();

    enum class Outcome
    {
        firstInstance, // we hold the lock; call startListening() once running
        handedOver, // another panel runs and got our command line
        unavailable, // no safe runtime folder or lock: run without the guard
        unreachable // another panel holds the lock but did not take our command line
    };

    /** Takes the lock or forwards the command line to the holder of it. */
    Outcome acquireOrForward (const juce::String& commandLine, juce::String& error);

    /** Starts delivering forwarded command lines to the callback, on the
        message thread. Only messages that begin with the application name and
        "/" are passed on, with that prefix removed. */
    void startListening (std::function<void (const juce::String&)> onCommandLine);

    juce::File getSocketFile() const;

    /** One line saying why and where the runtime folder fell back to one in
        the user's home, or empty when $XDG_RUNTIME_DIR was used. */
    const juce::String& getFallbackNote() const noexcept { return fallbackNote; }

private:
    juce::String applicationName;
    juce::File folder;
    juce::String fallbackNote;
    int lockFd = -1;
    std::unique_ptr<vtr4::LocalSocketServer> server;
    std::shared_ptr<std::function<void (const juce::String&)>> callback;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (InstanceGuard)
};
