// The screen-reader bridge's start against a desktop's buses: a private
// session bus whose accessibility-bus service (python3-dbusmock) answers only
// when the test lets it, and a private accessibility bus with the registry's
// mock. The start must not wait for either: a desktop that is slow to start
// its accessibility bus would hold the panel's first frame.

#include "accessibility/AtspiBridge.h"
#include "support/ChildProgram.h"
#include "support/MessagePump.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace
{
    using vtr4::test::ChildProgram;
    using vtr4::test::commandOutput;

    /** Waits outside the message loop, for the buses and mocks to start. */
    bool settle (const std::function<bool()>& condition)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (20);

        while (! condition())
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;

            std::this_thread::sleep_for (std::chrono::milliseconds (20));
        }

        return true;
    }

    /** The desktop's two buses in a folder of the test's, and the test
        process's DBUS_SESSION_BUS_ADDRESS pointing at the session one. */
    class DesktopBuses
    {
    public:
        DesktopBuses()
        {
            char name[] = "/tmp/vtr4-atspi-XXXXXX";
            folder = mkdtemp (name);
            session = "unix:path=" + folder + "/session";
            accessibility = "unix:path=" + folder + "/a11y";
            trigger = folder + "/answer";
            const auto* before = std::getenv ("DBUS_SESSION_BUS_ADDRESS");
            saved = before != nullptr ? std::optional<std::string> (before) : std::nullopt;
        }

        ~DesktopBuses()
        {
            registry.reset();
            launcher.reset();
            sessionDaemon.reset();
            accessibilityDaemon.reset();

            if (saved.has_value())
                ::setenv ("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
            else
                ::unsetenv ("DBUS_SESSION_BUS_ADDRESS");

            commandOutput ("rm -rf '" + folder + "'");
        }

        /** Both buses; on the accessibility bus the registry, which takes
            any application; on the session bus the service that tells the
            accessibility bus's address once the test calls answer(). */
        bool start()
        {
            sessionDaemon = daemonAt (session);
            accessibilityDaemon = daemonAt (accessibility);

            if (! settle ([this]
                          { return busctl (session, "list").has_value() && busctl (accessibility, "list").has_value(); }))
                return false;

            registry = mockOn (accessibility, { "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root", "org.a11y.atspi.Socket" });

            if (! settle ([this]
                          { return busctl (accessibility, "status org.a11y.atspi.Registry").has_value(); })
                || ! busctl (accessibility, "call org.a11y.atspi.Registry /org/a11y/atspi/accessible/root org.freedesktop.DBus.Mock AddMethod "
                                            "sssss org.a11y.atspi.Socket Embed '(so)' '(so)' "
                                            "\"ret = ('org.a11y.atspi.Registry', '/org/a11y/atspi/accessible/root')\"")
                         .has_value())
                return false;

            launcher = mockOn (session, { "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus" });
            // Double quotes only: the shell's single ones hold it.
            const auto code = "import os, time\nwhile not os.path.exists(\"" + trigger + "\"):\n    time.sleep(0.01)\nret = open(\"" + trigger + "\").read()";

            if (! settle ([this]
                          { return busctl (session, "status org.a11y.Bus").has_value(); })
                || ! busctl (session, "call org.a11y.Bus /org/a11y/bus org.freedesktop.DBus.Mock AddMethod sssss org.a11y.Bus GetAddress '' s '" + code + "'").has_value())
                return false;

            ::setenv ("DBUS_SESSION_BUS_ADDRESS", session.c_str(), 1);
            return true;
        }

        /** The accessibility bus's address, told at last. */
        void answer() const
        {
            const auto part = trigger + ".part";
            commandOutput ("printf '%s' '" + accessibility + "' > '" + part + "' && mv '" + part + "' '" + trigger + "'");
        }

        /** How many applications asked the registry to take them. */
        int embeddings() const
        {
            const auto calls = busctl (accessibility, "call org.a11y.atspi.Registry /org/a11y/atspi/accessible/root org.freedesktop.DBus.Mock GetMethodCalls s Embed");
            return calls.has_value() && calls->rfind ("a(tav) ", 0) == 0 ? std::atoi (calls->c_str() + 7) : -1;
        }

    private:
        static std::optional<std::string> busctl (const std::string& address, const std::string& arguments)
        {
            return commandOutput ("busctl --address=" + address + " " + arguments);
        }

        static std::unique_ptr<ChildProgram> daemonAt (const std::string& address)
        {
            return std::make_unique<ChildProgram> (std::vector<std::string> { "dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf", "--nofork", "--address=" + address });
        }

        /** A mock service on the bus at this address (dbusmock takes the
            session bus from the environment). */
        static std::unique_ptr<ChildProgram> mockOn (const std::string& address, std::vector<std::string> nameObjectInterface)
        {
            ::setenv ("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
            std::vector<std::string> arguments { "/usr/bin/python3", "-m", "dbusmock", "--session" };
            arguments.insert (arguments.end(), nameObjectInterface.begin(), nameObjectInterface.end());
            return std::make_unique<ChildProgram> (arguments);
        }

        std::string folder, session, accessibility, trigger;
        std::optional<std::string> saved;
        std::unique_ptr<ChildProgram> sessionDaemon, accessibilityDaemon, registry, launcher;
    };
} // namespace

TEST (AtspiBridgeStartTest, TheStartWaitsForNeitherBusAndTheApplicationIsTakenOnceTheyAnswer)
{
    DesktopBuses buses;
    ASSERT_TRUE (buses.start());
    const juce::ScopedJuceInitialiser_GUI gui;

    // The accessibility bus's service has not answered yet, and will not
    // before the start returns: a start that waited for it would give up.
    auto bridge = vtr4::AtspiBridge::startIfAccessibilityBusPresent();
    ASSERT_NE (bridge, nullptr);
    EXPECT_EQ (buses.embeddings(), 0);

    buses.answer();
    EXPECT_TRUE (vtr4::test::dispatchUntil ([&buses]
                                            { return buses.embeddings() == 1; },
                                            20000));
}

TEST (AtspiBridgeStartTest, WithoutASessionBusThereIsNoBridge)
{
    DesktopBuses buses;
    ::setenv ("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vtr4-no-session-bus", 1);
    const juce::ScopedJuceInitialiser_GUI gui;

    EXPECT_EQ (vtr4::AtspiBridge::startIfAccessibilityBusPresent(), nullptr);
}
