#pragma once

// SIGTERM, SIGINT and SIGHUP (a logout, Ctrl+C, a closed terminal) quit the
// panel through its normal shutdown, so the settings are saved as on Close.

#include <functional>
#include <thread>

class TerminationSignals
{
public:
    /** Blocks the signals in this thread and every thread started after, and
        waits for them on a thread of its own. Call before any other thread
        starts. onSignal runs on that thread. */
    explicit TerminationSignals (std::function<void()> onSignal);
    ~TerminationSignals();

private:
    std::thread waiter;

    TerminationSignals (const TerminationSignals&) = delete;
    TerminationSignals& operator= (const TerminationSignals&) = delete;
};
