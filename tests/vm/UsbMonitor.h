#pragma once

// What the kernel's USB monitor (usbmon in debugfs) sees on the guest's bus,
// for the VM test to check what went over the wire.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vtr4::vmtest
{
    /** What the kernel's USB monitor saw on a bus: each URB submitted and
    completed, as text lines. */
    class UsbMonitor
    {
    public:
        explicit UsbMonitor (int bus);
        ~UsbMonitor();

        UsbMonitor (const UsbMonitor&) = delete;
        UsbMonitor& operator= (const UsbMonitor&) = delete;

        bool isOpen() const { return fd >= 0; }

        /** The class requests to the loopback selector of entity 3 on
        interface 0 ("21 01 2000 0300 0001 = 5a") and how each ended ("-> 0",
        "-> -32"); not the audio driver's own requests. */
        std::vector<std::string> loopbackRequests();

    private:
        void read();

        int fd = -1;
        std::atomic<bool> stopping { false };
        std::thread reader;
        std::mutex lock;
        std::string seen;
    };
} // namespace vtr4::vmtest
