#include "platform/LocalSocket.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace vtr4
{

    namespace
    {
        bool isPrivateFolderOfOurs (const juce::String& path)
        {
            struct stat st
            {
            };

            if (::lstat (path.toRawUTF8(), &st) != 0)
                return false;

            return S_ISDIR (st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
        }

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

        bool waitFor (int fd, short events, int timeoutMs)
        {
            pollfd p { fd, events, 0 };

            for (;;)
            {
                const auto r = ::poll (&p, 1, timeoutMs);

                if (r < 0 && errno == EINTR)
                    continue;

                return r > 0 && (p.revents & (events | POLLHUP)) != 0;
            }
        }

        bool writeAll (int fd, const std::string& data, int timeoutMs)
        {
            size_t done = 0;

            while (done < data.size())
            {
                if (! waitFor (fd, POLLOUT, timeoutMs))
                    return false;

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

        // Reads until the peer closes its side; false when it sends too much or stalls.
        bool readAll (int fd, std::string& out, size_t maxBytes, int timeoutMs)
        {
            char buffer[1024];

            for (;;)
            {
                if (! waitFor (fd, POLLIN, timeoutMs))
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

                if (out.size() + (size_t) n > maxBytes)
                    return false;

                out.append (buffer, (size_t) n);
            }
        }

        int connectTo (const juce::File& socketFile, juce::String& error)
        {
            sockaddr_un address;

            if (! fillAddress (socketFile, address, error))
                return -1;

            const auto fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);

            if (fd < 0)
            {
                error = juce::String ("socket: ") + juce::String (std::strerror (errno));
                return -1;
            }

            if (::connect (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0)
            {
                error = juce::String ("cannot connect to ") + socketFile.getFullPathName() + ": " + juce::String (std::strerror (errno));
                ::close (fd);
                return -1;
            }

            return fd;
        }
    } // namespace

    juce::File getUserRuntimeDirectory (juce::String& error)
    {
        const auto xdg = juce::SystemStats::getEnvironmentVariable ("XDG_RUNTIME_DIR", {});

        if (xdg.isNotEmpty() && juce::File::isAbsolutePath (xdg) && isPrivateFolderOfOurs (xdg))
            return juce::File (xdg);

        const auto fallback = "/tmp/vtr4-" + juce::String ((int) ::geteuid());

        if (::mkdir (fallback.toRawUTF8(), 0700) != 0 && errno != EEXIST)
        {
            error = "cannot create " + fallback + ": " + juce::String (std::strerror (errno));
            return {};
        }

        // lstat refuses a symlink or a folder someone else planted there.
        if (! isPrivateFolderOfOurs (fallback))
        {
            error = fallback + " is not a private folder of this user";
            return {};
        }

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

        if (listenFd >= 0)
        {
            ::close (listenFd);
            ::unlink (socketFile.getFullPathName().toRawUTF8());
        }
    }

    bool LocalSocketServer::bind (juce::String& error)
    {
        sockaddr_un address;

        if (! fillAddress (socketFile, address, error))
            return false;

        listenFd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);

        if (listenFd < 0)
        {
            error = juce::String ("socket: ") + juce::String (std::strerror (errno));
            return false;
        }

        ::unlink (address.sun_path);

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

    void LocalSocketServer::stop()
    {
        if (! running.exchange (false))
            return;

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
        while (running)
        {
            pollfd fds[2] = { { listenFd, POLLIN, 0 }, { wakePipe[0], POLLIN, 0 } };

            if (::poll (fds, 2, -1) < 0)
            {
                if (errno == EINTR)
                    continue;

                break;
            }

            if (fds[1].revents != 0)
                break;

            if ((fds[0].revents & POLLIN) == 0)
                continue;

            const auto connection = ::accept4 (listenFd, nullptr, nullptr, SOCK_CLOEXEC);

            if (connection < 0)
                continue;

            serve (connection);
            ::close (connection);
        }
    }

    void LocalSocketServer::serve (int connection)
    {
        ucred credentials {};
        socklen_t length = sizeof (credentials);

        if (::getsockopt (connection, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0
            || credentials.uid != ::geteuid())
            return;

        std::string request;

        if (! readAll (connection, request, maxRequestBytes, ioTimeoutMs) || request.empty())
            return;

        const auto reply = handler (request);
        writeAll (connection, reply, ioTimeoutMs);
    }

    //==============================================================================
    bool localSocketExchange (const juce::File& socketFile,
                              const std::string& request,
                              std::string& reply,
                              int timeoutMs,
                              juce::String& error)
    {
        const auto fd = connectTo (socketFile, error);

        if (fd < 0)
            return false;

        const auto ok = writeAll (fd, request, timeoutMs)
                        && ::shutdown (fd, SHUT_WR) == 0
                        && readAll (fd, reply, 1 << 20, timeoutMs);
        ::close (fd);

        if (! ok)
            error = "no answer from " + socketFile.getFullPathName();

        return ok;
    }

    bool isLocalSocketLive (const juce::File& socketFile)
    {
        juce::String ignored;
        const auto fd = connectTo (socketFile, ignored);

        if (fd < 0)
            return false;

        ::close (fd);
        return true;
    }

} // namespace vtr4
