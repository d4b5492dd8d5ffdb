/*
 * Runs queued tasks one at a time on a worker thread, in order of due time. post and postAt file
 * tasks in a multimap keyed by steady-clock time, start the worker if none is running, and wake
 * it. The worker takes the front task once it is due and calls it with the mutex released, so a
 * task may post further tasks. After stop, a later post starts a fresh worker.
 */
#include "platform/NotificationThread.h"

namespace vtr4
{

    NotificationThread::~NotificationThread()
    {
        stop();
    }

    void NotificationThread::post (Task task)
    {
        postAt (Clock::now(), std::move (task));
    }

    void NotificationThread::postAt (Clock::time_point due, Task task)
    {
        const std::lock_guard<std::mutex> guard (lock);
        // Equal due times keep their order: multimap inserts after equal keys.
        tasks.emplace (due, std::move (task));
        startIfNeeded();
        wake.notify_all();
    }

    void NotificationThread::startIfNeeded()
    {
        if (running)
            return;

        if (thread.joinable())
            thread.join();

        running = true;
        thread = std::thread ([this]
                              { run(); });
        threadId = thread.get_id();
    }

    void NotificationThread::stop()
    {
        // The thread is moved out and joined without the lock, because run needs the lock to leave
        // its wait and see that running is false.
        std::thread toJoin;

        {
            const std::lock_guard<std::mutex> guard (lock);
            running = false;
            tasks.clear();
            wake.notify_all();
            toJoin = std::move (thread);
        }

        if (toJoin.joinable())
            toJoin.join();

        const std::lock_guard<std::mutex> guard (lock);
        threadId = {};
        idle.notify_all();
    }

    bool NotificationThread::isCurrentThread() const
    {
        const std::lock_guard<std::mutex> guard (lock);
        return threadId == std::this_thread::get_id();
    }

    bool NotificationThread::hasDueWork (Clock::time_point now) const
    {
        // busy covers a task already taken off the map but still executing; a task due later does
        // not count.
        return busy || (! tasks.empty() && tasks.begin()->first <= now);
    }

    bool NotificationThread::waitUntilIdle (int timeoutMs)
    {
        // Gives true at once when no worker is running, and false if due work remains at the
        // deadline.
        std::unique_lock<std::mutex> guard (lock);
        const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);

        // Re-checked every few milliseconds: a timed task falls due without a signal.
        while (running && hasDueWork (Clock::now()))
        {
            if (Clock::now() >= deadline)
                return false;

            idle.wait_until (guard, juce::jmin (deadline, Clock::now() + std::chrono::milliseconds (10)));
        }

        return true;
    }

    void NotificationThread::run()
    {
        std::unique_lock<std::mutex> guard (lock);

        while (running)
        {
            if (tasks.empty())
            {
                idle.notify_all();
                wake.wait (guard);
                continue;
            }

            const auto due = tasks.begin()->first;

            if (due > Clock::now())
            {
                idle.notify_all();
                // A post wakes this early, and the loop then reads the front again, so a newly
                // added earlier task goes first.
                wake.wait_until (guard, due);
                continue;
            }

            auto task = std::move (tasks.begin()->second);
            tasks.erase (tasks.begin());
            busy = true;
            guard.unlock();

            task();
            // Destroys the task's captures before the lock is retaken, so their destructors may
            // post too.
            task = nullptr;

            guard.lock();
            busy = false;
        }

        idle.notify_all();
    }

} // namespace vtr4
