// The USB control channel: opening the interface's control pipe, its
// diagnostics on standard output, and the loopback requests.

#include "DeviceTestSupport.h"
#include "ScopedDiagnostics.h"

using namespace vtr4;
using namespace vtr4::test;

namespace
{
    // These expected lines are compared with the captured output character for character, so a
    // change of spelling, spacing or newline here must match the program's own text.
    const std::string removedLine = "Raw Device Removed called....\n";
    const std::string addedLine = "Raw Device Added called....\n";
    // Both lines carry the same three numbers, first in hexadecimal and then in decimal: 17C8 is
    // 6088, 700F is 28687 and 102 is 258.
    const std::string interfaceLines = "device (vendor = 17C8, product = 700F , realse = 102)\n"
                                       "Found device (vendor = 6088, product = 28687, release = 258)\n";

    std::string hex8 (std::int32_t status)
    {
        // The padding matters for small values, since 0x102 alone would give "102" and not
        // "00000102". A negative status comes out as its 32-bit pattern, already eight digits
        // long.
        return juce::String::toHexString ((int) status).paddedLeft ('0', 8).toStdString();
    }

    class UsbControlChannelTest : public DeviceLayerTest
    {
    protected:
        // Counted from the test's start: interfaces an earlier test in this
        // process left behind are not this test's.
        void SetUp() override
        {
            // The base class goes first, as the count on the next line is read from the hardware
            // it prepares.
            DeviceLayerTest::SetUp();
            liveInterfacesAtStart = hardware().getLiveUsbInterfaceCount();
        }

        int leakedInterfaces() const { return hardware().getLiveUsbInterfaceCount() - liveInterfacesAtStart; }

        void TearDown() override
        {
            // Closing may print a removal line, so the output is captured and dropped. It also
            // runs after tests that closed the channel themselves, so a second close has to be
            // harmless.
            testing::internal::CaptureStdout();
            CloseUSBControlChannel();
            testing::internal::GetCapturedStdout();
            DeviceLayerTest::TearDown();
        }

        std::string open()
        {
            // GoogleTest allows one capture of standard output at a time, so neither this helper
            // nor send() may be called while a test holds a capture of its own.
            testing::internal::CaptureStdout();
            OpenUSBControlChannel();
            return testing::internal::GetCapturedStdout();
        }

        // Replaces the caller's output with just what this one request printed, whether it
        // succeeded or failed.
        IOReturnCode send (unsigned int mode, std::string& output)
        {
            testing::internal::CaptureStdout();
            const auto status = ubs_hw_toggleLoopbackMode (mode);
            output = testing::internal::GetCapturedStdout();
            return status;
        }

        int liveInterfacesAtStart = 0;
        // As a member it is set before SetUp() runs and restored only after TearDown(), so
        // diagnostics are on for the whole test unless a test overrides them.
        ScopedDiagnostics diagnostics;
    };
} // namespace

//==============================================================================
TEST_F (UsbControlChannelTest, OpeningPrintsTheStartUpLinesInOrderAndOpensTheInterface)
{
    // A complete start-up prints the removal line twice before the added line. The two lines about
    // the interface come last, because they need a device that was found.
    EXPECT_EQ (open(), removedLine + removedLine + addedLine + interfaceLines);
    EXPECT_NE (gUSBdevice, nullptr);
    EXPECT_TRUE (hardware().isUsbOpen (interface()));
}

TEST_F (UsbControlChannelTest, UnlessAskedForTheLinesAreNotPrinted)
{
    // Nested inside the fixture's own setting: it saves that "1", unsets the variable, and puts
    // the "1" back when the test body ends, before TearDown().
    const ScopedDiagnostics quiet (false);
    // Makes one request fail, so that send() below takes the path that would print error lines if
    // diagnostics were on.
    ASSERT_TRUE (hardware().failCall ("DeviceRequest", {}, 1));

    EXPECT_EQ (open(), "");
    EXPECT_TRUE (hardware().isUsbOpen (interface()));

    std::string output;
    EXPECT_NE (send (1, output), 0);
    EXPECT_EQ (output, "");
}

TEST_F (UsbControlChannelTest, WithoutTheInterfaceSendingReturnsNoDeviceAndPrintsNothing)
{
    // The interface has to be gone before open(), so that the start-up finds nothing and prints no
    // interface lines.
    ASSERT_TRUE (hardware().unplug (interface()));
    EXPECT_EQ (open(), removedLine + removedLine + addedLine);

    std::string output;
    // This is the value of kIOReturnNoDevice. The literal is unsigned because it does not fit a
    // signed int, hence the cast.
    EXPECT_EQ (send (1, output), (IOReturnCode) 0xE00002C0);
    EXPECT_EQ (output, "");
}

TEST_F (UsbControlChannelTest, EachModeIsSentAsPreambleThenCommandByte)
{
    open();

    for (unsigned int mode : { 0u, 1u })
    {
        SCOPED_TRACE (mode);
        // Clears what the previous mode sent, so that the count of three belongs to this send
        // alone.
        hardware().clearUsbRequests (interface());

        std::string output;
        EXPECT_EQ (send (mode, output), kIOReturnSuccess);
        EXPECT_EQ (output, "");

        const auto requests = hardware().getUsbRequests (interface());
        ASSERT_EQ (requests.size(), 3u);

        // The command byte is the mode plus two: mode 0 sends 2 and mode 1 sends 3.
        const UInt8 dataBytes[] = { VirtualHardware::loopbackPreamble[0], VirtualHardware::loopbackPreamble[1], (UInt8) (mode + 2) };

        for (size_t i = 0; i < requests.size(); ++i)
        {
            // On the wire: 21 01 00 20 00 03 01 00, then the data byte.
            EXPECT_EQ (requests[i].bmRequestType, 0x21);
            EXPECT_EQ (requests[i].bRequest, 0x01);
            // USB sends 16-bit fields low byte first, so 0x2000 travels as 00 20 and 0x0300 below
            // as 00 03.
            EXPECT_EQ (requests[i].wValue, 0x2000);
            EXPECT_EQ (requests[i].wIndex, 0x0300);
            EXPECT_EQ (requests[i].data, std::vector<UInt8> { dataBytes[i] });
        }

        EXPECT_EQ (hardware().getLoopbackMode (interface()), (int) mode);
    }
}

TEST_F (UsbControlChannelTest, AFailedFirstRequestStopsTheSequenceAndClosesTheChannel)
{
    open();
    hardware().clearUsbRequests (interface());
    ASSERT_TRUE (hardware().failCall ("DeviceRequest", kIOUSBPipeStalled, 1));

    std::string output;
    EXPECT_EQ (send (1, output), kIOUSBPipeStalled);
    EXPECT_EQ (output, "WriteToDevice reset returned err 0xe0004051\n"
                       "Unable to send to device: e0004051\n");

    // The second preamble byte must not show up after the first one failed. The loop passes as
    // well when no request was recorded at all.
    for (const auto& request : hardware().getUsbRequests (interface()))
        EXPECT_NE (request.data, std::vector<UInt8> { VirtualHardware::loopbackPreamble[1] });

    EXPECT_EQ (gUSBdevice, nullptr);
    EXPECT_FALSE (hardware().isUsbOpen (interface()));
    // The mode has no value rather than 0, since no complete sequence has reached the device.
    EXPECT_FALSE (hardware().getLoopbackMode (interface()).has_value());

    // The injected fault was good for one call only, so this error comes from the closed channel
    // and not from the fault.
    EXPECT_EQ (send (1, output), (IOReturnCode) 0xE00002C0);
}

//==============================================================================
// The interface is found but cannot be taken into use: the channel stays
// closed and nothing of it is left behind.
struct OpenFailureCase
{
    // Serves both as the name of the call to fail and as the test's name suffix, so it may hold
    // only letters, digits and underscores.
    const char* call;
    // A plain function pointer, so the lambdas below cannot capture. They reach interfaceLines and
    // hex8 at namespace scope and get the status as an argument.
    std::string (*expectedLines) (std::int32_t status);
};

class UsbOpenFailureTest : public UsbControlChannelTest,
                           public ::testing::WithParamInterface<OpenFailureCase>
{
};

TEST_P (UsbOpenFailureTest, LeavesTheChannelClosed)
{
    const auto status = kIOReturnNotPermitted;
    ASSERT_TRUE (hardware().failCall (GetParam().call, status));

    EXPECT_EQ (open(), removedLine + removedLine + addedLine + GetParam().expectedLines (status));
    EXPECT_EQ (gUSBdevice, nullptr);
    EXPECT_FALSE (hardware().isUsbOpen (interface()));
    // Checks that a failure halfway through opening also gives back the interface object obtained
    // before it.
    EXPECT_EQ (leakedInterfaces(), 0);
}

// The cases follow the order of opening. A failed plug-in comes before the interface lines are
// printed, while the later failures come after them.
INSTANTIATE_TEST_SUITE_P (
    Steps,
    UsbOpenFailureTest,
    ::testing::Values (
        OpenFailureCase { "IOCreatePlugInInterfaceForService",
                          [] (std::int32_t s)
                          { return "Unable to create a plug-in (" + hex8 (s) + ")\n"; } },
        OpenFailureCase { "USBDeviceOpen",
                          [] (std::int32_t s)
                          { return interfaceLines + "Unable to open device: " + hex8 (s) + "\n"; } },
        OpenFailureCase { "GetConfigurationDescriptorPtr",
                          [] (std::int32_t s)
                          {
                              // The injected status appears only in the first message; the second
                              // reports -1, which prints as ffffffff. The apostrophe is the
                              // typographic one and has to stay so for the comparison to hold.
                              return interfaceLines + "Couldn’t get configuration descriptor for index 0 (err = " + hex8 (s) + ")\n"
                                     + "Unable to configure device: ffffffff\n";
                          } },
        OpenFailureCase { "SetConfiguration",
                          [] (std::int32_t s)
                          {
                              return interfaceLines + "Couldn’t set configuration to value 1 (err = " + hex8 (s) + ")\n"
                                     + "Unable to configure device: ffffffff\n";
                          } }),
    [] (const auto& testInfo)
    { return std::string (testInfo.param.call); });

TEST_F (UsbControlChannelTest, ADeviceWithoutConfigurationsCannotBeConfigured)
{
    // The standard interface is taken away first, so the device without configurations is the only
    // one to be found.
    ASSERT_TRUE (hardware().unplug (interface()));
    auto spec = VirtualDeviceSpec::vantrelR4();
    spec.usb->numConfigurations = 0;
    const auto device = hardware().addDevice (spec);

    EXPECT_EQ (open(), removedLine + removedLine + addedLine + interfaceLines + "Unable to configure device: ffffffff\n");
    EXPECT_EQ (gUSBdevice, nullptr);
    EXPECT_FALSE (hardware().isUsbOpen (device));
}

TEST_F (UsbControlChannelTest, OfTwoMatchingDevicesTheLastOpenedIsUsed)
{
    auto spec = VirtualDeviceSpec::vantrelR4();
    // A different release number tells the two devices apart in the output: 0x0200 prints as 512,
    // the standard one as 258.
    spec.usb->releaseNumber = 0x0200;
    const auto second = hardware().addDevice (spec);

    const auto output = open();
    const auto firstAt = output.find ("release = 258");
    const auto secondAt = output.find ("release = 512");
    ASSERT_NE (firstAt, std::string::npos);
    ASSERT_NE (secondAt, std::string::npos);

    // The order in which the devices are found is not assumed. Whichever release number is printed
    // later belongs to the device opened last, and that one should get the requests.
    const auto lastOpened = firstAt < secondAt ? second : interface();
    const auto other = lastOpened == second ? interface() : second;
    EXPECT_TRUE (hardware().isUsbOpen (interface()));
    EXPECT_TRUE (hardware().isUsbOpen (second));

    std::string sendOutput;
    EXPECT_EQ (send (0, sendOutput), kIOReturnSuccess);
    EXPECT_EQ (hardware().getUsbRequests (lastOpened).size(), 3u);
    EXPECT_TRUE (hardware().getUsbRequests (other).empty());

    // Closing the channel lets go of the unused one too.
    testing::internal::CaptureStdout();
    CloseUSBControlChannel();
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE (hardware().isUsbOpen (interface()));
    EXPECT_FALSE (hardware().isUsbOpen (second));
    EXPECT_EQ (leakedInterfaces(), 0);
}

TEST_F (UsbControlChannelTest, ReplugClosesThenReopensTheChannel)
{
    open();

    testing::internal::CaptureStdout();
    ASSERT_TRUE (hardware().unplug (interface()));
    // The removal is noticed through a notification, which is delivered only while the message
    // loop runs.
    pumpFor (200);
    EXPECT_EQ (testing::internal::GetCapturedStdout(), removedLine);
    EXPECT_EQ (gUSBdevice, nullptr);
    EXPECT_EQ (leakedInterfaces(), 0);

    testing::internal::CaptureStdout();
    ASSERT_TRUE (hardware().plug (interface()));
    pumpFor (200);
    // Nobody calls OpenUSBControlChannel() here: the arrival notification alone reopens the
    // channel.
    EXPECT_EQ (testing::internal::GetCapturedStdout(), addedLine + interfaceLines);
    ASSERT_NE (gUSBdevice, nullptr);

    std::string output;
    EXPECT_EQ (send (1, output), kIOReturnSuccess);
    EXPECT_EQ (hardware().getLoopbackMode (interface()), 1);
}

TEST_F (UsbControlChannelTest, ClosingReleasesTheInterface)
{
    open();
    // Without this check the expectations below would also pass for a channel that had never
    // opened.
    ASSERT_TRUE (hardware().isUsbOpen (interface()));

    testing::internal::CaptureStdout();
    CloseUSBControlChannel();
    EXPECT_EQ (testing::internal::GetCapturedStdout(), removedLine);

    EXPECT_EQ (gUSBdevice, nullptr);
    EXPECT_FALSE (hardware().isUsbOpen (interface()));
    EXPECT_EQ (leakedInterfaces(), 0);
}

TEST_F (UsbControlChannelTest, OpeningAgainReplacesTheNotificationsRatherThanDoublingThem)
{
    open();
    open();

    testing::internal::CaptureStdout();
    ASSERT_TRUE (hardware().unplug (interface()));
    ASSERT_TRUE (hardware().plug (interface()));
    pumpFor (200);

    // Each line appears once. Had the first open's notifications survived the second, the lines
    // would be doubled.
    EXPECT_EQ (testing::internal::GetCapturedStdout(), removedLine + addedLine + interfaceLines);
    EXPECT_TRUE (hardware().isUsbOpen (interface()));
}
