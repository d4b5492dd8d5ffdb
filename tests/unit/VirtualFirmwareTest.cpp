// How the interface's firmware decodes control requests on its default pipe.

#include "backends/virtual/VirtualFirmware.h"

#include <gtest/gtest.h>

using namespace vtr4;

namespace
{
    // Feeds a firmware object one control request at a time and compares the result code, the
    // loopback mode and the recorded requests. This helper builds the request that is accepted,
    // and the tests vary either the data byte or one of its fields. The firmware keeps its
    // position in the preamble between calls, so the order of the bytes matters and a table case
    // starts with a fresh object.
    IOUSBDevRequest loopbackRequest()
    {
        IOUSBDevRequest r {};
        r.bmRequestType = 0x21;
        r.bRequest = 0x01;
        r.wValue = 0x2000;
        r.wIndex = 0x0300;
        r.wLength = 1;
        return r;
    }

    constexpr UInt8 p0 = VirtualHardware::loopbackPreamble[0];
    constexpr UInt8 p1 = VirtualHardware::loopbackPreamble[1];
} // namespace

// A command counts only directly after p0 and p1: 3 gives mode 1 and 2 gives mode 0. The mode is
// empty until a first command is accepted.
TEST (VirtualFirmware, LoopbackBytesAfterThePreambleSetTheMode)
{
    struct Case
    {
        const char* what;
        std::vector<UInt8> bytes;
        std::vector<IOReturn> results;
        std::optional<int> mode;
    };

    const auto ok = kIOReturnSuccess;
    const auto stall = kIOUSBPipeStalled;

    // In the reversed case p1 stalls, p0 is accepted as a beginning, and 3 stalls because p1 was
    // due. In the restarted case the second p0 begins the preamble afresh, so p1 and 2 then
    // complete it. A stall after an accepted command leaves the mode as it was.
    const Case cases[] = {
        { "mode 1", { p0, p1, 3 }, { ok, ok, ok }, 1 },
        { "mode 0", { p0, p1, 2 }, { ok, ok, ok }, 0 },
        { "mode 1 then 0", { p0, p1, 3, p0, p1, 2 }, { ok, ok, ok, ok, ok, ok }, 0 },
        { "command alone", { 3 }, { stall }, std::nullopt },
        { "half a preamble", { p0, 3 }, { ok, stall }, std::nullopt },
        { "second byte alone", { p1, 3 }, { stall, stall }, std::nullopt },
        { "preamble reversed", { p1, p0, 3 }, { stall, ok, stall }, std::nullopt },
        { "unknown command", { p0, p1, 4 }, { ok, ok, stall }, std::nullopt },
        { "preamble needed again", { p0, p1, 3, 2 }, { ok, ok, ok, stall }, 1 },
        { "preamble restarted", { p0, p0, p1, 2 }, { ok, ok, ok, ok }, 0 },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        VirtualFirmware firmware (true);
        std::vector<IOReturn> results;

        for (auto byte : c.bytes)
            results.push_back (firmware.handleRequest (loopbackRequest(), { byte }));

        EXPECT_EQ (results, c.results);
        EXPECT_EQ (firmware.getLoopbackMode(), c.mode);
        ASSERT_EQ (firmware.getRequests().size(), c.bytes.size()) << "every request is recorded";

        for (size_t i = 0; i < c.bytes.size(); ++i)
            EXPECT_EQ (firmware.getRequests()[i].data, std::vector<UInt8> { c.bytes[i] });
    }
}

TEST (VirtualFirmware, OtherRequestsAreRecordedAndRefused)
{
    // Copies the accepted request and changes what the lambda touches, so a refusal can be traced
    // to that one field.
    const auto with = [] (auto change)
    {
        auto r = loopbackRequest();
        change (r);
        return r;
    };

    const std::pair<const char*, IOUSBDevRequest> cases[] = {
        { "vendor request", with ([] (IOUSBDevRequest& r)
                                  { r.bmRequestType = 0x41; }) },
        { "device to host", with ([] (IOUSBDevRequest& r)
                                  { r.bmRequestType = 0xA1; }) },
        { "GET_CUR", with ([] (IOUSBDevRequest& r)
                           { r.bRequest = 0x81; }) },
        { "other control", with ([] (IOUSBDevRequest& r)
                                 { r.wValue = 0x0100; }) },
        { "other entity", with ([] (IOUSBDevRequest& r)
                                { r.wIndex = 0x0200; }) },
    };

    for (auto& [what, request] : cases)
    {
        SCOPED_TRACE (what);
        VirtualFirmware firmware (true);
        // Sends p0, which a fresh firmware accepts in an unchanged request; the stall therefore
        // comes from the altered field and not from the byte.
        EXPECT_EQ (firmware.handleRequest (request, { p0 }), kIOUSBPipeStalled);
        ASSERT_EQ (firmware.getRequests().size(), 1u);
        EXPECT_EQ (firmware.getRequests()[0].bmRequestType, request.bmRequestType);
        EXPECT_EQ (firmware.getRequests()[0].wValue, request.wValue);
        EXPECT_EQ (firmware.getRequests()[0].wIndex, request.wIndex);
        EXPECT_EQ (firmware.getRequests()[0].result, kIOUSBPipeStalled);
    }

    VirtualFirmware twoBytes (true);
    // The right bytes in the right order are still refused when they come in one request: the
    // firmware takes them singly.
    EXPECT_EQ (twoBytes.handleRequest (loopbackRequest(), { p0, p1 }), kIOUSBPipeStalled);

    VirtualFirmware noLoopback (false);
    // Built without loopback support, the firmware stalls even the first preamble byte.
    EXPECT_EQ (noLoopback.handleRequest (loopbackRequest(), { p0 }), kIOUSBPipeStalled);
}

TEST (VirtualFirmware, APowerCycleForgetsAHalfSentPreambleButKeepsTheMode)
{
    VirtualFirmware firmware (true);

    // Sets mode 1 and then leaves a second preamble waiting for its command.
    for (auto byte : { p0, p1, (UInt8) 3, p0, p1 })
        ASSERT_EQ (firmware.handleRequest (loopbackRequest(), { byte }), kIOReturnSuccess);

    firmware.powerCycle();
    // Had the preamble survived, this 2 would be accepted and switch the mode to 0. It stalls
    // instead, and the mode is still 1.
    EXPECT_EQ (firmware.handleRequest (loopbackRequest(), { 2 }), kIOUSBPipeStalled);
    EXPECT_EQ (firmware.getLoopbackMode(), 1);

    firmware.clearRequests();
    EXPECT_TRUE (firmware.getRequests().empty());
}
