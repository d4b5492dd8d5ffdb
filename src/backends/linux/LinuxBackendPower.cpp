// The Linux backend's power: logind's sleep and wake as the platform's power
// messages, the suspend held by a delay inhibitor until the panel answers.

#include "backends/linux/LinuxBackend.h"

#include "platform/PlatformState.h"

#include <iostream>

namespace vtr4
{

    void LinuxBackend::prepareForSleep (bool goingToSleep)
    {
        auto& state = PlatformState::get();
        auto anyoneListens = false;

        {
            const std::lock_guard<std::mutex> guard (state.lock);
            anyoneListens = ! state.powerRegistrations.empty();

            if (goingToSleep && anyoneListens)
            {
                state.sendPowerMessageLocked (kIOMessageCanSystemSleep);
                willSleepMessage = state.sendPowerMessageLocked (kIOMessageSystemWillSleep);
            }
            else if (! goingToSleep)
            {
                state.sendPowerMessageLocked (kIOMessageSystemWillPowerOn);
                state.sendPowerMessageLocked (kIOMessageSystemHasPoweredOn);
            }
        }

        if (goingToSleep && ! anyoneListens)
            sleep.release();

        // Awake again: the next suspend waits for the panel too.
        if (! goingToSleep)
        {
            juce::String reason;

            if (! sleep.takeInhibitor (reason))
                std::cerr << "vtr4-panel: the next sleep will not wait for the panel: " << reason << std::endl;
        }
    }

    void LinuxBackend::powerChangeAllowed (intptr_t notificationID)
    {
        if (notificationID != 0 && willSleepMessage.compare_exchange_strong (notificationID, 0))
            sleep.release();
    }

} // namespace vtr4
