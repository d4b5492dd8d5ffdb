/*
 * Trades one request for one reply over a Unix domain stream socket, and chooses a private
 * per-user folder. A client writes its request, shuts down its sending side to mark the end, then
 * reads until the server closes. The server must be bound before it is started; its single thread
 * then polls the listening socket, a wake pipe and the open connections, and runs the handler
 * itself, so a slow handler holds up every connection. Stopping joins that thread before the
 * descriptors it polls are closed.
 */
#include "platform/LocalSocket.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace vtr4
{

    namespace
    {
        // One permission bit for group or others is enough to fail: 0700 passes, while 0750 leaves
        // 0050 after the mask and is refused.
        bool isPrivateFolderOfOurs (const juce::String& path)
        {
            struct stat st
            {
            };

            if (::lstat (path.toRawUTF8(), &st) != 0)
                return false;

            return S_ISDIR (st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
        }

        // The byte count leaves out the terminating zero, which needs room too: with the 108 bytes
        // Linux gives sun_path, 107 fit and 108 are refused. A cut path would name another file.
        bool fillAddress (const juce::File& file, sockaddr_un& address, juce::String& error)
        {
            const auto path = file.getFullPathName();
            std::memset (&address, 0, sizeof (address));
            address.sun_family = AF_UNIX;

            if ((size_t) path.getNumBytesAsUTF8() >= sizeof (address.sun_path))
            {
                error = "socket path too long: " + path;
                return false;
            }

            std::strncpy (address.sun_path, path.toRawUTF8(), sizeof (address.sun_path) - 1);
            return true;
        }

        using Clock = std::chrono::steady_clock;

        // Clamped at 0 because poll takes a negative timeout as no limit: a deadline 5 ms past
        // gives 0, not -5.
        int millisecondsUntil (Clock::time_point deadline)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now()).count();
            return (int) juce::jlimit ((decltype (left)) 0, (decltype (left)) std::numeric_limits<int>::max(), left);
        }

        // The time left is worked out anew on each pass, so signals cannot stretch the wait. A
        // deadline already past still polls once, so data that is ready is taken.
        bool waitFor (int fd, short events, Clock::time_point deadline)
        {
            pollfd p { fd, events, 0 };

            for (;;)
            {
                const auto r = ::poll (&p, 1, millisecondsUntil (deadline));

                if (r < 0 && errno == EINTR)
                    continue;

                // A hang-up counts as ready, so that the caller's next recv or send finds out how
                // the connection ended.
                return r > 0 && (p.revents & (events | POLLHUP)) != 0;
            }
        }

        bool writeAll (int fd, const std::string& data, Clock::time_point deadline)
        {
            size_t done = 0;

            while (done < data.size())
            {
                if (! waitFor (fd, POLLOUT, deadline))
                    return false;

                // MSG_NOSIGNAL makes a vanished peer an error return; SIGPIPE would by default end
                // the process.
                const auto n = ::send (fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);

                if (n < 0)
                {
                    if (errno == EINTR || errno == EAGAIN)
                        continue;

                    return false;
                }

                done += (size_t) n;
            }

            return true;
        }

        // Reads until the peer closes its side; false when it sends too much or
        // the deadline passes first.
        bool readAll (int fd, std::string& out, size_t maxBytes, Clock::time_point deadline)
        {
            char buffer[1024];

            for (;;)
            {
                if (! waitFor (fd, POLLIN, deadline))
                    return false;

                const auto n = ::recv (fd, buffer, sizeof (buffer), 0);

                if (n < 0)
                {
                    if (errno == EINTR || errno == EAGAIN)
                        continue;

                    return false;
                }

                if (n == 0)
                    return true;

                // Checked before appending: exactly maxBytes is accepted, and whatever out held on
                // entry counts too.
                if (out.size() + (size_t) n > maxBytes)
                    return false;

                out.append (buffer, (size_t) n);
            }
        }

        enum class Connected
        {
            yes,
            busy, // someone listens, but its backlog is full
            no
        };

        // Non-blocking: a connect to a server whose backlog is full would
        // otherwise wait for as long as the server takes.
        Connected connectTo (const juce::File& socketFile, int& fd, juce::String& error)
        {
            fd = -1;
            sockaddr_un address;

            if (! fillAddress (socketFile, address, error))
                return Connected::no;

            fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);

            if (fd < 0)
            {
                error = juce::String ("socket: ") + juce::String (std::strerror (errno));
                return Connected::no;
            }

            if (::connect (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) == 0)
                return Connected::yes;

            // Saved at once, since building the message and closing the socket may change errno.
            // EAGAIN is what a full backlog gives on a non-blocking Unix socket.
            const auto failure = errno;
            error = juce::String ("cannot connect to ") + socketFile.getFullPathName() + ": " + juce::String (std::strerror (failure));
            ::close (fd);
            fd = -1;
            return failure == EAGAIN ? Connected::busy : Connected::no;
        }

        bool hasPeerOfThisUser (int connection)
        {
            ucred credentials {};
            socklen_t length = sizeof (credentials);

            return ::getsockopt (connection, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0
                   && credentials.uid == ::geteuid();
        }

        /** One connection of the server, from accept to close. */
        struct Connection
        {
            int fd = -1;
            // Set once at accept and not extended, so it covers reading, the handler and the reply
            // together.
            Clock::time_point deadline;
            std::string request;
            std::string reply;
            size_t sent = 0;
            bool answering = false;
        };
    } // namespace

    // Takes XDG_RUNTIME_DIR only when it is an absolute path to a private folder. On failure the
    // result is an empty File with error set; the note is written only when the fallback is
    // returned.
    juce::File getUserRuntimeDirectory (juce::String& error, juce::String* fallbackNote)
    {
        const auto xdg = juce::SystemStats::getEnvironmentVariable ("XDG_RUNTIME_DIR", {});

        if (xdg.isNotEmpty() && juce::File::isAbsolutePath (xdg) && isPrivateFolderOfOurs (xdg))
            return juce::File (xdg);

        // In the user's own home, where no other user can make it first.
        const auto cache = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".cache");
        const auto fallback = cache.getChildFile ("vtr4-panel").getFullPathName();

        // Parent first, as mkdir makes one level at a time. An entry that already exists passes
        // here; only the inner folder is checked for privacy below.
        for (const auto& folder : { cache.getFullPathName(), fallback })
        {
            if (::mkdir (folder.toRawUTF8(), 0700) != 0 && errno != EEXIST)
            {
                error = "cannot create " + folder + ": " + juce::String (std::strerror (errno));
                return {};
            }
        }

        // lstat refuses a symlink or a folder that is not ours alone.
        if (! isPrivateFolderOfOurs (fallback))
        {
            error = fallback + " is not a private folder of this user";
            return {};
        }

        if (fallbackNote != nullptr)
            *fallbackNote = (xdg.isEmpty() ? juce::String ("XDG_RUNTIME_DIR is not set")
                                           : "XDG_RUNTIME_DIR (" + xdg + ") is not a private folder of this user")
                            + "; using " + fallback + " for the single-instance lock and sockets";

        return juce::File (fallback);
    }

    //==============================================================================
    LocalSocketServer::LocalSocketServer (juce::File file, Handler h, size_t maxBytes)
        : socketFile (std::move (file)),
          handler (std::move (h)),
          maxRequestBytes (maxBytes)
    {
    }

    LocalSocketServer::~LocalSocketServer()
    {
        stop();

        // Only a server whose bind succeeded removes the socket file.
        if (listenFd >= 0)
        {
            ::close (listenFd);
            ::unlink (socketFile.getFullPathName().toRawUTF8());
        }
    }

    // Removes a leftover file at the path first, since bind fails on a name that exists; the
    // caller therefore has to know that no live server is using it.
    bool LocalSocketServer::bind (juce::String& error)
    {
        sockaddr_un address;

        if (! fillAddress (socketFile, address, error))
            return false;

        listenFd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);

        if (listenFd < 0)
        {
            error = juce::String ("socket: ") + juce::String (std::strerror (errno));
            return false;
        }

        ::unlink (address.sun_path);

        // bind creates the socket file with the permissions the umask leaves, so 077 keeps group
        // and others out from the start. The umask belongs to the whole process, so the old one
        // goes back at once.
        const auto oldMask = ::umask (077);
        const auto bound = ::bind (listenFd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) == 0;
        ::umask (oldMask);

        if (! bound || ::listen (listenFd, 16) != 0)
        {
            error = "cannot listen on " + socketFile.getFullPathName() + ": " + juce::String (std::strerror (errno));
            ::close (listenFd);
            listenFd = -1;
            return false;
        }

        return true;
    }

    // Does nothing without a bound socket or when already running. If the wake pipe cannot be
    // made, running goes back to false, so a later call can try again.
    void LocalSocketServer::start()
    {
        if (listenFd < 0 || running.exchange (true))
            return;

        if (::pipe2 (wakePipe, O_CLOEXEC) != 0)
        {
            running = false;
            return;
        }

        thread = std::thread ([this]
                              { run(); });
    }

    // Only the call that turns running from true to false does the work, so repeated calls do
    // nothing. The listening socket stays open, so start may follow. Not for use from the handler,
    // which runs on the thread joined here.
    void LocalSocketServer::stop()
    {
        if (! running.exchange (false))
            return;

        // The thread may be in a poll without a timeout, where it would not notice running change;
        // the byte wakes it.
        const char byte = 0;
        [[maybe_unused]] auto ignored = ::write (wakePipe[1], &byte, 1);

        if (thread.joinable())
            thread.join();

        ::close (wakePipe[0]);
        ::close (wakePipe[1]);
        wakePipe[0] = wakePipe[1] = -1;
    }

    void LocalSocketServer::run()
    {
        std::vector<Connection> connections;

        const auto closeConnection = [&connections] (size_t index)
        {
            ::close (connections[index].fd);
            connections.erase (connections.begin() + (std::ptrdiff_t) index);
        };

        // Reads what is there; the request is whole once the peer has closed
        // its side, and is then answered. False when the connection is done.
        const auto receive = [this] (Connection& c)
        {
            char buffer[1024];

            for (;;)
            {
                const auto n = ::recv (c.fd, buffer, sizeof (buffer), MSG_DONTWAIT);

                if (n < 0)
                    return errno == EINTR || errno == EAGAIN;

                if (n == 0)
                {
                    // A peer that connects and closes without sending, as isLocalSocketLive does,
                    // does not reach the handler.
                    if (c.request.empty())
                        return false;

                    c.reply = handler (c.request);
                    c.answering = true;
                    return true;
                }

                if (c.request.size() + (size_t) n > maxRequestBytes)
                    return false;

                c.request.append (buffer, (size_t) n);
            }
        };

        // Sends what the peer takes; false once the reply is out or the peer gone.
        const auto answer = [] (Connection& c)
        {
            while (c.sent < c.reply.size())
            {
                const auto n = ::send (c.fd, c.reply.data() + c.sent, c.reply.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);

                if (n < 0)
                    return errno == EINTR || errno == EAGAIN;

                c.sent += (size_t) n;
            }

            // Closing tells the client that the reply is complete, since readAll waits for the
            // end.
            return false;
        };

        while (running)
        {
            const auto now = Clock::now();
            int timeoutMs = -1;

            for (size_t i = connections.size(); i-- > 0;)
            {
                if (connections[i].deadline <= now)
                {
                    closeConnection (i);
                    continue;
                }

                // Rounded up, so that the wait ends past the deadline.
                const auto left = millisecondsUntil (connections[i].deadline) + 1;
                // The nearest deadline sets the wait: with 300 and 120 ms left, the values are 301
                // and 121, and poll gets 121. With no connections it stays -1, which waits without
                // limit.
                timeoutMs = timeoutMs < 0 ? left : juce::jmin (timeoutMs, left);
            }

            // The two fixed entries come first, so connections[i] is at fds[i + 2]. Serving goes
            // backwards, so erasing one does not shift those still to be visited.
            std::vector<pollfd> fds { { listenFd, POLLIN, 0 }, { wakePipe[0], POLLIN, 0 } };

            for (const auto& c : connections)
                fds.push_back ({ c.fd, (short) (c.answering ? POLLOUT : POLLIN), 0 });

            if (::poll (fds.data(), (nfds_t) fds.size(), timeoutMs) < 0)
            {
                if (errno == EINTR)
                    continue;

                break;
            }

            if (fds[1].revents != 0)
                break;

            // Served before new ones are accepted, while the indexes still match.
            for (size_t i = connections.size(); i-- > 0;)
            {
                if (fds[i + 2].revents == 0)
                    continue;

                auto& c = connections[i];
                const auto wasAnswering = c.answering;
                auto keep = wasAnswering ? answer (c) : receive (c);

                // A request just completed gets its reply at once rather than after another poll;
                // what the socket does not take waits for POLLOUT.
                if (keep && ! wasAnswering && c.answering)
                    keep = answer (c);

                if (! keep)
                    closeConnection (i);
            }

            if ((fds[0].revents & POLLIN) == 0)
                continue;

            // Takes every waiting connection; the listening socket is non-blocking, so accept4
            // fails instead of waiting when none is left.
            for (;;)
            {
                const auto connection = ::accept4 (listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);

                if (connection < 0)
                    break;

                if (! hasPeerOfThisUser (connection))
                {
                    ::close (connection);
                    continue;
                }

                // A peer that holds many connections open cannot keep a new
                // one out: the oldest goes.
                if (connections.size() >= maxConnections)
                    closeConnection (0);

                Connection c;
                c.fd = connection;
                c.deadline = Clock::now() + std::chrono::milliseconds (requestTimeoutMs);
                // Appended at the end, so index 0 stays the oldest.
                connections.push_back (std::move (c));
            }
        }

        for (auto& c : connections)
            ::close (c.fd);
    }

    //==============================================================================
    bool localSocketExchange (const juce::File& socketFile,
                              const std::string& request,
                              std::string& reply,
                              int timeoutMs,
                              juce::String& error)
    {
        // One deadline covers connecting, sending and reading, so retries use up time meant for
        // the reply.
        const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);
        int fd = -1;

        // A full backlog empties as the server accepts: try again until the deadline.
        for (;;)
        {
            const auto connected = connectTo (socketFile, fd, error);

            if (connected == Connected::yes)
                break;

            if (connected == Connected::no || Clock::now() >= deadline)
                return false;

            juce::Thread::sleep (juce::jmin (10, millisecondsUntil (deadline)));
        }

        // Without the shutdown the server would go on reading until its own deadline and not call
        // the handler. A reply of more than 1 << 20 (1048576) bytes counts as a failure.
        const auto ok = writeAll (fd, request, deadline)
                        && ::shutdown (fd, SHUT_WR) == 0
                        && readAll (fd, reply, 1 << 20, deadline);
        ::close (fd);

        if (! ok)
            error = "no answer from " + socketFile.getFullPathName();

        return ok;
    }

    // A busy server counts as live, since a full backlog still means that someone listens.
    bool isLocalSocketLive (const juce::File& socketFile)
    {
        juce::String ignored;
        int fd = -1;
        const auto connected = connectTo (socketFile, fd, ignored);

        if (fd >= 0)
            ::close (fd);

        return connected != Connected::no;
    }

} // namespace vtr4
