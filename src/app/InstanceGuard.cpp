/*
 * Decides with a non-blocking flock() whether this process becomes the panel or passes its command
 * line on. The winner binds the socket at once, but the server starts only in startListening(), so
 * a later launch may have to wait in between. The loser sends its message again and again until a
 * reply comes or the deadline passes. The callback sits behind a shared pointer that queued
 * messages hold too, so emptying it silences them even after the guard is gone.
 */
#include "app/InstanceGuard.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace
{
    constexpr const char* lockName = "vtr4-panel.lock";
    constexpr const char* socketName = "vtr4-panel.sock";

    // The whole hand-over, tries included, ends within this. The running
    // panel binds its socket right after taking the lock, so a refused
    // connection only lasts a moment, and it answers once it runs; a panel
    // still starting may take a few seconds to.
    constexpr int handOverTimeoutMs = 10000;
    constexpr int connectRetryMs = 100;
} // namespace

InstanceGuard::InstanceGuard (juce::String name)
    : applicationName (std::move (name)),
      callback (std::make_shared<std::function<void (const juce::String&)>>())
{
}

InstanceGuard::~InstanceGuard()
{
    if (server != nullptr)
        server->stop();

    *callback = nullptr;
    server.reset();

    // Closing the descriptor gives up the lock, so it comes last: no other launch can become the
    // holder while this server still exists.
    if (lockFd >= 0)
        ::close (lockFd);
}

juce::File InstanceGuard::getSocketFile() const
{
    return folder.getChildFile (socketName);
}

InstanceGuard::Outcome InstanceGuard::acquireOrForward (const juce::String& commandLine, juce::String& error)
{
    folder = vtr4::getUserRuntimeDirectory (error, &fallbackNote);

    if (folder == juce::File())
        return Outcome::unavailable;

    const auto lockPath = folder.getChildFile (lockName).getFullPathName();
    // O_CLOEXEC keeps the descriptor out of programs the panel starts, which would otherwise hold
    // the lock on after the panel quits.
    lockFd = ::open (lockPath.toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);

    if (lockFd < 0)
    {
        error = "cannot open " + lockPath + ": " + juce::String (std::strerror (errno));
        return Outcome::unavailable;
    }

    if (::flock (lockFd, LOCK_EX | LOCK_NB) == 0)
    {
        // We hold the lock, so any socket file left there belongs to a
        // panel that crashed: bind() replaces it.
        server = std::make_unique<vtr4::LocalSocketServer> (
            getSocketFile(),
            [appPrefix = applicationName + "/", cb = callback] (const std::string& request) -> std::string
            {
                const auto message = juce::String::fromUTF8 (request.data(), (int) request.size());

                if (! message.startsWith (appPrefix))
                    return "refused";

                // The reply "ok" means queued, not carried out. With the name "VT-R4 Panel", the
                // message "VT-R4 Panel//init" delivers "/init", and an empty command line delivers
                // an empty string.
                juce::MessageManager::callAsync ([cb, rest = message.substring (appPrefix.length())]
                                                 {
                                                     if (*cb)
                                                         (*cb) (rest); });
                return "ok";
            },
            maxMessageBytes);

        if (! server->bind (error))
        {
            server.reset();
            return Outcome::unavailable;
        }

        return Outcome::firstInstance;
    }

    ::close (lockFd);
    lockFd = -1;

    const auto message = (applicationName + "/" + commandLine).toStdString();

    if (message.size() > maxMessageBytes)
    {
        error = "the command line is too long to hand to the running panel";
        return Outcome::unreachable;
    }

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds (handOverTimeoutMs);

    for (;;)
    {
        // Each try gets only what is left of the one deadline: after 3 seconds of failed tries,
        // the next may take 7000 ms.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now()).count();

        if (left <= 0)
            return Outcome::unreachable;

        std::string reply;

        if (vtr4::localSocketExchange (getSocketFile(), message, reply, (int) left, error))
        {
            if (reply == "ok")
                return Outcome::handedOver;

            error = "the running panel refused the command line";
            return Outcome::unreachable;
        }

        juce::Thread::sleep (connectRetryMs);
    }
}

// Call on the message thread, where queued deliveries read the same function without a lock;
// nullptr makes them do nothing.
void InstanceGuard::startListening (std::function<void (const juce::String&)> onCommandLine)
{
    *callback = std::move (onCommandLine);

    if (server != nullptr)
        server->start();
}
