#pragma once

// The interface's firmware as seen from its default control pipe: it records
// every control request and takes the loopback mode as three class requests,
// the two preamble bytes and then the command byte (2 or 3 for mode 0 or 1).
// Anything else is refused with a stall.

#include "backends/virtual/VirtualHardware.h"

#include <optional>
#include <vector>

namespace vtr4
{

    class VirtualFirmware
    {
    public:
        explicit VirtualFirmware (bool handlesLoopback);

        /** Handles one request; data holds the bytes of a host-to-device request. */
        IOReturn handleRequest (const IOUSBDevRequest& request, const std::vector<UInt8>& data);

        /** The device lost power: a half-sent preamble is forgotten, the mode is kept. */
        void powerCycle();

        std::optional<int> getLoopbackMode() const { return loopbackMode; }
        const std::vector<UsbControlRequest>& getRequests() const { return requests; }
        void clearRequests() { requests.clear(); }

        static constexpr UInt8 loopbackRequestType = 0x21;
        static constexpr UInt8 loopbackRequest = 0x01;
        static constexpr UInt16 loopbackValue = 0x2000;
        static constexpr UInt16 loopbackIndex = 0x0300;

        /** The request log keeps this many, dropping the oldest. */
        static constexpr size_t maxRecordedRequests = 1000;

    private:
        IOReturn decode (const IOUSBDevRequest& request, const std::vector<UInt8>& data);

        bool handlesLoopback;
        int preambleBytesSeen = 0;
        std::optional<int> loopbackMode;
        std::vector<UsbControlRequest> requests;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VirtualFirmware)
    };

} // namespace vtr4
