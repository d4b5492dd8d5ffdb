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

    void HardwareBackend::powerChangeAllowed (intptr_t) {}

    HardwareBackend* getHardwareBackend()
    {
        return currentBackend.load();
    }

    void setHardwareBackend (HardwareBackend* backend)
    {
        currentBackend.store (backend);
    }

} // namespace vtr4
