#pragma once

// The platform's own notification thread: runs audio property listeners and
// timed hardware events in order, never on the message thread. Started on
// first use, so a process that never notifies never starts it.

#include <juce_core/juce_core.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace vtr4
{

    class NotificationThread
    {
    public:
        using Clock = std::chrono::steady_clock;
        using Task = std::function<void()>;

        NotificationThread() = default;
        ~NotificationThread();

        void post (Task task);
        void postAt (Clock::time_point due, Task task);

        /** Joins the thread and drops every task not yet run. Must not be called
        from the thread itself. */
        void stop();

        bool isCurrentThread() const;

        /** Waits until no task that is due has yet to run. */
        bool waitUntilIdle (int timeoutMs);

    private:
        void run();
        void startIfNeeded();
        bool hasDueWork (Clock::time_point now) const;

        mutable std::mutex lock;
        std::condition_variable wake;
        std::condition_variable idle;
        std::multimap<Clock::time_point, Task> tasks;
        std::thread thread;
        std::thread::id threadId;
        bool running = false;
        bool busy = false;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (NotificationThread)
    };

} // namespace vtr4
