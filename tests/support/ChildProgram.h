#pragma once

// Programs a test starts beside itself (a private dbus-daemon, a service's
// mock), ended and waited for when the test is done, and the output of a
// command a test runs to look at them.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace vtr4::test
{
    /** A program of the test's, with the test's environment, ended and
        waited for when it goes. */
    class ChildProgram
    {
    public:
        explicit ChildProgram (std::vector<std::string> arguments)
        {
            std::vector<char*> argv;

            for (auto& a : arguments)
                argv.push_back (a.data());

            argv.push_back (nullptr);

            // Their own words stay out of what the test reads of its standard error.
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init (&actions);
            posix_spawn_file_actions_addopen (&actions, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen (&actions, 2, "/dev/null", O_WRONLY, 0);

            if (posix_spawnp (&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
                pid = -1;

            posix_spawn_file_actions_destroy (&actions);
        }

        ~ChildProgram()
        {
            if (pid > 0)
            {
                kill (pid, SIGTERM);
                waitpid (pid, nullptr, 0);
            }
        }

        ChildProgram (const ChildProgram&) = delete;
        ChildProgram& operator= (const ChildProgram&) = delete;

    private:
        pid_t pid = -1;
    };

    /** What a command prints, or nothing when it fails. */
    inline std::optional<std::string> commandOutput (const std::string& command)
    {
        auto* pipe = popen ((command + " 2>/dev/null").c_str(), "r");

        if (pipe == nullptr)
            return std::nullopt;

        std::string result;
        char buffer[512];

        while (fgets (buffer, sizeof (buffer), pipe) != nullptr)
            result += buffer;

        return pclose (pipe) == 0 ? std::optional<std::string> (result) : std::nullopt;
    }
} // namespace vtr4::test
