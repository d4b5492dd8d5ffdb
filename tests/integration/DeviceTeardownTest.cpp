// Letting the owner go: after UnregisterDeviceOwner no device event reaches
// it, also when one was already on its way from the notification thread.

#include "DeviceTestSupport.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

using namespace vtr4;
using namespace vtr4::test;

namespace
{
    class DeviceTeardownTest : public DeviceLayerTest
    {
    protected:
        DeviceTeardownTest() { separateObjects = true; }

        void SetUp() override
        {
            DeviceLayerTest::SetUp();
            liveIoObjectsAtStart = hardware().getLiveIoObjectCount();
            RegisterDeviceNotifications();
            ASSERT_EQ (owner.events(), std::vector<OLVA_CallbackEvent> { DeviceArrived });
            settle();
            owner.clear();
        }

        /** Waits, without running the message loop, until the listener's event
            is blocked waiting for the message thread. */
        static bool waitUntilAnEventWaitsForTheMessageThread()
        {
            for (int i = 0; i < 500; ++i)
            {
                if (CountDeviceEventsWaitingForMessageThread() > 0)
                    return true;

                std::this_thread::sleep_for (std::chrono::milliseconds (10));
            }

            return false;
        }

        int liveIoObjectsAtStart = 0;
    };

    // Ends the process with a clear message when the scope is not left in
    // time: a deadlocked teardown would otherwise only show as a timeout.
    class DeadlockWatchdog
    {
    public:
        explicit DeadlockWatchdog (int timeoutMs)
            : watcher ([this, timeoutMs]
                       {
                           std::unique_lock<std::mutex> lock (mutex);

                           if (! done.wait_for (lock, std::chrono::milliseconds (timeoutMs), [this] { return finished; }))
                           {
                               std::fprintf (stderr, "Deadlock: the teardown did not return\n");
                               std::_Exit (EXIT_FAILURE);
                           } })
        {
        }

        ~DeadlockWatchdog()
        {
            {
                const std::lock_guard<std::mutex> lock (mutex);
                finished = true;
            }

            done.notify_one();
            watcher.join();
        }

    private:
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        std::thread watcher;
    };

    class InFlightTest : public DeviceTeardownTest,
                         public ::testing::WithParamInterface<bool>
    {
    };
} // namespace

TEST_F (DeviceTeardownTest, EventsAfterTeardownReachNobody)
{
    UnregisterDeviceOwner();
    EXPECT_EQ (mydeviceStruct.owner, nullptr);
    EXPECT_EQ (mydeviceStruct.callback, nullptr);

    ASSERT_TRUE (hardware().setMuted (interface(), AudioSide::input, 1, true));
    ASSERT_TRUE (hardware().setNominalRate (interface(), AudioSide::output, 96000.0));
    hardware().sendSleep();
    hardware().sendWake();
    ASSERT_TRUE (hardware().unplug (interface()));
    ASSERT_TRUE (hardware().plug (interface()));
    settle();
    pumpFor (200);

    EXPECT_EQ (owner.count(), 0u);

    // The listeners are gone too: the rate is no longer copied across.
    EXPECT_EQ (hardware().getNominalRate (interface(), AudioSide::input), 48000.0);
    EXPECT_EQ (hardware().getLiveIoObjectCount(), liveIoObjectsAtStart);
}

TEST_P (InFlightTest, EventWaitingForTheMessageThreadIsDroppedByTeardown)
{
    const bool tearDownFirst = GetParam();

    ASSERT_TRUE (hardware().setMuted (interface(), AudioSide::output, 2, true));
    ASSERT_TRUE (waitUntilAnEventWaitsForTheMessageThread());

    // The owner's callback locks the message manager; were the teardown to
    // wait for it here, on the message thread, it would never return.
    if (tearDownFirst)
    {
        const DeadlockWatchdog watchdog (10000);
        UnregisterDeviceOwner();
    }

    settle();

    EXPECT_EQ (owner.count(), tearDownFirst ? 0u : 1u);
    EXPECT_EQ (CountDeviceEventsWaitingForMessageThread(), 0);
    EXPECT_TRUE (hardware().waitForNotifications (1000));
}

INSTANTIATE_TEST_SUITE_P (Teardown, InFlightTest, ::testing::Bool(), [] (const auto& testInfo)
                          { return testInfo.param ? "torn_down" : "delivered"; });

TEST_F (DeviceTeardownTest, ANewOwnerCanRegisterAfterTeardown)
{
    UnregisterDeviceOwner();

    RecordingOwner next;
    mydeviceStruct.owner = &next;
    mydeviceStruct.callback = RecordingOwner::callback;
    RegisterDeviceNotifications();

    EXPECT_EQ (next.events(), std::vector<OLVA_CallbackEvent> { DeviceArrived });

    ASSERT_TRUE (hardware().setMuted (interface(), AudioSide::input, 1, true));
    EXPECT_TRUE (pumpUntil ([&next]
                            { return next.count() > 1; }));
    EXPECT_EQ (owner.count(), 0u);

    UnregisterDeviceOwner();
}
