/*
 * Starts, probes and ends a PipeWire daemon in a temporary folder and runs command-line clients
 * against it. Daemon and clients both go through spawn, which forks with a filtered environment
 * whose XDG_RUNTIME_DIR names this instance's own folder, so they meet at the socket there. The
 * daemon's output collects in a log file that failure messages quote, while a client's output
 * comes back through a pipe. After construction the state that changes is the daemon's pid:
 * positive while it runs, -1 once it has been reaped.
 */
#include "HeadlessPipeWire.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace vtr4::test
{

    namespace
    {
        [[noreturn]] void fail (const std::string& what)
        {
            throw std::runtime_error ("headless PipeWire: " + what);
        }

        bool startsWith (const std::string& text, const std::string& prefix)
        {
            return text.compare (0, prefix.size(), prefix) == 0;
        }

        /** This process's environment without what must not reach the
            daemon's side, and with the runtime folder. */
        std::vector<std::string> childEnvironment (const std::string& runtimeFolder)
        {
            // An inherited XDG_RUNTIME_DIR is dropped before the new one is appended, so the child
            // finds one entry and not two that disagree.
            std::vector<std::string> result;

            for (auto** entry = environ; *entry != nullptr; ++entry)
            {
                const std::string e (*entry);

                if (! startsWith (e, "LD_PRELOAD=") && ! startsWith (e, "UMOCKDEV_DIR=") && ! startsWith (e, "PIPEWIRE_")
                    && ! startsWith (e, "XDG_RUNTIME_DIR="))
                    result.push_back (e);
            }

            result.push_back ("XDG_RUNTIME_DIR=" + runtimeFolder);
            return result;
        }

        // The result points into the strings' own buffers, so words must outlive it and stay
        // unchanged. The null at the end is what exec needs to find the end of the list.
        std::vector<char*> pointers (std::vector<std::string>& words)
        {
            std::vector<char*> result;

            for (auto& w : words)
                result.push_back (w.data());

            result.push_back (nullptr);
            return result;
        }

        /** Runs a program with stdout and stderr to outputFd; its pid. It is
            killed when the test process ends, even by a crash, so that no
            daemon outlives its test. */
        pid_t spawn (std::vector<std::string> argv, const std::string& runtimeFolder, int outputFd)
        {
            // Built before the fork: the child must not allocate, since another thread may have
            // held the heap's lock at that moment.
            auto env = childEnvironment (runtimeFolder);
            auto argvPointers = pointers (argv);
            auto envPointers = pointers (env);
            const auto parent = ::getpid();
            const auto pid = ::fork();

            if (pid == 0)
            {
                // Only calls that are safe between fork and exec.
                ::prctl (PR_SET_PDEATHSIG, SIGKILL);

                // A parent that died before prctl took effect would send no signal, but then
                // getppid has changed and the child leaves by itself. The dup2 copies lose
                // close-on-exec, so they survive into the program.
                if (::getppid() != parent || ::dup2 (outputFd, 1) < 0 || ::dup2 (outputFd, 2) < 0)
                    ::_exit (127);

                ::execvpe (argvPointers[0], argvPointers.data(), envPointers.data());
                ::_exit (127);
            }

            if (pid < 0)
                fail ("cannot start " + argv[0] + ": " + std::strerror (errno));

            return pid;
        }

        // Gives the exit status, or 128 plus the signal number (SIGKILL, 9, gives 137). With
        // WNOHANG, -1 means the process still runs.
        int waitFor (pid_t pid, int flags = 0)
        {
            int status = 0;
            pid_t result;

            while ((result = ::waitpid (pid, &status, flags)) < 0 && errno == EINTR)
            {
            }

            if (result == 0)
                return -1; // still running

            return WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
        }

        // Connects instead of looking for the file, because a killed daemon leaves a socket file
        // behind that nobody listens on.
        bool socketAnswers (const std::string& path)
        {
            const auto fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);

            if (fd < 0)
                return false;

            sockaddr_un address {};
            address.sun_family = AF_UNIX;
            std::strncpy (address.sun_path, path.c_str(), sizeof (address.sun_path) - 1);
            const auto connected = ::connect (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) == 0;
            ::close (fd);
            return connected;
        }
    } // namespace

    HeadlessPipeWire::HeadlessPipeWire()
    {
        // A writable array, since mkdtemp puts the real name in place of the X's.
        char pattern[] = "/tmp/vtr4-pipewire-XXXXXX";

        if (::mkdtemp (pattern) == nullptr)
            fail (std::string ("mkdtemp: ") + std::strerror (errno));

        folder = pattern;
        runtimeFolder = folder + "/run";
        logPath = folder + "/daemon.log";

        if (::mkdir (runtimeFolder.c_str(), 0700) != 0)
            fail (std::string ("mkdir: ") + std::strerror (errno));
    }

    HeadlessPipeWire::~HeadlessPipeWire()
    {
        // The daemon must be gone before its folder is removed. The error code keeps remove_all
        // from throwing out of the destructor.
        if (isRunning())
            end (SIGKILL);

        std::error_code ignored;
        std::filesystem::remove_all (folder, ignored);
    }

    std::string HeadlessPipeWire::getConfigPath()
    {
        return VTR4_PIPEWIRE_CONFIG;
    }

    void HeadlessPipeWire::start()
    {
        if (isRunning())
            fail ("already running");

        // Appending keeps the output of earlier runs when a test starts the daemon again.
        const auto logFd = ::open (logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);

        if (logFd < 0)
            fail (std::string ("cannot open its log: ") + std::strerror (errno));

        daemon = spawn ({ "pipewire", "-c", getConfigPath() }, runtimeFolder, logFd);
        ::close (logFd);

        const auto socket = runtimeFolder + "/pipewire-0";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);

        while (! socketAnswers (socket))
        {
            // A status means that waitpid has reaped the child. The pid is forgotten before fail
            // throws, so that nothing signals a number the system may hand out again.
            if (const auto status = waitFor (daemon, WNOHANG); status >= 0)
            {
                daemon = -1;
                fail ("the daemon exited with status " + std::to_string (status) + ":\n" + log());
            }

            // The pid is kept here, as the daemon still runs and the destructor has to kill it.
            if (std::chrono::steady_clock::now() > deadline)
                fail ("the daemon did not take connections:\n" + log());

            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }
    }

    void HeadlessPipeWire::stop()
    {
        end (SIGTERM);
    }

    void HeadlessPipeWire::kill()
    {
        end (SIGKILL);
    }

    void HeadlessPipeWire::end (int signal)
    {
        if (! isRunning())
            return;

        ::kill (daemon, signal);
        // Blocks until the process is reaped, so a caller may start the next daemon at once.
        waitFor (daemon);
        daemon = -1;
    }

    std::string HeadlessPipeWire::log() const
    {
        std::ifstream in (logPath);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string HeadlessPipeWire::runClient (const std::vector<std::string>& argv) const
    {
        int pipeFds[2];

        if (::pipe2 (pipeFds, O_CLOEXEC) != 0)
            fail (std::string ("pipe: ") + std::strerror (errno));

        const auto pid = spawn (argv, runtimeFolder, pipeFds[1]);
        ::close (pipeFds[1]);

        // The parent's copy of the write end is closed by now, otherwise the read below would
        // never reach the end. Output is drained before the wait, because a client that fills the
        // pipe blocks until someone reads.
        std::string output;
        char buffer[4096];

        for (;;)
        {
            const auto n = ::read (pipeFds[0], buffer, sizeof (buffer));

            if (n > 0)
                output.append (buffer, (std::size_t) n);
            else if (n == 0 || errno != EINTR)
                break;
        }

        ::close (pipeFds[0]);

        if (const auto status = waitFor (pid); status != 0)
            fail (argv[0] + " failed with status " + std::to_string (status) + ": " + output);

        return output;
    }

    std::string HeadlessPipeWire::pwMetadata (const std::string& key, const std::string* value) const
    {
        // Without a value pw-metadata prints the key's entry, with one it sets it.
        std::vector<std::string> argv { "pw-metadata", "-n", "settings", "0", key };

        if (value != nullptr)
            argv.push_back (*value);

        return runClient (argv);
    }

    std::string HeadlessPipeWire::readSetting (const std::string& key) const
    {
        // "update: id:0 key:'clock.force-rate' value:'96000' type:''"
        const auto output = pwMetadata (key, nullptr);
        const auto marker = output.find ("key:'" + key + "' value:'");

        if (marker == std::string::npos)
            return {};

        // The 7 is the length of value:' and the text runs to the next quote, so value:'96000'
        // gives 96000.
        const auto start = output.find ("value:'", marker) + 7;
        return output.substr (start, output.find ('\'', start) - start);
    }

    void HeadlessPipeWire::writeSetting (const std::string& key, const std::string& value) const
    {
        pwMetadata (key, &value);
    }

} // namespace vtr4::test
