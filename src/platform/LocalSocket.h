#pragma once

// Per-user Unix-domain sockets: the instance guard and the virtual hardware's
// control channel both talk over one, and both must refuse other users.

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace vtr4
{

    /** The user's private runtime folder: $XDG_RUNTIME_DIR when it is a folder of
    ours that nobody else can enter, otherwise /tmp/vtr4-<uid>, created 0700 and
    checked to be ours. Returns an empty File when no safe folder exists. */
    juce::File getUserRuntimeDirectory (juce::String& error);

    /** One request, one reply, then the connection closes. The server runs its
    own thread so a slow or silent peer never holds up the GUI thread. */
    class LocalSocketServer
    {
    public:
        using Handler = std::function<std::string (const std::string& request)>;

        LocalSocketServer (juce::File socketFile, Handler handler, size_t maxRequestBytes = 4096);
        ~LocalSocketServer();

        /** Binds the socket; a socket file left by a crashed process is replaced.
        The caller must make sure no live server owns the path (a lock). */
        bool bind (juce::String& error);

        /** Starts answering. Connections made after bind() and before start()
        wait in the backlog. */
        void start();
        void stop();

        const juce::File& getSocketFile() const noexcept { return socketFile; }

        /** Per-connection limits; a peer that sends nothing is dropped after this. */
        static constexpr int ioTimeoutMs = 1000;

    private:
        void run();
        void serve (int connection);

        juce::File socketFile;
        Handler handler;
        size_t maxRequestBytes;
        int listenFd = -1;
        int wakePipe[2] = { -1, -1 };
        std::thread thread;
        std::atomic<bool> running { false };

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LocalSocketServer)
    };

    /** Sends one request and waits (bounded) for the reply. */
    bool localSocketExchange (const juce::File& socketFile,
                              const std::string& request,
                              std::string& reply,
                              int timeoutMs,
                              juce::String& error);

    /** True when something accepts connections on the socket. */
    bool isLocalSocketLive (const juce::File& socketFile);

} // namespace vtr4
