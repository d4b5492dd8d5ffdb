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

            if (bus != nullptr)
                juce::LinuxEventLoop::unregisterFdCallback (sd_bus_get_fd (bus.get()));

            slots.clear();
        }

        bool start()
        {
            juce::String address;

            if (! findAccessibilityBus (address))
                return false;

            if (const auto error = sd_bus_new (sdbus::Out (bus)); error < 0)
            {
                atspi::debugLine ("cannot make a bus connection: " + sdbus::describe (error));
                return false;
            }

            sd_bus_set_address (bus.get(), address.toRawUTF8());
            sd_bus_set_bus_client (bus.get(), 1);

            if (const auto error = sd_bus_start (bus.get()); error < 0)
            {
                atspi::debugLine ("cannot connect to the accessibility bus at " + address + ": " + sdbus::describe (error));
                return false;
            }

            const char* name = nullptr;
            sd_bus_get_unique_name (bus.get(), &name);
            tree.busName = name != nullptr ? name : "";

            if (juce::String reason; ! atspi::exportInterfaces (bus.get(), tree, slots, reason))
            {
                atspi::debugLine (reason);
                return false;
            }

            if (! embed())
                return false;

            juce::LinuxEventLoop::registerFdCallback (sd_bus_get_fd (bus.get()), [this] (int)
                                                      { process(); });
            events.emplace (bus.get(), tree);
            events->start();

            // The calls above may have read more than their replies.
            process();
            atspi::debugLine ("serving the accessibility tree as " + juce::String (tree.busName));
            return true;
        }

    private:
        /** Asks the session bus where the desktop's accessibility bus is
            (which starts it when the desktop has one). */
        static bool findAccessibilityBus (juce::String& address)
        {
            sdbus::Bus session;

            // Honours DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus.
            if (const auto error = sd_bus_open_user (sdbus::Out (session)); error < 0)
            {
                atspi::debugLine ("no session bus: " + sdbus::describe (error));
                return false;
            }

            sdbus::Error error;
            sdbus::Message call, reply;
            auto result = sd_bus_message_new_method_call (session.get(), sdbus::Out (call), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress");

            // The desktop starts its accessibility bus on this call; a few
            // seconds leave room for that without holding the panel's start
            // for long when something on the session bus hangs.
            if (result >= 0)
                result = sd_bus_call (session.get(), call.get(), 5'000'000, error.get(), sdbus::Out (reply));

            const char* text = nullptr;

            if (result >= 0)
                result = sd_bus_message_read (reply.get(), "s", &text);

            if (result < 0 || text == nullptr || *text == 0)
                atspi::debugLine ("no accessibility bus: " + sdbus::describe (result, error));
            else
                address = juce::String::fromUTF8 (text);

            return address.isNotEmpty();
        }

        bool embed()
        {
            sdbus::Error error;
            sdbus::Message reply;
            auto result = sd_bus_call_method (bus.get(),
                                              ATSPI_DBUS_NAME_REGISTRY,
                                              ATSPI_DBUS_PATH_ROOT,
                                              ATSPI_DBUS_INTERFACE_SOCKET,
                                              "Embed",
                                              error.get(),
                                              sdbus::Out (reply),
                                              "(so)",
                                              tree.busName.c_str(),
                                              ATSPI_DBUS_PATH_ROOT);
            const char* name = nullptr;
            const char* path = nullptr;

            if (result >= 0)
                result = sd_bus_message_read (reply.get(), "(so)", &name, &path);

            if (result < 0)
            {
                atspi::debugLine ("the registry did not take the application: " + sdbus::describe (result, error));
                return false;
            }

            // The registry answers with its unique name, the one its events
            // and calls come from.
            tree.registryName = name;
            tree.registryPath = path;
            return true;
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
        sdbus::Bus bus;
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
