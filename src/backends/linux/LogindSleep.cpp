/*
 * Keeps a connection to the system bus, on which logind announces sleep and wake, and a descriptor
 * that delays a suspend for as long as it is open. start() makes both; the owner then polls
 * getDescriptor() with getEvents() and getTimeoutMs(), and calls process(), from which the signal
 * handlers run. If the connection breaks, process() puts an inotify watch in its place, and the
 * same poll later leads to a new connection. After release() the owner has to call takeInhibitor()
 * again, since the wake signal is only passed on to its callback.
 */
#include "backends/linux/LogindSleep.h"

#include "accessibility/SdBus.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <iostream>

namespace vtr4
{

    namespace
    {
        constexpr const char* logind = "org.freedesktop.login1";
        constexpr const char* managerPath = "/org/freedesktop/login1";
        constexpr const char* managerInterface = "org.freedesktop.login1.Manager";

        /** A D-Bus address value with its %XX escapes undone. */
        std::string unescape (const std::string& value)
        {
            std::string result;

            for (size_t i = 0; i < value.size(); ++i)
            {
                // An escape needs two characters after the sign, so a % too close to the end is
                // copied as it stands. In a%20b the sign is at index 1, the digits 20 become a
                // space and i skips over them.
                if (value[i] == '%' && i + 2 < value.size())
                {
                    result += (char) std::strtol (value.substr (i + 1, 2).c_str(), nullptr, 16);
                    i += 2;
                }
                else
                {
                    result += value[i];
                }
            }

            return result;
        }

        /** The path of the system bus's socket as sd-bus finds the bus
            (DBUS_SYSTEM_BUS_ADDRESS, else the default): the first unix
            address with a path. Empty when there is none to watch (an
            abstract socket, TCP). */
        std::string systemBusSocketPath()
        {
            const auto* variable = std::getenv ("DBUS_SYSTEM_BUS_ADDRESS");
            const juce::String addresses = variable != nullptr && *variable != 0 ? variable : "unix:path=/run/dbus/system_bus_socket";

            for (const auto& address : juce::StringArray::fromTokens (addresses, ";", ""))
            {
                if (! address.startsWith ("unix:"))
                    continue;

                // The pairs are split before the escapes are undone, so an escaped comma (%2c) in
                // a path does not cut it short. From unix:path=/tmp/a%20b,guid=1 comes "/tmp/a b".
                for (const auto& pair : juce::StringArray::fromTokens (address.substring (5), ",", ""))
                    if (pair.startsWith ("path="))
                        return unescape (pair.substring (5).toStdString());
            }

            return {};
        }
    } // namespace

    LogindSleep::~LogindSleep()
    {
        stop();
    }

    bool LogindSleep::start (std::function<void (bool)> onPrepareForSleep, juce::String& reason)
    {
        // Starting again begins from nothing: an earlier connection, watch and inhibitor are let
        // go first, so that none of them leaks.
        stop();
        prepareForSleep = std::move (onPrepareForSleep);

        // A bus without logind is a failure here, whereas busFolderChanged() puts up with it and
        // waits for logind to arrive.
        if (! connect (reason) || ! takeInhibitor (reason))
        {
            stop();
            return false;
        }

        return true;
    }

    void LogindSleep::stop()
    {
        disconnect();
        stopWatching();
    }

    bool LogindSleep::connect (juce::String& reason)
    {
        // Honours DBUS_SYSTEM_BUS_ADDRESS, as every system bus client does.
        if (const auto error = sd_bus_open_system (sdbus::Out (bus)); error < 0)
        {
            reason = "no system bus: " + sdbus::describe (error);
            return false;
        }

        // Both matches are given this as their user data, so the object must stay at its address
        // until disconnect() has dropped the slots.
        auto error = sd_bus_match_signal (
            bus.get(),
            sdbus::Out (slot),
            logind,
            managerPath,
            managerInterface,
            "PrepareForSleep",
            [] (sd_bus_message* m, void* data, sd_bus_error* e)
            { return onSignal (m, data, e); },
            this);

        // Back with the bus, logind may come after the panel: its inhibitor
        // is taken when it does.
        if (error >= 0)
            error = sd_bus_add_match (bus.get(),
                                      sdbus::Out (logindArrivals),
                                      "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                                      "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.freedesktop.login1'",
                                      onLogindArrived,
                                      this);

        if (error < 0)
        {
            reason = "cannot listen to logind: " + sdbus::describe (error);
            disconnect();
            return false;
        }

        return true;
    }

    // Also cleans up after a connect() that got only halfway. The inhibitor goes first, as a panel
    // that no longer hears of a sleep must not delay it, and the slots go before the bus they
    // belong to.
    void LogindSleep::disconnect()
    {
        release();
        logindArrivals.reset();
        slot.reset();
        bus.reset();
    }

    // The answer changes when the bus is lost or found again, so it has to be asked for anew
    // before each poll.
    int LogindSleep::getDescriptor() const
    {
        return bus != nullptr ? sd_bus_get_fd (bus.get()) : busWatch;
    }

    short LogindSleep::getEvents() const
    {
        if (bus == nullptr)
            return busWatch >= 0 ? POLLIN : 0;

        // An error from sd-bus is negative and would turn into a mask of stray bits, so it becomes
        // 0.
        return (short) juce::jmax (0, sd_bus_get_events (bus.get()));
    }

    int LogindSleep::getTimeoutMs() const
    {
        std::uint64_t usec = 0;

        if (bus == nullptr || sd_bus_get_timeout (bus.get(), &usec) < 0 || usec == UINT64_MAX)
            return -1;

        // The bus gives an absolute time on the monotonic clock.
        timespec now {};
        clock_gettime (CLOCK_MONOTONIC, &now);
        const auto nowUsec = (std::uint64_t) now.tv_sec * 1000000u + (std::uint64_t) now.tv_nsec / 1000u;
        // Rounded up, so that poll does not wake just before the time and spin: with 1500
        // microseconds to go, (1500 + 999) / 1000 gives 2 ms. The cap of one minute keeps the
        // value within an int; waking early only means asking again.
        return usec <= nowUsec ? 0 : (int) juce::jmin<std::uint64_t> (60000, (usec - nowUsec + 999) / 1000);
    }

    bool LogindSleep::process()
    {
        if (bus == nullptr)
        {
            if (busWatch < 0)
                return false;

            busFolderChanged();
            return true;
        }

        // One wake-up of the poll can stand for several queued messages, and a call handles one at
        // most, so it goes on until sd-bus reports nothing left to do.
        for (;;)
        {
            const auto result = sd_bus_process (bus.get(), nullptr);

            if (result < 0)
            {
                // This leaves bus null, which is what makes getDescriptor(), getEvents() and the
                // next process() turn to the watch.
                disconnect();

                if (! watchForTheBus())
                    return false;

                std::cerr << "vtr4-panel: the system bus went away: sleep and wake are heard again once it is back" << std::endl;

                // It may be back already.
                busFolderChanged();
                return true;
            }

            if (result == 0)
                return true;
        }
    }

    bool LogindSleep::watchForTheBus()
    {
        const auto path = systemBusSocketPath();
        const auto slash = path.find_last_of ('/');

        // Catches the empty path too, which stands for a bus that has no socket file to watch.
        if (slash == std::string::npos)
            return false;

        busWatch = inotify_init1 (IN_NONBLOCK | IN_CLOEXEC);

        // A socket is made in its folder, moved there, or given its mode
        // once the bus listens on it.
        if (busWatch < 0 || inotify_add_watch (busWatch, slash == 0 ? "/" : path.substr (0, slash).c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB) < 0)
        {
            stopWatching();
            return false;
        }

        // Set once the watch stands; busFolderChanged() looks for the socket under this path. For
        // /run/dbus/system_bus_socket the folder watched is /run/dbus.
        socketPath = path;
        return true;
    }

    void LogindSleep::stopWatching()
    {
        if (busWatch >= 0)
            close (busWatch);

        busWatch = -1;
    }

    void LogindSleep::busFolderChanged()
    {
        // What changed does not matter: the socket is tried whenever it is there.
        char events[4096];

        // The events have to be read away, or poll would report the descriptor again at once. It
        // is non-blocking, so the read fails rather than waits when nothing is left.
        while (read (busWatch, events, sizeof (events)) > 0)
        {
        }

        struct stat status = {};

        if (stat (socketPath.c_str(), &status) != 0 || ! S_ISSOCK (status.st_mode))
            return;

        // A socket that does not take connections yet is tried again at
        // its next change.
        if (juce::String reason; ! connect (reason))
            return;

        // Done only after connecting, so that a failed try keeps the watch and with it the next
        // chance.
        stopWatching();

        // Logind may not be on the new bus yet: then its arrival takes it.
        juce::String reason;
        takeInhibitor (reason);
    }

    int LogindSleep::onLogindArrived (sd_bus_message* message, void* userData, sd_bus_error*)
    {
        auto* self = static_cast<LogindSleep*> (userData);
        const char* name = nullptr;
        const char* oldOwner = nullptr;
        const char* newOwner = nullptr;

        // An empty new owner means that logind has left the bus, so there is nobody to ask for an
        // inhibitor.
        if (sd_bus_message_read (message, "sss", &name, &oldOwner, &newOwner) < 0 || newOwner == nullptr || *newOwner == 0)
            return 0;

        if (juce::String reason; ! self->takeInhibitor (reason))
            std::cerr << "vtr4-panel: the next sleep will not wait for the panel: " << reason << std::endl;

        return 0;
    }

    int LogindSleep::onSignal (sd_bus_message* message, void* userData, void*)
    {
        auto* self = static_cast<LogindSleep*> (userData);
        // sd-bus writes a boolean as an int; a bool here would be overrun.
        int goingToSleep = 0;

        if (sd_bus_message_read (message, "b", &goingToSleep) >= 0 && self->prepareForSleep)
            self->prepareForSleep (goingToSleep != 0);

        return 0;
    }

    void LogindSleep::release()
    {
        // The exchange hands the descriptor to one caller only, so two threads releasing at once
        // cannot close it twice. Closing it is what tells logind to go on.
        const auto fd = inhibitor.exchange (-1);

        if (fd >= 0)
            close (fd);
    }

    bool LogindSleep::takeInhibitor (juce::String& reason)
    {
        // Asking while an inhibitor is held succeeds without a call; a second descriptor would
        // overwrite the first, which then stayed open and went on delaying the suspend.
        if (bus == nullptr || holdsInhibitor())
            return bus != nullptr;

        sdbus::Error error;
        sdbus::Message reply;
        // This waits for logind's reply, so the calling thread stands still until it comes or the
        // call times out.
        const auto result = sd_bus_call_method (bus.get(), logind, managerPath, managerInterface, "Inhibit", error.get(), sdbus::Out (reply), "ssss", "sleep", "VT-R4 Panel", "The panel lets the interface settle first", "delay");

        if (result < 0)
        {
            reason = "logind does not answer: " + sdbus::describe (result, error);
            return false;
        }

        int fd = -1;

        // The descriptor belongs to the reply: keep a copy of our own.
        if (sd_bus_message_read (reply.get(), "h", &fd) >= 0 && fd >= 0)
            inhibitor = fcntl (fd, F_DUPFD_CLOEXEC, 3);

        // One test covers both failures: an unread descriptor leaves inhibitor at -1, and a failed
        // fcntl() stores -1. The 3 given to fcntl() keeps the copy clear of the standard streams.
        if (! holdsInhibitor())
        {
            reason = "logind gave no inhibitor";
            return false;
        }

        return true;
    }

} // namespace vtr4
