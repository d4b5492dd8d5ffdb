/*
 * Turns requests to measure a side of a card into entries of a shared client, and reads their
 * peaks back as decibels. The first side switched on creates, starts and publishes the client;
 * entries come and go under the loop's lock, followed by relink() to bring the streams into line.
 * Reads look an entry up under measurementsLock and swap its atomics, so they don't wait for the
 * loop. Once the last entry goes, the client is destroyed, and a later request makes a fresh one.
 */
#include "backends/linux/PipeWireLevels.h"

#include "backends/linux/PipeWireClock.h"
#include "backends/linux/PipeWireLevelsClient.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

namespace vtr4
{

    using namespace pipeWireLevels;

    //==============================================================================
    PipeWireLevels::PipeWireLevels (std::function<void (int, int, int)> r) : rose (std::move (r)) {}

    PipeWireLevels::~PipeWireLevels()
    {
        // Client has no destructor that ends its thread; only destroy(), called through stop(),
        // does.
        stop();
    }

    void PipeWireLevels::setMeasuring (const Card& card, int side, bool on)
    {
        // Keeps one entry at most for a card's side; a repeated request does not update the ids.
        if (on == isMeasuring (card.number, side))
            return;

        auto c = std::atomic_load (&client);

        if (on && c == nullptr)
        {
            const auto path = PipeWireClock::findSocketPath();

            if (path.isEmpty())
            {
                // The flag is shared with Client::start(), so one message covers both a missing
                // folder and a missing server.
                if (! noServerSaid.exchange (true))
                    std::cerr << "vtr4-panel: no runtime folder to find PipeWire in, so the level meters stay dark" << std::endl;

                return;
            }

            static std::once_flag initialised;
            std::call_once (initialised, []
                            { pw_init (nullptr, nullptr); });

            c = std::make_shared<Client> (rose);

            if (! c->create (path))
            {
                std::cerr << "vtr4-panel: cannot make a PipeWire client for the level meters: " << std::strerror (errno) << std::endl;
                // Frees the loop when only the context failed; the client was not published yet.
                c->destroy();
                return;
            }

            c->start();
            std::atomic_store (&client, c);
        }

        if (c == nullptr)
            return;

        // The loop's lock comes first, then measurementsLock; the reverse order could deadlock
        // with the client's thread.
        pw_thread_loop_lock (c->loop);

        {
            const std::lock_guard<std::mutex> guard (c->measurementsLock);

            if (on)
            {
                auto m = std::make_shared<Measurement>();
                m->card = card;
                m->side = side;
                m->owner = c.get();
                c->measurements.push_back (m);
            }
            else
            {
                for (auto it = c->measurements.begin(); it != c->measurements.end(); ++it)
                {
                    if ((*it)->card.number == card.number && (*it)->side == side)
                    {
                        c->dropStream (**it);
                        c->measurements.erase (it);
                        break;
                    }
                }
            }
        }

        c->relink();
        // Noted under the lock but acted on after it: destroy() joins the loop's thread, which
        // must not be done with the lock held.
        const auto nothingLeft = c->measurements.empty();
        pw_thread_loop_unlock (c->loop);

        // Nothing measured: no client, no thread, no connection.
        if (nothingLeft)
            stop();
    }

    bool PipeWireLevels::isMeasuring (int cardNumber, int side) const
    {
        const auto c = std::atomic_load (&client);

        if (c == nullptr)
            return false;

        const std::lock_guard<std::mutex> guard (c->measurementsLock);
        return std::any_of (c->measurements.begin(), c->measurements.end(), [&] (const auto& m)
                            { return m->card.number == cardNumber && m->side == side; });
    }

    void PipeWireLevels::forgetCard (int cardNumber)
    {
        // The ids can be 0, since removal compares just number and side.
        for (auto side = 0; side < 2; ++side)
            setMeasuring ({ cardNumber, 0, 0 }, side, false);
    }

    float PipeWireLevels::readPeak (int cardNumber, int side, int channel)
    {
        const auto c = std::atomic_load (&client);
        std::shared_ptr<Measurement> m;

        if (c != nullptr && (channel == 1 || channel == 2))
        {
            const std::lock_guard<std::mutex> guard (c->measurementsLock);

            for (auto& candidate : c->measurements)
                if (candidate->card.number == cardNumber && candidate->side == side)
                    m = candidate;
        }

        if (m == nullptr)
            return -std::numeric_limits<float>::infinity();

        const auto index = (size_t) channel - 1;
        // A peak of 0.5 reads as about -6 dB; an immediate second read finds -1 and falls back to
        // last.
        auto peak = m->sinceRead[index].exchange (-1.0f);

        // No period since the last read: the last one's peak, once. A node
        // that stopped (it went, or nothing runs its graph) reads as silence.
        if (peak < 0.0f)
            peak = m->last[index].exchange (0.0f);

        const auto decibels = toDecibels (peak);
        // Written as a negation so that anything not at the wake level, silence included, arms the
        // next rise.
        m->armed[index] = ! (decibels >= kAudioPeakLevelWakeDecibels);
        return decibels;
    }

    void PipeWireLevels::stop()
    {
        // The exchange hands the client to one caller only, so a second stop() finds nothing to
        // destroy.
        if (const auto c = std::atomic_exchange (&client, std::shared_ptr<Client>()))
            c->destroy();
    }

} // namespace vtr4
