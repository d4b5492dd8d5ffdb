#include "backends/linux/LogindSleep.h"

#include <systemd/sd-bus.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vtr4
{

    namespace
    {
        constexpr const char* logind = "org.freedesktop.login1";
        constexpr const char* managerPath = "/org/freedesktop/login1";
        constexpr const char* managerInterface = "org.freedesktop.login1.Manager";

        juce::String describe (int error, const sd_bus_error* busError)
        {
            if (busError != nullptr && sd_bus_error_is_set (busError) && busError->message != nullptr)
                return juce::String::fromUTF8 (busError->message);

            return juce::String::fromUTF8 (std::strerror (-error));
        }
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
        if (const auto error = sd_bus_open_system (&bus); error < 0)
        {
            bus = nullptr;
            reason = "no system bus: " + describe (error, nullptr);
            return false;
        }

        if (const auto error = sd_bus_match_signal (
                bus,
                &slot,
                logind,
                managerPath,
                managerInterface,
                "PrepareForSleep",
                [] (sd_bus_message* m, void* data, sd_bus_error* e)
                { return onSignal (m, data, e); },
                this);
            error < 0)
        {
            reason = "cannot listen to logind: " + describe (error, nullptr);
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

        if (slot != nullptr)
            sd_bus_slot_unref (slot);

        if (bus != nullptr)
            sd_bus_flush_close_unref (bus);

        slot = nullptr;
        bus = nullptr;
    }

    int LogindSleep::getDescriptor() const
    {
        return bus != nullptr ? sd_bus_get_fd (bus) : -1;
    }

    short LogindSleep::getEvents() const
    {
        const auto events = bus != nullptr ? sd_bus_get_events (bus) : 0;
        return (short) juce::jmax (0, events);
    }

    int LogindSleep::getTimeoutMs() const
    {
        std::uint64_t usec = 0;

        if (bus == nullptr || sd_bus_get_timeout (bus, &usec) < 0 || usec == UINT64_MAX)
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
            const auto result = sd_bus_process (bus, nullptr);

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

        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        const auto result = sd_bus_call_method (bus, logind, managerPath, managerInterface, "Inhibit", &error, &reply, "ssss", "sleep", "VT-R4 Panel", "The panel lets the interface settle first", "delay");

        if (result < 0)
        {
            reason = "logind does not answer: " + describe (result, &error);
            sd_bus_error_free (&error);
            return false;
        }

        int fd = -1;

        // The descriptor belongs to the reply: keep a copy of our own.
        if (sd_bus_message_read (reply, "h", &fd) >= 0 && fd >= 0)
            inhibitor = fcntl (fd, F_DUPFD_CLOEXEC, 3);

        sd_bus_message_unref (reply);

        if (! holdsInhibitor())
        {
            reason = "logind gave no inhibitor";
            return false;
        }

        return true;
    }

} // namespace vtr4
