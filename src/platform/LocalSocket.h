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
    ours that nobody else can enter, otherwise ~/.cache/vtr4-panel, created 0700
    and checked to be ours (a folder in a shared place such as /tmp could be
    made first by another user). Returns an empty File when no safe folder
    exists. When the fallback is used, fallbackNote (if given) says why and
    where, as one line. */
    juce::File getUserRuntimeDirectory (juce::String& error, juce::String* fallbackNote = nullptr);

    /** One request, one reply, then the connection closes. The server runs its
    own thread and serves its connections side by side, so a slow or silent
    peer never holds up the GUI thread, another peer or stop(). */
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

        /** Returns at once, whatever the peers are doing. */
        void stop();

        const juce::File& getSocketFile() const noexcept { return socketFile; }

        /** A whole request must arrive, and its reply leave, within this much
        of the connection; a peer that takes longer is dropped. */
        static constexpr int requestTimeoutMs = 1000;

        /** Connections served at once; a new one beyond this drops the oldest. */
        static constexpr size_t maxConnections = 32;

    private:
        void run();

        juce::File socketFile;
        Handler handler;
        size_t maxRequestBytes;
        int listenFd = -1;
        int wakePipe[2] = { -1, -1 };
        std::thread thread;
        std::atomic<bool> running { false };

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LocalSocketServer)
    };

    /** Sends one request and waits for the reply; the whole exchange, the
    connection included, ends within timeoutMs. */
    bool localSocketExchange (const juce::File& socketFile,
                              const std::string& request,
                              std::string& reply,
                              int timeoutMs,
                              juce::String& error);

    /** True when something accepts connections on the socket. */
    bool isLocalSocketLive (const juce::File& socketFile);

} // namespace vtr4
