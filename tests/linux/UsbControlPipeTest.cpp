// The loopback request on the Linux backend, sent by the device layer as on
// any backend: udev's side is a umockdev testbed (this executable runs under
// its preload library) and usbfs is an ioctl handler on the device's node that
// answers what the kernel would and records what came.

#include "FakeAlsaCards.h"
#include "PlatformQueries.h"
#include "backends/linux/LinuxBackend.h"
#include "device/DeviceCallbacks.h"
#include "platform/PlatformState.h"
#include "platform/UserNotice.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>
#include <umockdev.h>

// Before usbdevice_fs.h, which uses its macros without including it.
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using vtr4::LinuxBackend;
using vtr4::test::audioObjects;
using vtr4::test::isTerminated;
using vtr4::test::publishedInterface;

namespace
{
    /** usbfs as the kernel shows it for a device whose interface 0 belongs to
    the audio driver: a claim is refused until the driver is disconnected. */
    class FakeUsbfs
    {
    public:
        FakeUsbfs()
        {
            handler = umockdev_ioctl_base_new();
            g_signal_connect (handler, "handle-ioctl", G_CALLBACK (&FakeUsbfs::handleIoctl), this);
        }

        ~FakeUsbfs() { g_object_unref (handler); }

        UMockdevIoctlBase* handler = nullptr;

        /** What came, in order: "getdriver", "detach", "claim", "release",
        "attach", "control 21 01 ... : 5a", and the rest by name. */
        std::vector<std::string> calls()
        {
            const std::lock_guard<std::mutex> guard (lock);
            return log;
        }

        /** The calls that change who owns interface 0, and the transfers. */
        std::vector<std::string> ownershipAndTransfers()
        {
            auto all = calls();
            all.erase (std::remove_if (all.begin(), all.end(), [] (const std::string& c)
                                       { return c != "detach" && c != "claim" && c != "release" && c != "attach"
                                                && c.rfind ("control", 0) != 0 && c.rfind ("configuration", 0) != 0; }),
                       all.end());
            return all;
        }

        bool waitForCalls (const std::string& call, long count)
        {
            std::unique_lock<std::mutex> guard (lock);
            return changed.wait_for (guard, std::chrono::seconds (10), [&]
                                     { return std::count (log.begin(), log.end(), call) >= count; });
        }

        bool driverBound()
        {
            const std::lock_guard<std::mutex> guard (lock);
            return bound;
        }

        /** A device in no configuration has no interface for a driver, and
        one a crashed panel took interface 0 from has none there either. */
        void unbindDriver()
        {
            const std::lock_guard<std::mutex> guard (lock);
            bound = false;
        }

        /** A file whose presence each claim records ("claim: file there"). */
        void watchFileAtClaim (const std::string& path)
        {
            const std::lock_guard<std::mutex> guard (lock);
            watched = path;
        }

        /** Called as the kernel lets go of interface 0's driver (as it gives
        the interface back), after the call is recorded. */
        std::function<void()> onDetach, onAttach;

        /** The control transfer with this index (from 0) stalls. */
        void stallTransfer (int index)
        {
            const std::lock_guard<std::mutex> guard (lock);
            stallAt = index;
        }

        /** The device never answers the control transfer with this index: the
        host times out and cancels it, and the cancelled transfer comes back
        only once letHeldTransferGo is called. */
        void holdTransfer (int index)
        {
            const std::lock_guard<std::mutex> guard (lock);
            holdAt = index;
        }

        bool isHoldingTransfer()
        {
            const std::lock_guard<std::mutex> guard (lock);
            return heldUrb != 0;
        }

        void letHeldTransferGo()
        {
            const std::lock_guard<std::mutex> guard (lock);
            heldMayGo = true;
        }

    private:
        static gboolean handleIoctl (UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self)
        {
            static_cast<FakeUsbfs*> (self)->handle (client);
            return TRUE;
        }

        template <typename Struct>
        static UMockdevIoctlData* resolve (UMockdevIoctlClient* client)
        {
            return umockdev_ioctl_data_resolve (umockdev_ioctl_client_get_arg (client), 0, sizeof (Struct), nullptr);
        }

        void record (const std::string& call)
        {
            log.push_back (call);
            changed.notify_all();
        }

        void handle (UMockdevIoctlClient* client)
        {
            const std::lock_guard<std::mutex> guard (lock);
            const auto request = umockdev_ioctl_client_get_request (client);
            long result = 0;
            int error = 0;

            if (request == USBDEVFS_GET_CAPABILITIES)
            {
                auto* data = resolve<__u32> (client);
                const __u32 caps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
                std::memcpy (data->data, &caps, sizeof (caps));
                g_object_unref (data);
                record ("capabilities");
            }
            else if (request == USBDEVFS_GETDRIVER)
            {
                auto* data = resolve<usbdevfs_getdriver> (client);
                auto* getdriver = reinterpret_cast<usbdevfs_getdriver*> (data->data);

                if (bound && getdriver->interface == 0)
                    std::snprintf (getdriver->driver, sizeof (getdriver->driver), "snd-usb-audio");
                else
                    result = -1, error = ENODATA;

                g_object_unref (data);
                record ("getdriver");
            }
            else if (request == USBDEVFS_IOCTL)
            {
                auto* data = resolve<usbdevfs_ioctl> (client);
                const auto code = reinterpret_cast<usbdevfs_ioctl*> (data->data)->ioctl_code;
                g_object_unref (data);

                if (code == (int) USBDEVFS_DISCONNECT)
                {
                    if (! bound)
                        result = -1, error = ENODATA;

                    bound = false;
                    record ("detach");

                    if (onDetach)
                        onDetach();
                }
                else if (code == (int) USBDEVFS_CONNECT)
                {
                    // The kernel answers 1 when the driver took the interface.
                    result = claimed ? 0 : 1;
                    bound = ! claimed;
                    record ("attach");

                    if (bound && onAttach)
                        onAttach();
                }
                else
                {
                    result = -1, error = EINVAL;
                    record ("ioctl " + std::to_string (code));
                }
            }
            else if (request == USBDEVFS_CLAIMINTERFACE || request == USBDEVFS_RELEASEINTERFACE)
            {
                const auto claim = request == USBDEVFS_CLAIMINTERFACE;
                auto* data = resolve<unsigned int> (client);
                unsigned int number = 0;
                std::memcpy (&number, data->data, sizeof (number));
                g_object_unref (data);

                if (number != 0)
                    result = -1, error = ENOENT;
                else if (claim && bound)
                    result = -1, error = EBUSY;
                else if (! claim && ! claimed)
                    result = -1, error = EINVAL;
                else
                    claimed = claim;

                record (claim ? "claim" : "release");

                if (claim && ! watched.empty() && access (watched.c_str(), F_OK) == 0)
                    record ("claim: file there");
            }
            else if (request == USBDEVFS_SETCONFIGURATION)
            {
                auto* data = resolve<unsigned int> (client);
                unsigned int value = 0;
                std::memcpy (&value, data->data, sizeof (value));
                g_object_unref (data);

                // Refused while a driver holds an interface; afterwards the
                // audio driver takes the new configuration's interface.
                if (bound)
                    result = -1, error = EBUSY;
                else
                    bound = true;

                record ("configuration " + std::to_string (value));
            }
            else if (request == USBDEVFS_SUBMITURB)
            {
                auto* data = resolve<usbdevfs_urb> (client);
                auto* urb = reinterpret_cast<usbdevfs_urb*> (data->data);
                auto* buffer = umockdev_ioctl_data_resolve (data, offsetof (usbdevfs_urb, buffer), (gsize) urb->buffer_length, nullptr);
                urb = reinterpret_cast<usbdevfs_urb*> (data->data);

                // The setup packet, then what its data stage carries.
                std::string text = "control";
                char hex[4];

                for (gint i = 0; i < buffer->data_len; ++i)
                {
                    std::snprintf (hex, sizeof (hex), " %02x", buffer->data[i]);
                    text += (i == 8 ? " :" : "") + std::string (hex);
                }

                const auto index = transfers++;

                if (urb->type != USBDEVFS_URB_TYPE_CONTROL || ! claimed)
                {
                    // usbfs refuses a request to an interface nobody here holds.
                    result = -1, error = urb->type != USBDEVFS_URB_TYPE_CONTROL ? EINVAL : EBUSY;
                }
                else if (index == holdAt)
                {
                    heldUrb = data->client_addr;
                }
                else
                {
                    urb->status = index == stallAt ? -EPIPE : 0;
                    urb->actual_length = index == stallAt ? 0 : urb->buffer_length - 8;
                    pendingUrb = data->client_addr;
                }

                g_object_unref (buffer);
                g_object_unref (data);
                record (text);
            }
            else if (request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY)
            {
                if (pendingUrb == 0 && heldDiscarded && heldMayGo)
                {
                    // The cancelled transfer, as the kernel gives it back.
                    auto* data = resolve<void*> (client);
                    std::memcpy (data->data, &heldUrb, sizeof (heldUrb));
                    g_object_unref (data);
                    heldUrb = 0;
                    heldDiscarded = false;
                }
                else if (pendingUrb == 0)
                {
                    result = -1, error = EAGAIN;
                }
                else
                {
                    auto* data = resolve<void*> (client);
                    std::memcpy (data->data, &pendingUrb, sizeof (pendingUrb));
                    g_object_unref (data);
                    pendingUrb = 0;
                }
            }
            else if (request == USBDEVFS_DISCARDURB)
            {
                auto* data = resolve<usbdevfs_urb> (client);

                if (heldUrb != 0 && data->client_addr == heldUrb)
                {
                    auto* urb = reinterpret_cast<usbdevfs_urb*> (data->data);
                    urb->status = -ENOENT;
                    urb->actual_length = 0;
                    heldDiscarded = true;
                }
                else
                {
                    result = -1, error = EINVAL;
                }

                g_object_unref (data);
                record ("discard");
            }
            else
            {
                result = -1, error = ENOTTY;
                record ("unknown " + std::to_string (request));
            }

            umockdev_ioctl_client_complete (client, result, error);
        }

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

    /** The interface as udev and sysfs show it, with the descriptors libusb
    reads: device, configuration 1, and interface 0 (audio control). */
    const char* const interfaceDevice =
        "P: /devices/pci0000:00/0000:00:14.0/usb1/1-4\n"
        "N: bus/usb/001/005\n"
        "E: SUBSYSTEM=usb\n"
        "E: DEVTYPE=usb_device\n"
        "E: DEVNAME=/dev/bus/usb/001/005\n"
        "E: BUSNUM=001\n"
        "E: DEVNUM=005\n"
        "A: idVendor=17c8\n"
        "A: idProduct=700f\n"
        "A: bcdDevice=0102\n"
        "A: manufacturer=Vantrel\n"
        "A: product=Vantrel R4\n"
        "A: busnum=1\n"
        "A: devnum=5\n"
        "A: speed=480\n"
        "A: bNumConfigurations=1\n"
        "A: bConfigurationValue=1\n"
        "H: descriptors=12010002000000"
        "40c8170f700201010200"
        "01"
        "0902120001010080"
        "32"
        "090400000001010000\n";

    const std::string preambleFirst = "control 21 01 00 20 00 03 01 00 : 5a";
    const std::string preambleSecond = "control 21 01 00 20 00 03 01 00 : a5";

    std::string command (int byte)
    {
        return "control 21 01 00 20 00 03 01 00 : 0" + std::to_string (byte);
    }

    /** Waits for a condition that follows the last call usbfs saw. */
    bool eventually (const std::function<bool()>& condition)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);

        while (! condition())
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;

            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }

        return true;
    }

    /** Takes away, for the calling thread only, the capability that lets root
    open any file, so that a file's mode counts as it does for a user. */
    class WithoutFileOverride
    {
    public:
        WithoutFileOverride()
        {
            syscall (SYS_capget, &header, saved);
            __user_cap_data_struct reduced[2] = { saved[0], saved[1] };
            reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
            syscall (SYS_capset, &header, reduced);
        }

        ~WithoutFileOverride() { syscall (SYS_capset, &header, saved); }

    private:
        __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
        __user_cap_data_struct saved[2] {};
    };

    class LoopbackOnLinuxTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            ASSERT_NE (std::getenv ("LD_PRELOAD"), nullptr) << "run this with umockdev's preload library";
            testbed = umockdev_testbed_new();

            // The user's runtime folder, where the backend notes a driver it took away.
            runtime = juce::File::createTempFile ("runtime");
            ASSERT_TRUE (runtime.createDirectory());
            ASSERT_EQ (chmod (runtime.getFullPathName().toRawUTF8(), 0700), 0);
            savedRuntime = juce::SystemStats::getEnvironmentVariable ("XDG_RUNTIME_DIR", {});
            setenv ("XDG_RUNTIME_DIR", runtime.getFullPathName().toRawUTF8(), 1);

            // The handler must be there before the node is.
            GError* error = nullptr;
            ASSERT_TRUE (umockdev_testbed_attach_ioctl (testbed, "/dev/bus/usb/001/005", usbfs.handler, &error));
            ASSERT_TRUE (umockdev_testbed_add_from_string (testbed, interfaceDevice, &error)) << (error != nullptr ? error->message : "");

            juce::String reason;
            ASSERT_TRUE (LinuxBackend::get().start (reason)) << reason;
            vtr4::setHardwareBackend (&LinuxBackend::get());

            testing::internal::CaptureStdout();
            OpenUSBControlChannel();
            testing::internal::GetCapturedStdout();
        }

        void TearDown() override
        {
            testing::internal::CaptureStdout();
            CloseUSBControlChannel();
            testing::internal::GetCapturedStdout();

            vtr4::setHardwareBackend (nullptr);
            LinuxBackend::get().stop();
            g_object_unref (testbed);

            if (savedRuntime.isEmpty())
                unsetenv ("XDG_RUNTIME_DIR");
            else
                setenv ("XDG_RUNTIME_DIR", savedRuntime.toRawUTF8(), 1);

            runtime.deleteRecursively();
        }

        juce::File detachedMarker() const { return runtime.getChildFile ("vtr4-panel.detached.1-4"); }

        static IOReturnCode send (unsigned int mode)
        {
            testing::internal::CaptureStdout();
            const auto status = ubs_hw_toggleLoopbackMode (mode);
            testing::internal::GetCapturedStdout();
            return status;
        }

        std::string node() const
        {
            auto* root = umockdev_testbed_get_root_dir (testbed);
            const auto path = std::string (root) + "/dev/bus/usb/001/005";
            g_free (root);
            return path;
        }

        juce::ScopedJuceInitialiser_GUI juce;
        vtr4::test::FakeAlsaCards cards; // made before the backend opens any
        juce::File runtime;
        juce::String savedRuntime;
        UMockdevTestbed* testbed = nullptr;
        FakeUsbfs usbfs;
    };
} // namespace

//==============================================================================
TEST_F (LoopbackOnLinuxTest, EachModeTakesTheInterfaceFromItsDriverSendsThreeRequestsAndGivesItBack)
{
    struct Case
    {
        unsigned int mode;
        int commandByte;
    };

    long sends = 0;
    usbfs.watchFileAtClaim (detachedMarker().getFullPathName().toStdString());

    for (const auto& c : { Case { 1, 3 }, Case { 0, 2 } })
    {
        SCOPED_TRACE (c.mode);
        const auto before = usbfs.ownershipAndTransfers().size();

        ASSERT_EQ (send (c.mode), kIOReturnSuccess);
        ASSERT_TRUE (usbfs.waitForCalls ("attach", ++sends));

        // One burst: the interface is handed back once the requests stopped.
        const auto all = usbfs.ownershipAndTransfers();
        const std::vector<std::string> thisSend (all.begin() + (std::ptrdiff_t) before, all.end());
        EXPECT_EQ (thisSend, (std::vector<std::string> { "detach", "claim", preambleFirst, preambleSecond, command (c.commandByte), "release", "attach" }));
        EXPECT_TRUE (usbfs.driverBound());

        // Noted while the driver was away, so that a crash then is mended.
        const auto calls = usbfs.calls();
        EXPECT_EQ (std::count (calls.begin(), calls.end(), "claim: file there"), sends);
        EXPECT_TRUE (eventually ([this]
                                 { return ! detachedMarker().exists(); }));
    }
}

TEST_F (LoopbackOnLinuxTest, AStartAfterACrashInASendGivesInterfaceZeroBackToItsDriver)
{
    struct Case
    {
        const char* label;
        bool driverGone;
    };

    for (const auto& c : { Case { "driver gone", true }, Case { "driver back already (re-plugged)", false } })
    {
        SCOPED_TRACE (c.label);
        testing::internal::CaptureStdout();
        CloseUSBControlChannel();
        testing::internal::GetCapturedStdout();
        LinuxBackend::get().stop();

        ASSERT_TRUE (detachedMarker().replaceWithText ("/dev/bus/usb/001/005\n"));

        if (c.driverGone)
            usbfs.unbindDriver();

        const auto before = usbfs.calls();
        const auto attachesBefore = std::count (before.begin(), before.end(), "attach");
        juce::String reason;
        ASSERT_TRUE (LinuxBackend::get().start (reason)) << reason;

        const auto calls = usbfs.calls();
        EXPECT_EQ (std::count (calls.begin(), calls.end(), "attach") - attachesBefore, c.driverGone ? 1 : 0);
        EXPECT_TRUE (usbfs.driverBound());
        EXPECT_FALSE (detachedMarker().exists());
        EXPECT_EQ (std::count (calls.begin(), calls.end(), "claim"), 0) << "nothing is sent at start";
    }
}

TEST_F (LoopbackOnLinuxTest, AnUnconfiguredDeviceIsGivenItsConfigurationFirst)
{
    // What sysfs shows for a device in no configuration.
    umockdev_testbed_set_attribute (testbed, "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-4", "bConfigurationValue", "");
    usbfs.unbindDriver();

    ASSERT_EQ (send (1), kIOReturnSuccess);
    ASSERT_TRUE (usbfs.waitForCalls ("attach", 1));
    EXPECT_EQ (usbfs.ownershipAndTransfers(), (std::vector<std::string> { "configuration 1", "detach", "claim", preambleFirst, preambleSecond, command (3), "release", "attach" }));
}

TEST_F (LoopbackOnLinuxTest, AStalledRequestStillGivesTheInterfaceBackAtOnce)
{
    usbfs.stallTransfer (1);

    EXPECT_EQ (send (1), kIOUSBPipeStalled);

    // Handed back before the send returned, not after the burst's end.
    EXPECT_EQ (usbfs.ownershipAndTransfers(), (std::vector<std::string> { "detach", "claim", preambleFirst, preambleSecond, "release", "attach" }));
    EXPECT_TRUE (usbfs.driverBound());
}

TEST_F (LoopbackOnLinuxTest, WithoutAccessToTheNodeTheSendSaysHowToGetIt)
{
    ASSERT_EQ (chmod (node().c_str(), 0), 0);

    testing::internal::CaptureStderr();
    IOReturnCode status = 0;

    {
        const WithoutFileOverride asAUser;
        status = send (1);
    }

    const auto said = testing::internal::GetCapturedStderr();

    EXPECT_EQ (status, kIOReturnNotPrivileged);
    EXPECT_NE (said.find ("no permission to use the USB device /dev/bus/usb/001/005"), std::string::npos) << said;
    EXPECT_NE (said.find ("70-vtr4-panel.rules"), std::string::npos) << said;
    EXPECT_EQ (std::count (said.begin(), said.end(), '\n'), 1) << said;

    // Nothing was taken from the driver.
    EXPECT_TRUE (usbfs.ownershipAndTransfers().empty());
    EXPECT_TRUE (usbfs.driverBound());
}

TEST_F (LoopbackOnLinuxTest, WithoutTheInterfaceNothingIsSent)
{
    testing::internal::CaptureStdout();
    CloseUSBControlChannel();
    testing::internal::GetCapturedStdout();

    EXPECT_EQ (send (1), kIOReturnNoDevice);
    EXPECT_TRUE (usbfs.calls().empty());
}

namespace
{
    bool pumpUntil (const std::function<bool()>& condition)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);

        while (! condition())
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;

            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        }

        return true;
    }

    /** Runs the message loop until what the platform posted to it so far
    (its USB notifications among them) has been delivered. */
    bool deliverPosted()
    {
        auto delivered = std::make_shared<std::atomic<bool>> (false);
        juce::MessageManager::callAsync ([delivered]
                                         { *delivered = true; });
        return pumpUntil ([delivered]
                          { return delivered->load(); });
    }
} // namespace

TEST_F (LoopbackOnLinuxTest, TheCardGoingWithItsDriverDoesNotCutTheSendShort)
{
    // The kernel's audio driver takes the interface's card with it when it
    // lets go of interface 0, and makes it again when it gets the interface
    // back: the send's own detach removes the card while its requests are
    // still to go.
    constexpr int cardNumber = 21;
    cards.addCard (cardNumber, vtr4::test::FakeAlsaCard::interface());
    auto* path = umockdev_testbed_add_device (testbed, "sound", "card21", "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-4", "number", "21", "id", "R4", nullptr, "SOUND_INITIALIZED", "1", nullptr);
    const std::string card (path);
    g_free (path);
    umockdev_testbed_uevent (testbed, card.c_str(), "add");
    ASSERT_TRUE (eventually ([]
                             { return audioObjects().size() == 1; }));

    int markers = 0;
    usbfs.onDetach = [&]
    {
        cards.removeCard (cardNumber);

        // Once its object is gone the backend is handling the card's going;
        // news udev sends after that is handled after it, so once a marker
        // card has come the backend has done all it does about the going.
        EXPECT_TRUE (eventually ([]
                                 { return audioObjects().empty(); }));
        const auto number = 30 + markers++;
        cards.addCard (number, vtr4::test::FakeAlsaCard::onboard());
        const auto name = "card" + std::to_string (number);
        auto* marker = umockdev_testbed_add_device (testbed, "sound", name.c_str(), nullptr, "number", std::to_string (number).c_str(), "id", "Marker", nullptr, "SOUND_INITIALIZED", "1", nullptr);
        umockdev_testbed_uevent (testbed, marker, "add");
        g_free (marker);
        EXPECT_TRUE (eventually ([]
                                 { return audioObjects().size() == 1; }));
    };

    usbfs.onAttach = [&]
    {
        cards.addCard (cardNumber, vtr4::test::FakeAlsaCard::interface());
        umockdev_testbed_uevent (testbed, card.c_str(), "change");
    };

    struct Case
    {
        unsigned int mode;
        int commandByte;
    };

    long sends = 0;

    for (const auto& c : { Case { 1, 3 }, Case { 0, 2 } })
    {
        SCOPED_TRACE (c.mode);
        const auto entry = publishedInterface();
        ASSERT_NE (entry, nullptr);
        const auto before = usbfs.ownershipAndTransfers().size();

        ASSERT_EQ (send (c.mode), kIOReturnSuccess);
        ASSERT_TRUE (usbfs.waitForCalls ("attach", ++sends));

        const auto all = usbfs.ownershipAndTransfers();
        const std::vector<std::string> thisSend (all.begin() + (std::ptrdiff_t) before, all.end());
        EXPECT_EQ (thisSend, (std::vector<std::string> { "detach", "claim", preambleFirst, preambleSecond, command (c.commandByte), "release", "attach" }));

        // Only then does the USB device leave, to arrive again with its card,
        // and the control channel opens it again.
        EXPECT_TRUE (pumpUntil ([&]
                                {
                                    const auto now = publishedInterface();
                                    return isTerminated (entry) && now != nullptr && now != entry; }));
        EXPECT_TRUE (deliverPosted());
        EXPECT_NE (gUSBdevice, nullptr);
        EXPECT_EQ (audioObjects().size(), 2u) << "the card and the marker";

        // The marker goes again for the next round.
        cards.removeCard (30 + markers - 1);
        ASSERT_TRUE (eventually ([]
                                 { return audioObjects().size() == 1; }));
    }
}

//==============================================================================
TEST_F (LoopbackOnLinuxTest, ASendWhoseRequestTimesOutLeavesTheMessageThreadFreeAndSaysWhy)
{
    juce::StringArray notices;
    vtr4::setUserNoticeHandler ([&notices] (const juce::String&, const juce::String& text)
                                { notices.add (text); });
    usbfs.holdTransfer (1);
    std::optional<IOReturnCode> result;

    testing::internal::CaptureStdout();
    ASSERT_TRUE (ubs_hw_sendLoopbackModeAsync (1, [&result] (unsigned int, IOReturnCode status)
                                               { result = status; }));
    ASSERT_TRUE (eventually ([this]
                             { return usbfs.isHoldingTransfer(); }));

    // While the device keeps the request, the message thread goes on.
    bool markerRan = false;
    juce::MessageManager::callAsync ([&markerRan]
                                     { markerRan = true; });
    ASSERT_TRUE (pumpUntil ([&markerRan]
                            { return markerRan; }));
    EXPECT_TRUE (IsLoopbackSendInFlight());
    EXPECT_FALSE (result.has_value());

    usbfs.letHeldTransferGo();
    ASSERT_TRUE (pumpUntil ([&result, &notices]
                            { return result.has_value() && ! notices.isEmpty(); }));
    testing::internal::GetCapturedStdout();
    vtr4::setUserNoticeHandler (nullptr);

    EXPECT_EQ (*result, kIOReturnTimeout);
    EXPECT_FALSE (IsLoopbackSendInFlight());
    ASSERT_EQ (notices.size(), 1);
    EXPECT_TRUE (notices[0].contains ("did not answer in time")) << notices[0];

    // The command byte was never sent, and the driver has interface 0 back.
    ASSERT_TRUE (usbfs.waitForCalls ("attach", 1));
    EXPECT_EQ (usbfs.ownershipAndTransfers(), (std::vector<std::string> { "detach", "claim", preambleFirst, preambleSecond, "release", "attach" }));
    EXPECT_TRUE (usbfs.driverBound());
}
