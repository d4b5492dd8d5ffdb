// System power messages through the virtual hardware: registration, delivery
// on the message thread, and the answers recorded.

#include "PlatformTestSupport.h"

#include "platform/PowerServices.h"

using namespace vtr4;
using namespace vtr4::test;

namespace
{
    // Registers for system power messages, records them in order of arrival and answers those
    // about sleep. Its own address goes into the registration as refCon, so it must not move or be
    // copied while registered.
    struct PowerClient
    {
        struct Message
        {
            natural_t type;
            // For the sleep messages this is the notification ID that the answer has to carry; the
            // first test finds it again in the recorded allowances.
            intptr_t argument;
            bool onMessageThread;
        };

        static void callback (void* refCon, io_service_t, natural_t type, void* argument)
        {
            auto& self = *static_cast<PowerClient*> (refCon);
            self.messages.push_back ({ type, reinterpret_cast<intptr_t> (argument), isMessageThread() });

            // Only the two sleep messages are answered, so a sleep followed by a wake gives four
            // messages but two allowances.
            if (type == kIOMessageCanSystemSleep || type == kIOMessageSystemWillSleep)
                IOAllowPowerChange (self.connection, reinterpret_cast<intptr_t> (argument));
        }

        explicit PowerClient (bool addSource = true)
        {
            connection = IORegisterForSystemPower (this, &port, &PowerClient::callback, &notifier);

            // After a failed registration the connection is 0 and the port null, so there is no
            // run loop source to add.
            if (connection != 0 && addSource)
                CFRunLoopAddSource (CFRunLoopGetCurrent(), IONotificationPortGetRunLoopSource (port), kCFRunLoopCommonModes);
        }

        ~PowerClient()
        {
            // Deregistering comes first, so that no new message is addressed to this object while
            // its connection and port are being closed.
            if (notifier != 0)
                IODeregisterForSystemPower (&notifier);

            IOServiceClose (connection);
            IONotificationPortDestroy (port);
        }

        std::vector<natural_t> types() const
        {
            std::vector<natural_t> t;

            for (auto& m : messages)
                t.push_back (m.type);

            return t;
        }

        io_connect_t connection = 0;
        IONotificationPortRef port = nullptr;
        io_object_t notifier = 0;
        // Needs no lock: the callback runs inside the message loop that the test itself pumps, on
        // the same thread that reads the list.
        std::vector<Message> messages;
    };
} // namespace

class PowerServicesTest : public PlatformTest
{
};

TEST_F (PowerServicesTest, SleepAndWakeArriveInOrderOnTheMessageThreadAndSleepIsAllowed)
{
    PowerClient client;
    ASSERT_NE (client.connection, 0u);

    hardware.sendSleep();
    // Waits for both sleep messages, and so for their answers, before the wake is sent; otherwise
    // the order checked below would not be settled.
    ASSERT_TRUE (pumpUntil ([&]
                            { return client.messages.size() == 2; }));
    hardware.sendWake();
    ASSERT_TRUE (pumpUntil ([&]
                            { return client.messages.size() == 4; }));

    EXPECT_EQ (client.types(), (std::vector<natural_t> { kIOMessageCanSystemSleep, kIOMessageSystemWillSleep, kIOMessageSystemWillPowerOn, kIOMessageSystemHasPoweredOn }));

    for (auto& m : client.messages)
        EXPECT_TRUE (m.onMessageThread);

    const auto allowances = hardware.getPowerAllowances();
    ASSERT_EQ (allowances.size(), 2u);

    // Allowance i belongs to message i because the two sleep messages came first and each was
    // answered as it arrived.
    for (size_t i = 0; i < 2; ++i)
    {
        EXPECT_EQ (allowances[i].connection, client.connection);
        EXPECT_EQ (allowances[i].notificationID, client.messages[i].argument);
        EXPECT_TRUE (allowances[i].matched);
        EXPECT_EQ (allowances[i].result, kIOReturnSuccess);
    }

    EXPECT_EQ (hardware.getPowerAllowedCount(), 2);
}

TEST_F (PowerServicesTest, MessagesWaitForThePortToJoinTheRunLoop)
{
    PowerClient client (false);
    // Sent while the port is on no run loop. Both wake messages must be kept until the source is
    // added, neither delivered early nor dropped.
    hardware.sendWake();
    pumpFor (100);
    EXPECT_TRUE (client.messages.empty());

    CFRunLoopAddSource (CFRunLoopGetCurrent(), IONotificationPortGetRunLoopSource (client.port), kCFRunLoopCommonModes);
    ASSERT_TRUE (pumpUntil ([&]
                            { return client.messages.size() == 2; }));
}

TEST_F (PowerServicesTest, AFailedRegistrationReturnsZeroAndADeregisteredClientHearsNothing)
{
    // The failure is meant for one call: the first client's registration fails, and the second
    // client must get a connection again.
    ASSERT_TRUE (hardware.failCall ("IORegisterForSystemPower", {}, 1));
    PowerClient failed;
    EXPECT_EQ (failed.connection, 0u);
    EXPECT_EQ (failed.port, nullptr);

    PowerClient client;
    ASSERT_NE (client.connection, 0u);
    // The port stays on the run loop, so the silence that follows comes from the deregistration
    // and not from a missing source.
    EXPECT_EQ (IODeregisterForSystemPower (&client.notifier), kIOReturnSuccess);
    hardware.sendSleep();
    pumpFor (100);
    EXPECT_TRUE (client.messages.empty());
}

TEST_F (PowerServicesTest, AnswersOnAWrongConnectionOrForNoMessageAreRecordedAsSuch)
{
    PowerClient client;
    EXPECT_EQ (IOAllowPowerChange (0x7777, 1), kIOReturnBadArgument);
    // The connection is right but no message carries this ID: the call succeeds and is recorded as
    // unmatched, unlike the wrong connection above, which is refused.
    EXPECT_EQ (IOAllowPowerChange (client.connection, 12345), kIOReturnSuccess);

    ASSERT_TRUE (hardware.failCall ("IOAllowPowerChange", kIOReturnNotResponding, 1));
    EXPECT_EQ (IOAllowPowerChange (client.connection, 1), kIOReturnNotResponding);

    // A copy taken before the connection is closed, so the last call of the test is not in it. The
    // call made to fail is recorded as well, which makes three.
    const auto allowances = hardware.getPowerAllowances();
    ASSERT_EQ (allowances.size(), 3u);
    EXPECT_EQ (allowances[0].result, kIOReturnBadArgument);
    EXPECT_FALSE (allowances[1].matched);
    EXPECT_EQ (allowances[2].result, kIOReturnNotResponding);

    EXPECT_EQ (IOServiceClose (client.connection), KERN_SUCCESS);
    // Once closed, the connection is refused in the same way as the made-up one at the start.
    EXPECT_EQ (IOAllowPowerChange (client.connection, 1), kIOReturnBadArgument);
}
