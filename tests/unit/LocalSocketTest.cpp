// The per-user sockets behind the single-instance guard and the virtual
// hardware's control channel: one request, one reply, and no peer can hold
// up another peer or the server's end.

#include "platform/LocalSocket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace vtr4;

namespace
{
    using Clock = std::chrono::steady_clock;

    // Tests the condition before the clock, so done runs at least once even with a timeout of
    // zero. Between tries it sleeps 10 ms, so a false result can come slightly later than
    // timeoutMs.
    bool waitFor (const std::function<bool()>& done, int timeoutMs)
    {
        const auto end = Clock::now() + std::chrono::milliseconds (timeoutMs);

        while (! done())
        {
            if (Clock::now() > end)
                return false;

            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }

        return true;
    }

    // Returns a connected descriptor that the caller must close, or -1 with nothing left open.
    int connectTo (const juce::File& socketFile)
    {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        // The address was zeroed above and at most size - 1 bytes are copied, so the path stays
        // terminated; a longer path would be cut short.
        std::strncpy (address.sun_path, socketFile.getFullPathName().toRawUTF8(), sizeof (address.sun_path) - 1);

        const auto fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);

        if (fd >= 0 && ::connect (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0)
        {
            ::close (fd);
            return -1;
        }

        return fd;
    }

    /** A peer that sends its request one byte every 0.9 s, each byte well
        inside a one-second limit per read, until it is told to stop or the
        server hangs up. */
    class DrippingPeer
    {
    public:
        explicit DrippingPeer (const juce::File& socketFile) : fd (connectTo (socketFile))
        {
            // Started in the constructor's body, when stopping and dropped, declared after the
            // thread, are already initialised. Starting it in the initialiser list would let run()
            // read them too early.
            thread = std::thread ([this]
                                  { run(); });
        }

        ~DrippingPeer()
        {
            // The thread is joined before the descriptor is closed, so run() can't poll or send on
            // a number that the system has already given to something else.
            stop();
            ::close (fd);
        }

        // May be called more than once: after the first join the thread is no longer joinable.
        // StopReturnsWhileAPeerDrips calls it and the destructor calls it again.
        void stop()
        {
            stopping = true;

            if (thread.joinable())
                thread.join();
        }

        bool isConnected() const { return fd >= 0; }
        bool wasDropped() const { return dropped; }

    private:
        void run()
        {
            while (fd >= 0 && ! stopping)
            {
                const char byte = 'V';

                // Without MSG_NOSIGNAL, writing to a socket the server has closed would raise
                // SIGPIPE and end the whole test program.
                if (::send (fd, &byte, 1, MSG_NOSIGNAL) != 1)
                    break;

                // Waits 0.9 s, or less if the server hangs up meanwhile.
                for (int slice = 0; slice < 9 && ! stopping; ++slice)
                {
                    pollfd p { fd, POLLIN, 0 };

                    // Nine slices of 100 ms make up the 0.9 s, so a request to stop is noticed
                    // within about one slice. A hang-up makes poll return above zero too, not just
                    // incoming data.
                    if (::poll (&p, 1, 100) > 0)
                    {
                        char reply[64];

                        // Zero means the server closed the connection and a negative result means
                        // an error; either counts as dropped. Bytes of a reply are read and thrown
                        // away.
                        if (::recv (fd, reply, sizeof (reply), MSG_DONTWAIT) <= 0)
                        {
                            dropped = true;
                            return;
                        }
                    }
                }
            }
        }

        int fd;
        std::thread thread;
        std::atomic<bool> stopping { false }, dropped { false };
    };

    class LocalSocketTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // A writable array, because mkdtemp replaces the X's in place. The short path also
            // fits into sun_path, which holds little more than a hundred characters.
            char pattern[] = "/tmp/vtr4-socket-test-XXXXXX";
            ASSERT_NE (::mkdtemp (pattern), nullptr);
            folder = juce::File (pattern);
            socketFile = folder.getChildFile ("test.sock");

            // The handler's "got " prefix shows that a reply was made from this very request. The
            // last argument is the largest request that still gets an answer: 64 bytes do, 65
            // don't.
            server = std::make_unique<LocalSocketServer> (
                socketFile,
                [] (const std::string& request)
                { return "got " + request; },
                64);
            juce::String error;
            ASSERT_TRUE (server->bind (error)) << error;
            server->start();
        }

        void TearDown() override
        {
            // The server goes first, while the folder that holds its socket still exists.
            server.reset();
            folder.deleteRecursively();
        }

        bool exchange (const std::string& request, std::string& reply, int timeoutMs = 5000)
        {
            juce::String error;
            return localSocketExchange (socketFile, request, reply, timeoutMs, error);
        }

        juce::File folder, socketFile;
        std::unique_ptr<LocalSocketServer> server;
    };
} // namespace

//==============================================================================
TEST_F (LocalSocketTest, ARequestGetsItsReplyAndOnlyAWholeRequestOfAllowedSizeDoes)
{
    struct Case
    {
        std::string request;
        bool answered;
    };

    const Case cases[] = {
        { "hello", true },
        { std::string (64, 'x'), true },
        { std::string (65, 'x'), false },
        { "", false },
    };

    // A refused request gets no reply: the server hangs up.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.request.size());
        // A new string for each case, so the reply to an earlier request can't be taken for this
        // one's.
        std::string reply;
        exchange (c.request, reply);
        EXPECT_EQ (reply, c.answered ? "got " + c.request : "");
    }
}

TEST_F (LocalSocketTest, ADrippingPeerHoldsUpNoOtherPeer)
{
    DrippingPeer dripping (socketFile);
    // Without this check a failed connection would let the test pass with no slow peer at all.
    ASSERT_TRUE (dripping.isConnected());

    std::string reply;
    EXPECT_TRUE (exchange ("hello", reply));
    EXPECT_EQ (reply, "got hello");
}

TEST_F (LocalSocketTest, ARequestThatTakesTooLongAsAWholeIsDropped)
{
    DrippingPeer dripping (socketFile);
    ASSERT_TRUE (dripping.isConnected());

    // Every byte arrives within 0.9 s, so a limit on each read would never expire; only a limit on
    // the request as a whole can set dropped. Five times that limit leaves room for a slow
    // machine.
    EXPECT_TRUE (waitFor ([&]
                          { return dripping.wasDropped(); },
                          LocalSocketServer::requestTimeoutMs * 5));
}

TEST_F (LocalSocketTest, ManyHeldConnectionsHoldUpNoNewPeer)
{
    // These connections send nothing and stay open until the exchange below is over.
    std::vector<int> held;

    for (int i = 0; i < 50; ++i)
        held.push_back (connectTo (socketFile));

    std::string reply;
    EXPECT_TRUE (exchange ("hello", reply));
    EXPECT_EQ (reply, "got hello");

    for (auto fd : held)
        ::close (fd);
}

TEST_F (LocalSocketTest, StopReturnsWhileAPeerDrips)
{
    DrippingPeer dripping (socketFile);
    ASSERT_TRUE (dripping.isConnected());

    // Let the server take the connection before it is asked to stop.
    std::this_thread::sleep_for (std::chrono::milliseconds (200));

    // Runs on another thread so that the wait can be limited; a direct call that hung would hang
    // the test as well.
    auto stopped = std::async (std::launch::async, [this]
                               { server->stop(); });
    // Taken before the peer is told to stop, so a stop() that only returns once the dripping ends
    // counts as late.
    const auto inTime = stopped.wait_for (std::chrono::seconds (5)) == std::future_status::ready;

    // Whatever the outcome, the server's thread must be able to end.
    dripping.stop();
    stopped.wait();
    EXPECT_TRUE (inTime);
}

TEST_F (LocalSocketTest, ASocketWhoseServerIsGoneIsNotLiveAndCanBeBoundAgain)
{
    EXPECT_TRUE (isLocalSocketLive (socketFile));

    server.reset();
    EXPECT_FALSE (isLocalSocketLive (socketFile));

    // Answers with a fixed text instead of "got hello", which proves that the new server replied
    // on the old path.
    LocalSocketServer next (socketFile, [] (const std::string&)
                            { return std::string ("next"); });
    juce::String error;
    ASSERT_TRUE (next.bind (error)) << error;
    next.start();

    std::string reply;
    EXPECT_TRUE (exchange ("hello", reply));
    EXPECT_EQ (reply, "next");
}
