// Hands device events to the owner in mydeviceStruct, and lets the owner go
// away safely while the platform's notification thread is still reporting.
//
// Events from the notification thread are delivered with the message manager
// locked. The owner's own callback locks it too, and the owner is torn down on
// the message thread, which then waits for any listener call in flight. Were
// that call blocked waiting for the message thread, neither could move, so
// the wait for the lock here is abortable and the teardown aborts it.

#include "device/DeviceCallbacks.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <mutex>
#include <vector>

DeviceContext mydeviceStruct;

namespace
{
    std::mutex ownerMutex;
    bool ownerReleased = false;
    std::vector<const juce::MessageManager::Lock*> locksWaitingForMessageThread;

    struct OwnerCall
    {
        void* owner = nullptr;
        OLVA_Callback callback = nullptr;
    };

    OwnerCall takeOwnerCall (const DeviceContext& context)
    {
        if (ownerReleased)
            return {};

        return { context.owner, context.callback };
    }

    void deliverFromOtherThread (DeviceContext& context, OLVA_CallbackEvent event)
    {
        juce::MessageManager::Lock messageLock;

        {
            const std::lock_guard<std::mutex> lock (ownerMutex);

            if (takeOwnerCall (context).callback == nullptr)
                return;

            locksWaitingForMessageThread.push_back (&messageLock);
        }

        bool locked = false;

        for (;;)
        {
            if (messageLock.tryEnter())
            {
                locked = true;
                break;
            }

            // tryEnter also gives up spuriously; only a teardown ends the wait.
            const std::lock_guard<std::mutex> lock (ownerMutex);

            if (ownerReleased)
                break;
        }

        OwnerCall call;

        {
            const std::lock_guard<std::mutex> lock (ownerMutex);
            auto& waiting = locksWaitingForMessageThread;
            waiting.erase (std::remove (waiting.begin(), waiting.end(), &messageLock), waiting.end());

            if (locked)
                call = takeOwnerCall (context);
        }

        // The message thread is held still for this call, so the owner cannot be
        // torn down under it.
        if (call.callback != nullptr)
            call.callback (call.owner, nullptr, event);
    }
} // namespace

//==============================================================================
void SendDeviceEvent (DeviceContext* context, OLVA_CallbackEvent event)
{
    if (context == nullptr)
        return;

    auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();

    if (messageManager != nullptr && ! messageManager->isThisTheMessageThread())
    {
        deliverFromOtherThread (*context, event);
        return;
    }

    OwnerCall call;

    {
        const std::lock_guard<std::mutex> lock (ownerMutex);
        call = takeOwnerCall (*context);
    }

    if (call.callback != nullptr)
        call.callback (call.owner, nullptr, event);
}

bool IsDeviceOwnerListening()
{
    const std::lock_guard<std::mutex> lock (ownerMutex);
    return ! ownerReleased;
}

void ReleaseDeviceOwner()
{
    const std::lock_guard<std::mutex> lock (ownerMutex);
    ownerReleased = true;
    mydeviceStruct.owner = nullptr;
    mydeviceStruct.callback = nullptr;

    for (auto* waiting : locksWaitingForMessageThread)
        waiting->abort();
}

void AcceptDeviceOwner()
{
    const std::lock_guard<std::mutex> lock (ownerMutex);
    ownerReleased = false;
}

int CountDeviceEventsWaitingForMessageThread()
{
    const std::lock_guard<std::mutex> lock (ownerMutex);
    return (int) locksWaitingForMessageThread.size();
}
