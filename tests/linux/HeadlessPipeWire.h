#pragma once

// A real PipeWire daemon for the Linux backend's tests: headless and
// unprivileged, in a runtime folder of its own, with the smallest
// configuration that serves the "settings" metadata
// (tests/fixtures/pipewire/headless.conf). pw-metadata acts on it as another
// program would. The daemon and pw-metadata run without this process's
// preloaded libraries: they are not ours, and must see the real /dev and
// /proc rather than a umockdev testbed. Failures throw std::runtime_error.

#include <string>
#include <sys/types.h>
#include <vector>

namespace vtr4::test
{

    class HeadlessPipeWire
    {
    public:
        /** A fresh runtime folder, with no daemon yet. */
        HeadlessPipeWire();

        /** Stops the daemon and removes the folder. */
        ~HeadlessPipeWire();

        HeadlessPipeWire (const HeadlessPipeWire&) = delete;
        HeadlessPipeWire& operator= (const HeadlessPipeWire&) = delete;

        const std::string& getRuntimeFolder() const { return runtimeFolder; }

        /** Starts the daemon and returns once its socket takes connections. */
        void start();

        /** Ends it as a logout does (SIGTERM), or as a crash (SIGKILL: its
            socket file stays behind); returns once it has gone. */
        void stop();
        void kill();

        bool isRunning() const { return daemon > 0; }

        /** A value of the daemon's "settings" metadata as pw-metadata reads
            it; empty when it has none. */
        std::string readSetting (const std::string& key) const;

        /** Sets one with pw-metadata, as another program would. */
        void writeSetting (const std::string& key, const std::string& value) const;

        /** Runs one of the server's own clients (pw-cli, pw-metadata, ...)
            against the daemon, as another program would; its output. */
        std::string runClient (const std::vector<std::string>& argv) const;

        /** What the daemon printed so far, for a failure's message. */
        std::string log() const;

        /** The configuration file the daemon runs with. */
        static std::string getConfigPath();

    private:
        std::string folder, runtimeFolder, logPath;
        pid_t daemon = -1;

        void end (int signal);
        std::string pwMetadata (const std::string& key, const std::string* value) const;
    };

} // namespace vtr4::test
