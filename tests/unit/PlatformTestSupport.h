#pragma once

// Shared by the platform tests: a message thread to deliver USB and power
// notifications on, a fresh virtual hardware per test, and a recorder for
// audio property listener calls.

#include "backends/virtual/VirtualHardware.h"
#include "platform/AudioHardware.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

// Found by argument lookup from std algorithms only in the global namespace,
// where the address type lives.
inline bool operator== (const AudioObjectPropertyAddress& a, const AudioObjectPropertyAddress& b)
{
    return a.mSelector == b.mSelector && a.mScope == b.mScope && a.mElement == b.mElement;
}

inline std::ostream& operator<< (std::ostream& out, const AudioObjectPropertyAddress& a)
{
    const auto fourCC = [] (UInt32 c)
    {
        return std::string { (char) (c >> 24), (char) (c >> 16), (char) (c >> 8), (char) c };
    };
    return out << "{'" << fourCC (a.mSelector) << "', '" << fourCC (a.mScope) << "', " << a.mElement << "}";
}

namespace vtr4::test
{

    /** Runs the message loop until done() holds or the timeout passes. */
    inline bool pumpUntil (const std::function<bool()>& done, int timeoutMs = 5000)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

        while (! done())
        {
            if (juce::Time::getMillisecondCounter() > deadline)
                return false;

            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        }

        return true;
    }

    /** Runs the message loop for a while, for checks that nothing arrives. */
    inline void pumpFor (int milliseconds)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
    }

    class PlatformTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            juce::MessageManager::getInstance();
            hardware.reset();
            interfaceId = hardware.getInterfaceId();
        }

        void TearDown() override
        {
            hardware.shutdown();
            juce::MessageManager::deleteInstance();
        }

        VirtualHardware& hardware = VirtualHardware::getInstance();
        VirtualDeviceId interfaceId = 0;
    };

    inline bool isMessageThread()
    {
        auto* mm = juce::MessageManager::getInstanceWithoutCreating();
        return mm != nullptr && mm->isThisTheMessageThread();
    }

    /** Collects listener calls; install with &ListenerRecorder::callback and the recorder as data. */
    class ListenerRecorder
    {
    public:
        struct Call
        {
            AudioObjectID object;
            std::vector<AudioObjectPropertyAddress> addresses;
            bool onMessageThread;
            bool onNotificationThread;
        };

        static OSStatus callback (AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress* addresses, void* data)
        {
            auto& self = *static_cast<ListenerRecorder*> (data);
            Call call { object,
                        std::vector<AudioObjectPropertyAddress> (addresses, addresses + count),
                        isMessageThread(),
                        VirtualHardware::getInstance().isNotificationThread() };

            if (self.onCall)
                self.onCall (call);

            const std::lock_guard<std::mutex> guard (self.lock);
            self.calls.push_back (std::move (call));
            self.changed.notify_all();
            return 0;
        }

        bool waitForCalls (size_t count, int timeoutMs = 5000)
        {
            std::unique_lock<std::mutex> guard (lock);
            return changed.wait_for (guard, std::chrono::milliseconds (timeoutMs), [&]
                                     { return calls.size() >= count; });
        }

        std::vector<Call> getCalls()
        {
            const std::lock_guard<std::mutex> guard (lock);
            return calls;
        }

        void clear()
        {
            const std::lock_guard<std::mutex> guard (lock);
            calls.clear();
        }

        /** Runs on the notification thread inside each call, before it is recorded. */
        std::function<void (const Call&)> onCall;

    private:
        std::mutex lock;
        std::condition_variable changed;
        std::vector<Call> calls;
    };

    constexpr AudioObjectPropertyAddress wildcardAddress { kAudioObjectPropertySelectorWildcard,
                                                           kAudioObjectPropertyScopeWildcard,
                                                           kAudioObjectPropertyElementWildcard };

} // namespace vtr4::test
