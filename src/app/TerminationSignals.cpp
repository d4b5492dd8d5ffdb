/*
 * Turns termination signals into plain calls on a thread that waits in sigwait(), so the callback
 * may take locks, which a signal handler must not.
 */
#include "app/TerminationSignals.h"

#include <atomic>
#include <csignal>
#include <pthread.h>

namespace
{
    std::atomic<bool> stopping { false };

    sigset_t terminationSet()
    {
        sigset_t set;
        sigemptyset (&set);
        sigaddset (&set, SIGTERM);
        sigaddset (&set, SIGINT);
        sigaddset (&set, SIGHUP);
        return set;
    }
} // namespace

TerminationSignals::TerminationSignals (std::function<void()> onSignal)
{
    const auto set = terminationSet();
    // Blocked before the thread is made, so it inherits the mask and the signals stay pending for
    // sigwait().
    pthread_sigmask (SIG_BLOCK, &set, nullptr);

    waiter = std::thread ([set, callback = std::move (onSignal)]
                          {
                              for (;;)
                              {
                                  int signal = 0;

                                  if (sigwait (&set, &signal) != 0)
                                      continue;

                                  if (stopping)
                                      return;

                                  callback();
                              } });
}

TerminationSignals::~TerminationSignals()
{
    // Set before the wake-up signal, so that SIGTERM ends the loop without calling the callback.
    stopping = true;
    pthread_kill (waiter.native_handle(), SIGTERM);
    waiter.join();
}
