#include "platform/HardwareBackend.h"

#include <atomic>

namespace vtr4
{

    namespace
    {
        // A plain atomic, not a function-local object: platform calls can come
        // during static destruction, and this must still answer them.
        std::atomic<HardwareBackend*> currentBackend { nullptr };
    } // namespace

    std::optional<std::int32_t> HardwareBackend::injectedFault (const char*, std::uint32_t, std::uint32_t)
    {
        return {};
    }

    void HardwareBackend::powerChangeAllowed (intptr_t) {}

    HardwareBackend* getHardwareBackend()
    {
        return currentBackend.load();
    }

    void setHardwareBackend (HardwareBackend* backend)
    {
        currentBackend.store (backend);
    }

    std::optional<std::int32_t> injectedFault (const char* call, std::uint32_t object, std::uint32_t selector)
    {
        if (auto* backend = currentBackend.load())
            return backend->injectedFault (call, object, selector);

        return {};
    }

} // namespace vtr4
