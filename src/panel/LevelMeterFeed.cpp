/*
 * Drives four level meters from the device's peak readings, with a timer descriptor that is armed
 * only while a meter shows something. start() adds a peak listener and switches metering on for
 * each side present, points the meters at the shared readings and takes a first step. Each step
 * refreshes those readings and decides whether the tick goes on. At rest, the listener posts a
 * message that resumes stepping on the message thread. stop() undoes all this, and also runs
 * before a changed pair is measured and on destruction.
 */
#include "panel/LevelMeterFeed.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <utility>

namespace
{
    constexpr int stepMs = 60;

    constexpr AudioObjectPropertyScope sideScopes[2] = { kAudioObjectPropertyScopeInput, kAudioObjectPropertyScopeOutput };

    // The wildcard element lets one listener per side cover its channels; readPeak() asks for a
    // single channel instead.
    AudioObjectPropertyAddress peakLevels (int side)
    {
        return { kAudioDevicePropertyPeakLevel, sideScopes[side], kAudioObjectPropertyElementWildcard };
    }

    void setMetering (AudioObjectID object, int side, UInt32 on)
    {
        const AudioObjectPropertyAddress address { kAudioDevicePropertyLevelMetering, sideScopes[side], kAudioObjectPropertyElementMain };
        AudioObjectSetPropertyData (object, &address, 0, nullptr, sizeof (on), &on);
    }

    // A peak that cannot be read shows nothing.
    Float32 readPeak (AudioObjectID object, int side, UInt32 channel)
    {
        auto peak = -std::numeric_limits<Float32>::infinity();
        UInt32 size = sizeof (peak);
        const AudioObjectPropertyAddress address { kAudioDevicePropertyPeakLevel, sideScopes[side], channel };

        if (object == 0 || AudioObjectGetPropertyData (object, &address, 0, nullptr, &size, &peak) != kAudioHardwareNoError)
            return -std::numeric_limits<Float32>::infinity();

        return peak;
    }
} // namespace

LevelMeterFeed::LevelMeterFeed (std::array<LevelMeter2*, 4> m) : meters (m)
{
    // Here, not in the initialiser list: the master it refers to is made after it.
    self = this;

    tickFd = timerfd_create (CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);

    if (tickFd >= 0)
        juce::LinuxEventLoop::registerFdCallback (tickFd, [this] (int fd)
                                                  {
                                                      std::uint64_t expirations = 0;

                                                      // Reading takes the expiry count, so the descriptor
                                                      // no longer polls as ready. However many periods
                                                      // have passed, one step is made: a late loop does
                                                      // not catch up.
                                                      if (::read (fd, &expirations, sizeof (expirations)) == (ssize_t) sizeof (expirations) && stepping)
                                                          step(); });
}

LevelMeterFeed::~LevelMeterFeed()
{
    // Listeners go first, because levelRose() reads self through a raw pointer to this object.
    stop();

    if (tickFd >= 0)
    {
        juce::LinuxEventLoop::unregisterFdCallback (tickFd);
        ::close (tickFd);
    }

    self = nullptr;
    // Messages still queued hold copies of the weak reference; after this their get() returns
    // null.
    masterReference.clear();
}

void LevelMeterFeed::setStepping (bool shouldStep)
{
    if (shouldStep == stepping || tickFd < 0)
        return;

    stepping = shouldStep;
    // Left all zero, this disarms the timer; with both fields at 60,000,000 ns the first tick
    // comes one period from now.
    itimerspec period {};

    if (shouldStep)
    {
        period.it_interval.tv_nsec = stepMs * 1000000L;
        period.it_value = period.it_interval;
    }

    timerfd_settime (tickFd, 0, &period, nullptr);
}

void LevelMeterFeed::start (AudioObjectID input, AudioObjectID output)
{
    const std::array<AudioObjectID, 2> wanted { input, output };

    // The same pair again changes nothing, while a change on one side restarts both.
    if (wanted == measured)
        return;

    stop();

    if (input == 0 && output == 0)
        return;

    measured = wanted;

    for (auto side = 0; side < 2; ++side)
    {
        if (measured[(size_t) side] == 0)
            continue;

        const auto address = peakLevels (side);
        AudioObjectAddPropertyListener (measured[(size_t) side], &address, &LevelMeterFeed::levelRose, this);
        setMetering (measured[(size_t) side], side, 1);
    }

    for (size_t i = 0; i < meters.size(); ++i)
        meters[i]->levelSource = &readings[i];

    // A first look: a level already there keeps the tick going.
    step();
}

void LevelMeterFeed::stop()
{
    setStepping (false);

    for (auto side = 0; side < 2; ++side)
    {
        // With both entries zeroed isRunning() is false, so a wake() still queued does nothing.
        const auto object = std::exchange (measured[(size_t) side], 0u);

        if (object == 0)
            continue;

        setMetering (object, side, 0);

        // Waits for a call in flight, which only posts a message.
        const auto address = peakLevels (side);
        AudioObjectRemovePropertyListener (object, &address, &LevelMeterFeed::levelRose, this);
    }

    for (auto* meter : meters)
    {
        if (meter->levelSource == nullptr && meter->displayLevel == 0)
            continue;

        meter->levelSource = nullptr;
        meter->displayLevel = 0;
        meter->repaint();
    }

    readings.fill (0);
}

void LevelMeterFeed::step()
{
    if (! isRunning())
        return;

    auto atRest = true;

    for (size_t i = 0; i < meters.size(); ++i)
    {
        // For i = 3 the side is 1 and the channel 2, output right; channels count from 1.
        const auto side = (int) (i / 2);
        readings[i] = LevelMeter2::readingFor (readPeak (measured[(size_t) side], side, (UInt32) (i % 2) + 1));
        meters[i]->timerCallback();
        atRest = atRest && readings[i] == 0 && meters[i]->displayLevel == 0;
    }

    // Dark and silent: the device's call wakes the feed when a level comes.
    setStepping (! atRest);
}

// Once the tick runs, further queued messages add no steps. Without a timer descriptor stepping
// stays false, and each message makes one step.
void LevelMeterFeed::wake()
{
    if (isRunning() && ! stepping)
        step();
}

OSStatus LevelMeterFeed::levelRose (AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void* data)
{
    // On the platform's notification thread: only a message to the panel's.
    juce::MessageManager::callAsync ([feed = static_cast<LevelMeterFeed*> (data)->self]
                                     {
                                         if (auto* f = feed.get())
                                             f->wake(); });
    return 0;
}
