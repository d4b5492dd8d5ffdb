#pragma once

// Chosen failures for the platform calls, for hardware that is built to test
// the device layer's error paths. A backend that offers them implements this
// beside HardwareBackend; the platform asks it at the top of each call while
// that backend is the current one.

#include <cstdint>
#include <optional>

namespace vtr4
{

    class FaultSource
    {
    public:
        virtual ~FaultSource() = default;

        virtual std::optional<std::int32_t> injectedFault (const char* call, std::uint32_t object, std::uint32_t selector) = 0;
    };

    /** The current backend's injected failure for a call, if it offers any. */
    std::optional<std::int32_t> injectedFault (const char* call, std::uint32_t object = 0, std::uint32_t selector = 0);

} // namespace vtr4
