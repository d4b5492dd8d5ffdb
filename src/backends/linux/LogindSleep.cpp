#include "backends/linux/LogindSleep.h"

#include "accessibility/SdBus.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <ctime>

namespace vtr4
{

    namespace
    {
        constexpr const char* logind = "org.freedesktop.login1";
        constexpr const char* managerPath = "/org/freedesktop/login1";
        constexpr const char* managerInterface = "org.freedesktop.login1.Manager";
    } // namespace

    LogindSleep::~LogindSleep()
    {
        stop();
    }

    bool LogindSleep::start (std::function<void (bool)> onPrepareForSleep, juce::String& reason)
    {
        stop();
        prepareForSleep = std::move (onPrepareForSleep);

        // Honours DBUS_SYSTEM_BUS_ADDRESS, as every system bus client does.
        if (const auto error = sd_bus_open_system (sdbus::Out (bus)); error < 0)
        {
            reason = "no system bus: " + sdbus::describe (error);
            return false;
        }

        if (const auto error = sd_bus_match_signal (
                bus.get(),
                sdbus::Out (slot),
                logind,
                managerPath,
                managerInterface,
                "PrepareForSleep",
                [] (sd_bus_message* m, void* data, sd_bus_error* e)
                { return onSignal (m, data, e); },
                this);
            error < 0)
        {
            reason = "cannot listen to logind: " + sdbus::describe (error);
            stop();
            return false;
        }

        if (! takeInhibitor (reason))
        {
            stop();
            return false;
        }

        return true;
    }

    void LogindSleep::stop()
    {
        release();

        slot.reset();
        bus.reset();
    }

    int LogindSleep::getDescriptor() const
    {
        return bus != nullptr ? sd_bus_get_fd (bus.get()) : -1;
    }

    short LogindSleep::getEvents() const
    {
        const auto events = bus != nullptr ? sd_bus_get_events (bus.get()) : 0;
        return (short) juce::jmax (0, events);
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
        return usec <= nowUsec ? 0 : (int) juce::jmin<std::uint64_t> (60000, (usec - nowUsec + 999) / 1000);
    }

    bool LogindSleep::process()
    {
        if (bus == nullptr)
            return false;

        for (;;)
        {
            const auto result = sd_bus_process (bus.get(), nullptr);

            if (result < 0)
            {
                stop();
                return false;
            }

            if (result == 0)
                return true;
        }
    }

    int LogindSleep::onSignal (sd_bus_message* message, void* userData, void*)
    {
        auto* self = static_cast<LogindSleep*> (userData);
        int goingToSleep = 0;

        if (sd_bus_message_read (message, "b", &goingToSleep) >= 0 && self->prepareForSleep)
            self->prepareForSleep (goingToSleep != 0);

        return 0;
    }

    void LogindSleep::release()
    {
        const auto fd = inhibitor.exchange (-1);

        if (fd >= 0)
            close (fd);
    }

    bool LogindSleep::takeInhibitor (juce::String& reason)
    {
        if (bus == nullptr || holdsInhibitor())
            return bus != nullptr;

        sdbus::Error error;
        sdbus::Message reply;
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

        if (! holdsInhibitor())
        {
            reason = "logind gave no inhibitor";
            return false;
        }

        return true;
    }

} // namespace vtr4
