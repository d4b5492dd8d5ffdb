/*
 * Answers the control requests of a virtual USB device and keeps a log of them. Each request is
 * decoded first and then stored with its result, so refused requests are logged too. The decoder
 * is a small state machine: the count of preamble bytes carries over from one request to the next,
 * so a byte's meaning depends on those before it.
 */
#include "backends/virtual/VirtualFirmware.h"

namespace vtr4
{

    VirtualFirmware::VirtualFirmware (bool loopback) : handlesLoopback (loopback)
    {
    }

    IOReturn VirtualFirmware::handleRequest (const IOUSBDevRequest& request, const std::vector<UInt8>& data)
    {
        const auto result = decode (request, data);

        if (requests.size() >= maxRecordedRequests)
            requests.erase (requests.begin());

        requests.push_back ({ request.bmRequestType, request.bRequest, request.wValue, request.wIndex, data, result });
        return result;
    }

    IOReturn VirtualFirmware::decode (const IOUSBDevRequest& request, const std::vector<UInt8>& data)
    {
        const auto isLoopbackControl = handlesLoopback
                                       && request.bmRequestType == loopbackRequestType
                                       && request.bRequest == loopbackRequest
                                       && request.wValue == loopbackValue
                                       && request.wIndex == loopbackIndex
                                       && data.size() == 1;

        if (! isLoopbackControl)
        {
            // An unrelated request breaks the sequence: after 0x5A and such a request, 0xA5
            // stalls.
            preambleBytesSeen = 0;
            return kIOUSBPipeStalled;
        }

        const auto byte = data[0];

        if (preambleBytesSeen < 2)
        {
            // The sequence 0x5A, 0x5A, 0xA5 still completes the preamble, because the second 0x5A
            // sets the count back to 1.
            if (byte == VirtualHardware::loopbackPreamble[preambleBytesSeen])
            {
                ++preambleBytesSeen;
                return kIOReturnSuccess;
            }

            // A fresh start of the preamble is taken even in the middle of one.
            preambleBytesSeen = byte == VirtualHardware::loopbackPreamble[0] ? 1 : 0;
            return preambleBytesSeen == 1 ? kIOReturnSuccess : kIOUSBPipeStalled;
        }

        // Cleared before the command is checked, so a refused command needs a new preamble too.
        preambleBytesSeen = 0;

        if (byte == 2 || byte == 3)
        {
            loopbackMode = byte - 2;
            return kIOReturnSuccess;
        }

        return kIOUSBPipeStalled;
    }

    void VirtualFirmware::powerCycle()
    {
        preambleBytesSeen = 0;
    }

} // namespace vtr4
