#pragma once

// usbfs for the Linux backend's tests: an ioctl handler that umockdev attaches
// to a USB device's node in its testbed. It answers what the kernel would for
// a device whose interface 0 belongs to the audio driver (a claim is refused
// until the driver is disconnected) and records what came.

#include <umockdev.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vtr4::test
{
    class FakeUsbfs
    {
    public:
        FakeUsbfs();
        ~FakeUsbfs();

        FakeUsbfs (const FakeUsbfs&) = delete;
        FakeUsbfs& operator= (const FakeUsbfs&) = delete;

        /** For umockdev_testbed_attach_ioctl, before the node is added. */
        UMockdevIoctlBase* handler = nullptr;

        /** What came, in order: "getdriver", "detach", "claim", "release",
        "attach", "control 21 01 ... : 5a", and the rest by name. */
        std::vector<std::string> calls();

        /** The calls that change who owns interface 0, and the transfers. */
        std::vector<std::string> ownershipAndTransfers();

        /** Waits up to 10 s until call has come at least count times. */
        bool waitForCalls (const std::string& call, long count);

        bool driverBound();

        /** A device in no configuration has no interface for a driver, and
        one a crashed panel took interface 0 from has none there either. */
        void unbindDriver();

        /** A file whose presence each claim records ("claim: file there"). */
        void watchFileAtClaim (const std::string& path);

        /** Called as the kernel lets go of interface 0's driver (as it gives
        the interface back), after the call is recorded. */
        std::function<void()> onDetach, onAttach;

        /** The control transfer with this index (from 0) stalls. */
        void stallTransfer (int index);

        /** The device never answers the control transfer with this index: the
        host times out and cancels it, and the cancelled transfer comes back
        only once letHeldTransferGo is called. */
        void holdTransfer (int index);

        bool isHoldingTransfer();
        void letHeldTransferGo();

    private:
        static gboolean handleIoctl (UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);

        void record (const std::string& call);
        void handle (UMockdevIoctlClient* client);


        std::mutex lock;
        std::condition_variable changed;
        std::vector<std::string> log;
        bool bound = true;
        bool claimed = false;
        int transfers = 0;
        int stallAt = -1;
        int holdAt = -1;
        gulong pendingUrb = 0;
        gulong heldUrb = 0;
        bool heldDiscarded = false, heldMayGo = false;
        std::string watched;
    };
} // namespace vtr4::test
