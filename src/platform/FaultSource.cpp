/*
 * Asks the current backend for a chosen failure; with no backend, or one that is no FaultSource,
 * reports none.
 */
#include "platform/FaultSource.h"

#include "platform/HardwareBackend.h"

namespace vtr4
{

    std::optional<std::int32_t> injectedFault (const char* call, std::uint32_t object, std::uint32_t selector)
    {
        if (auto* faults = dynamic_cast<FaultSource*> (getHardwareBackend()))
            return faults->injectedFault (call, object, selector);

        return {};
    }

} // namespace vtr4
