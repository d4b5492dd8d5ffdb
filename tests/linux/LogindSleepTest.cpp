// Sleep and wake from logind when the system bus goes away and comes back:
// a private dbus-daemon in the system bus's place, logind's mock
// (python3-dbusmock) on it, and busctl acting as logind's other clients do.

#include "backends/linux/LogindSleep.h"
#include "support/ChildProgram.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace
{
    using namespace std::chrono_literals;

    // Polls the condition every 20 ms on the calling thread. It is evaluated before the deadline
    // is looked at, so it runs at least once, and a slow condition such as a busctl call can
    // stretch the wait past 20 seconds.
    bool waitFor (const std::function<bool()>& condition)
    {
        const auto deadline = std::chrono::steady_clock::now() + 20s;

        while (! condition())
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;

            std::this_thread::sleep_for (20ms);
        }

        return true;
    }

    using Program = vtr4::test::ChildProgram;
    using vtr4::test::commandOutput;

    /** A bus at a fixed socket, with logind's mock on it; the test process
        takes it for its system bus. */
    class PrivateSystemBus
    {
    public:
        PrivateSystemBus()
        {
            // mkdtemp replaces the X's in place, so the template has to be a writable array. The
            // address built from it stays the same for the object's life, which lets a second
            // start() bring the bus back where clients look for it.
            char folder[] = "/tmp/vtr4-logind-XXXXXX";
            socket = std::string (mkdtemp (folder)) + "/system_bus_socket";
            address = "unix:path=" + socket;
            const auto* before = std::getenv ("DBUS_SYSTEM_BUS_ADDRESS");
            // Copied, because the setenv below may invalidate the pointer from getenv. An empty
            // optional means the variable was unset, which the destructor restores differently
            // from an empty value.
            saved = before != nullptr ? std::optional<std::string> (before) : std::nullopt;
            ::setenv ("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
        }

        ~PrivateSystemBus()
        {
            stop();

            if (saved.has_value())
                ::setenv ("DBUS_SYSTEM_BUS_ADDRESS", saved->c_str(), 1);
            else
                ::unsetenv ("DBUS_SYSTEM_BUS_ADDRESS");

            // rmdir takes just an empty folder, so the socket file goes first.
            std::remove (socket.c_str());
            ::rmdir (socket.substr (0, socket.rfind ('/')).c_str());
        }

        bool start()
        {
            // --nofork keeps the daemon in the spawned process, so that this Program stands for
            // the daemon itself. --address puts it on the fixed socket instead of the one the
            // configuration names.
            daemon = std::make_unique<Program> (std::vector<std::string> { "dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf", "--nofork", "--address=" + address });

            // The mock connects as soon as it runs, so the bus has to answer first.
            if (! waitFor ([this]
                           { return busctl ("list").has_value(); }))
                return false;

            // With --system the mock joins the bus named by the variable set in the constructor.
            // It is ready once its name has an owner.
            logind = std::make_unique<Program> (std::vector<std::string> { "/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind" });
            return waitFor ([this]
                            { return busctl ("status org.freedesktop.login1").has_value(); });
        }

        void stop()
        {
            // The mock leaves before the bus it is connected to. Resetting an empty pointer does
            // nothing, so the destructor may call this after a test already has.
            logind.reset();
            daemon.reset();
        }

        std::optional<std::string> busctl (const std::string& arguments) const { return commandOutput ("busctl --address=" + address + " " + arguments); }

        bool panelInhibits() const
        {
            // The reply is searched as text for an entry whose first two strings are exactly
            // these, so a lock on "sleep:idle" would not match. A failed call counts as no
            // inhibitor.
            const auto inhibitors = busctl ("call org.freedesktop.login1 /org/freedesktop/login1 org.freedesktop.login1.Manager ListInhibitors");
            return inhibitors.has_value() && inhibitors->find ("\"sleep\" \"VT-R4 Panel\"") != std::string::npos;
        }

        bool prepareForSleep (bool going) const
        {
            // The arguments are the interface, the signal's name, its signature "b", and an array
            // of one variant holding the boolean. Success means that the mock accepted the call,
            // not that the panel heard the signal.
            return busctl (std::string ("call org.freedesktop.login1 /org/freedesktop/login1 org.freedesktop.DBus.Mock EmitSignal "
                                        "sssav org.freedesktop.login1.Manager PrepareForSleep b 1 b ")
                           + (going ? "true" : "false"))
                .has_value();
        }

    private:
        std::string socket, address;
        std::optional<std::string> saved;
        std::unique_ptr<Program> daemon, logind;
    };

    /** The backend's loop, as far as logind is concerned: poll on what the
        client asks for, then let it process. */
    class Loop
    {
    public:
        explicit Loop (vtr4::LogindSleep& s) : sleep (s)
        {
            // Started in the body, when the members run() uses, wake and stopping among them, are
            // already initialised.
            thread = std::thread ([this]
                                  { run(); });
        }

        ~Loop()
        {
            // Set before the write, so that the thread woken by the eventfd finds it true. The
            // descriptor is closed after the join, when poll can no longer be using it.
            stopping = true;
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = write (wake, &one, sizeof (one));
            thread.join();
            close (wake);
        }

        std::atomic<bool> lost { false };

    private:
        void run()
        {
            while (! stopping)
            {
                // Asked anew each round, since the client's descriptor, events and timeout may
                // change when its connection does. poll ignores a negative descriptor.
                pollfd descriptors[] = { { wake, POLLIN, 0 }, { sleep.getDescriptor(), sleep.getEvents(), 0 } };

                if (poll (descriptors, 2, sleep.getTimeoutMs()) < 0)
                    continue;

                // process() also runs when poll timed out, not just when the descriptor is ready.
                // A false result is remembered in lost, and the loop carries on.
                if (! stopping && descriptors[1].fd >= 0 && ! sleep.process())
                    lost = true;
            }
        }

        vtr4::LogindSleep& sleep;
        int wake = eventfd (0, EFD_CLOEXEC);
        std::atomic<bool> stopping { false };
        std::thread thread;
    };

    TEST (LogindSleepTest, WhenTheSystemBusComesBackSleepIsHeardAgainAndTheInhibitorTakenAgain)
    {
        PrivateSystemBus system;
        ASSERT_TRUE (system.start()) << "a private bus with logind's mock";

        vtr4::LogindSleep sleep;
        std::atomic<int> sleeps { 0 };
        juce::String reason;
        ASSERT_TRUE (sleep.start ([&sleeps] (bool going)
                                  {
                                      if (going)
                                          ++sleeps; },
                                  reason))
            << reason;

        // Capture starts after start() has succeeded, so the text compared at the end covers just
        // the time the loop runs and the bus goes and returns.
        testing::internal::CaptureStderr();
        {
            Loop loop (sleep);
            EXPECT_TRUE (waitFor ([&]
                                  { return system.panelInhibits(); }));
            ASSERT_TRUE (system.prepareForSleep (true));
            EXPECT_TRUE (waitFor ([&]
                                  { return sleeps == 1; }));

            // The bus goes, and comes back at the same address with logind
            // on it again.
            system.stop();
            // The loss has to be noticed before the new bus appears; otherwise the checks below
            // could not tell a reconnection from the old state.
            EXPECT_TRUE (waitFor ([&]
                                  { return ! sleep.holdsInhibitor(); }));
            ASSERT_TRUE (system.start());

            // The restarted mock is a new process with no memory of earlier inhibitors, so an
            // entry here was taken again. Waiting for it also matters for the signal below, which
            // D-Bus does not keep for late subscribers.
            EXPECT_TRUE (waitFor ([&]
                                  { return system.panelInhibits(); }))
                << "the inhibitor taken on the new bus";
            ASSERT_TRUE (system.prepareForSleep (true));
            EXPECT_TRUE (waitFor ([&]
                                  { return sleeps == 2; }))
                << "PrepareForSleep heard on the new bus";
            EXPECT_FALSE (loop.lost.load());
        }
        const auto said = testing::internal::GetCapturedStderr();

        const std::string line = "vtr4-panel: the system bus went away: sleep and wake are heard again once it is back\n";
        // Compared whole, so a repeated message or another line on stderr during the outage fails
        // the test.
        EXPECT_EQ (said, line);
    }
} // namespace
