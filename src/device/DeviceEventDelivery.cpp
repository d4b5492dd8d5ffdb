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
#include <memory>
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

    // The framework's message-manager lock wakes its waiting thread before
    // the message thread has finished signalling the lock's own event, so a
    // lock destroyed as soon as it was gained can be torn down under that
    // signal. The locks are therefore reused, never destroyed: one per thread
    // delivering at the same time.
    class MessageLockPool
    {
    public:
        static MessageLockPool& get()
        {
            // Never destroyed, so no late event meets it gone at exit.
            static auto* const pool = new MessageLockPool();
            return *pool;
        }

        juce::MessageManager::Lock& take()
        {
            const std::lock_guard<std::mutex> lock (mutex);

            if (idle.empty())
            {
                locks.push_back (std::make_unique<juce::MessageManager::Lock>());
                return *locks.back();
            }

            auto* messageLock = idle.back();
            idle.pop_back();
            return *messageLock;
        }

        void giveBack (juce::MessageManager::Lock& messageLock)
        {
            messageLock.exit();
            const std::lock_guard<std::mutex> lock (mutex);
            idle.push_back (&messageLock);
        }

    private:
        std::mutex mutex;
        std::vector<std::unique_ptr<juce::MessageManager::Lock>> locks;
        std::vector<juce::MessageManager::Lock*> idle;
    };

    struct PooledMessageLock
    {
        PooledMessageLock() : lock (MessageLockPool::get().take()) {}
        ~PooledMessageLock() { MessageLockPool::get().giveBack (lock); }

        juce::MessageManager::Lock& lock;

        JUCE_DECLARE_NON_COPYABLE (PooledMessageLock)
    };

    void deliverFromOtherThread (DeviceContext& context, OLVA_CallbackEvent event)
    {
        const PooledMessageLock pooled;
        auto& messageLock = pooled.lock;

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
