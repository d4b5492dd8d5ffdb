#include "accessibility/AtspiBridge.h"

#include "accessibility/AccessibleTree.h"
#include "accessibility/AtspiEvents.h"
#include "accessibility/AtspiInterfaces.h"
#include "accessibility/SdBus.h"

#include <optional>
#include <string>
#include <vector>

namespace vtr4
{

    //==============================================================================
    /** The connection to the accessibility bus, with the tree it serves, the
        interfaces that answer for it and the events that tell of it. */
    class AtspiBridge::Impl
    {
    public:
        Impl() = default;

        ~Impl()
        {
            // The events first: they stop hearing the framework and send nothing more.
            events.reset();
            embedding.reset();
            asking.reset();
            closeSession();

            if (bus != nullptr)
                juce::LinuxEventLoop::unregisterFdCallback (sd_bus_get_fd (bus.get()));

            slots.clear();
        }

        /** Asks the session bus where the desktop's accessibility bus is; the
            rest follows from the answers, served by the event loop like
            everything else, so a slow or hung bus never holds the panel. */
        bool start()
        {
            // Honours DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus.
            if (const auto error = sd_bus_open_user (sdbus::Out (session)); error < 0)
            {
                atspi::debugLine ("no session bus: " + sdbus::describe (error));
                return false;
            }

            // The desktop starts its accessibility bus on this call, which
            // may take a while.
            if (const auto error = sd_bus_call_method_async (session.get(), sdbus::Out (asking), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", addressArrived, this, "");
                error < 0)
            {
                atspi::debugLine ("cannot ask for the accessibility bus: " + sdbus::describe (error));
                return false;
            }

            juce::LinuxEventLoop::registerFdCallback (sd_bus_get_fd (session.get()), [this] (int)
                                                      { processSession(); });
            processSession();
            return true;
        }

    private:
        static int addressArrived (sd_bus_message* reply, void* self, sd_bus_error*)
        {
            static_cast<Impl*> (self)->connect (reply);
            return 1;
        }

        static int embedded (sd_bus_message* reply, void* self, sd_bus_error*)
        {
            static_cast<Impl*> (self)->serve (reply);
            return 1;
        }

        void connect (sd_bus_message* reply)
        {
            // The session bus is of no more use, but it is closed only once
            // its own processing has returned.
            sessionDone = true;
            const char* text = nullptr;
            auto result = sd_bus_message_get_errno (reply);

            if (result == 0)
                result = sd_bus_message_read (reply, "s", &text);

            if (result < 0 || text == nullptr || *text == 0)
            {
                atspi::debugLine ("no accessibility bus: " + sdbus::describe (result, sd_bus_message_get_error (reply)));
                return;
            }

            const auto address = juce::String::fromUTF8 (text);

            if (const auto error = sd_bus_new (sdbus::Out (bus)); error < 0)
            {
                atspi::debugLine ("cannot make a bus connection: " + sdbus::describe (error));
                return;
            }

            sd_bus_set_address (bus.get(), address.toRawUTF8());
            sd_bus_set_bus_client (bus.get(), 1);

            if (const auto error = sd_bus_start (bus.get()); error < 0)
            {
                atspi::debugLine ("cannot connect to the accessibility bus at " + address + ": " + sdbus::describe (error));
                bus.reset();
                return;
            }

            const char* name = nullptr;
            sd_bus_get_unique_name (bus.get(), &name);
            tree.busName = name != nullptr ? name : "";

            if (juce::String reason; ! atspi::exportInterfaces (bus.get(), tree, slots, reason))
            {
                atspi::debugLine (reason);
                slots.clear();
                bus.reset();
                return;
            }

            // The registry may have to be started first.
            if (const auto error = sd_bus_call_method_async (bus.get(), sdbus::Out (embedding), ATSPI_DBUS_NAME_REGISTRY, ATSPI_DBUS_PATH_ROOT, ATSPI_DBUS_INTERFACE_SOCKET, "Embed", embedded, this, "(so)", tree.busName.c_str(), ATSPI_DBUS_PATH_ROOT);
                error < 0)
            {
                atspi::debugLine ("cannot ask the registry to take the application: " + sdbus::describe (error));
                slots.clear();
                bus.reset();
                return;
            }

            juce::LinuxEventLoop::registerFdCallback (sd_bus_get_fd (bus.get()), [this] (int)
                                                      { process(); });
            process();
        }

        void serve (sd_bus_message* reply)
        {
            const char* name = nullptr;
            const char* path = nullptr;
            auto result = sd_bus_message_get_errno (reply);

            if (result == 0)
                result = sd_bus_message_read (reply, "(so)", &name, &path);

            if (result < 0 || name == nullptr || path == nullptr)
            {
                atspi::debugLine ("the registry did not take the application: " + sdbus::describe (result, sd_bus_message_get_error (reply)));
                return;
            }

            // The registry answers with its unique name, the one its events
            // and calls come from.
            tree.registryName = name;
            tree.registryPath = path;
            events.emplace (bus.get(), tree);
            events->start();
            atspi::debugLine ("serving the accessibility tree as " + juce::String (tree.busName));
        }

        void processSession()
        {
            if (session == nullptr)
                return;

            while (! sessionDone)
            {
                const auto result = sd_bus_process (session.get(), nullptr);

                if (result < 0)
                {
                    atspi::debugLine ("the session bus closed: " + sdbus::describe (result));
                    break;
                }

                if (result == 0)
                {
                    sdbus::flushQueued (session.get());
                    return;
                }
            }

            closeSession();
        }

        void closeSession()
        {
            if (session == nullptr)
                return;

            juce::LinuxEventLoop::unregisterFdCallback (sd_bus_get_fd (session.get()));
            asking.reset();
            session.reset();
        }

        void process()
        {
            if (bus == nullptr || closed)
                return;

            for (;;)
            {
                const auto result = sd_bus_process (bus.get(), nullptr);

                if (result < 0)
                {
                    // The bus went away (the desktop session ends): stop
                    // listening to it rather than being woken forever.
                    atspi::debugLine ("the accessibility bus closed: " + sdbus::describe (result));
                    juce::LinuxEventLoop::unregisterFdCallback (sd_bus_get_fd (bus.get()));
                    closed = true;

                    if (events.has_value())
                        events->stop();

                    return;
                }

                if (result == 0)
                    break;
            }

            if (events.has_value())
                events->flush();
            else
                sdbus::flushQueued (bus.get());
        }

        //==============================================================================
        // Declared in the order they are needed; they go in the reverse.
        sdbus::Bus session;
        sdbus::Slot asking;
        bool sessionDone = false;
        sdbus::Bus bus;
        sdbus::Slot embedding;
        bool closed = false;
        AccessibleTree tree;
        std::vector<sdbus::Slot> slots;
        std::optional<AtspiEvents> events;

        JUCE_DECLARE_NON_COPYABLE (Impl)
    };

    //==============================================================================
    std::unique_ptr<AtspiBridge> AtspiBridge::startIfAccessibilityBusPresent()
    {
        auto impl = std::make_unique<Impl>();

        if (! impl->start())
            return nullptr;

        return std::unique_ptr<AtspiBridge> (new AtspiBridge (std::move (impl)));
    }

    AtspiBridge::AtspiBridge (std::unique_ptr<Impl> i) : impl (std::move (i)) {}

    AtspiBridge::~AtspiBridge() = default;

} // namespace vtr4
