#pragma once

// Owners for sd-bus's reference-counted objects, so that every way out of a
// call lets go of what it took, and the one way a failure is told. Used by
// the accessibility bridge and by the Linux backend's logind client alike.

#include <juce_core/juce_core.h>

#include <systemd/sd-bus.h>

#include <poll.h>

#include <cstring>
#include <memory>

namespace vtr4::sdbus
{

    struct BusCloser
    {
        // Writes what is still queued before it closes.
        void operator() (sd_bus* bus) const noexcept { sd_bus_flush_close_unref (bus); }
    };

    struct MessageUnref
    {
        void operator() (sd_bus_message* message) const noexcept { sd_bus_message_unref (message); }
    };

    struct SlotUnref
    {
        void operator() (sd_bus_slot* slot) const noexcept { sd_bus_slot_unref (slot); }
    };

    using Bus = std::unique_ptr<sd_bus, BusCloser>;
    using Message = std::unique_ptr<sd_bus_message, MessageUnref>;
    using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;

    /** Fills an owner from a call that hands its result out through a pointer:
        `Message reply; sd_bus_call (..., Out (reply));` */
    template <typename Owner>
    class Out
    {
    public:
        explicit Out (Owner& o) : owner (o) {}
        ~Out() { owner.reset (raw); }

        operator typename Owner::pointer *() noexcept { return &raw; }

    private:
        Owner& owner;
        typename Owner::pointer raw = nullptr;

        JUCE_DECLARE_NON_COPYABLE (Out)
    };

    /** An sd_bus_error that is freed when it goes. */
    class Error
    {
    public:
        Error() = default;
        ~Error() { sd_bus_error_free (&error); }

        sd_bus_error* get() noexcept { return &error; }
        const sd_bus_error* get() const noexcept { return &error; }

    private:
        sd_bus_error error = SD_BUS_ERROR_NULL;

        JUCE_DECLARE_NON_COPYABLE (Error)
    };

    /** The bus's own words for a failure when it sent some, else the
        system's for the negative errno an sd-bus call returned. */
    inline juce::String describe (int result, const sd_bus_error* error = nullptr)
    {
        if (error != nullptr && sd_bus_error_is_set (error) && error->message != nullptr)
            return juce::String::fromUTF8 (error->message);

        return juce::String::fromUTF8 (std::strerror (-result));
    }

    inline juce::String describe (int result, const Error& error) { return describe (result, error.get()); }

    /** Writes what the connection still holds: an event loop that waits for
        input alone would leave it queued. */
    inline void flushQueued (sd_bus* bus)
    {
        if ((sd_bus_get_events (bus) & POLLOUT) != 0)
            sd_bus_flush (bus);
    }

} // namespace vtr4::sdbus
