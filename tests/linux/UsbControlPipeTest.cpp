// The loopback request on the Linux backend, sent by the device layer as on
// any backend: udev's side is a umockdev testbed (this executable runs under
// its preload library) and usbfs is an ioctl handler on the device's node
// (FakeUsbfs) that answers what the kernel would and records what came.

#include "FakeAlsaCards.h"
#include "FakeUsbfs.h"
#include "MessagePump.h"
#include "PlatformQueries.h"
#include "backends/linux/LinuxBackend.h"
#include "device/DeviceCallbacks.h"
#include "platform/PlatformState.h"
#include "platform/UserNotice.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>
#include <umockdev.h>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using vtr4::LinuxBackend;
using vtr4::test::audioObjects;
using vtr4::test::deliverPosted;
using vtr4::test::FakeUsbfs;
using vtr4::test::isTerminated;
using vtr4::test::publishedInterface;
using vtr4::test::pumpUntil;

namespace
{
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
