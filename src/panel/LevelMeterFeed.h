#pragma once

// Feeds the panel's four level meters from the device: while it runs, the
// device measures both sides' levels, and a 60 ms tick reads the four peaks
// into the meters for as long as one of them shows a level. At rest nothing
// runs: the device's listener call when a level comes up starts the tick.
// The tick is a timer descriptor the message loop polls, which wakes only the
// message thread; the framework's timers wake their own thread as well, and
// it waits for each callback, several times the wake-ups at this rate.

#include "platform/AudioHardware.h"
#include "widgets/LevelMeter2.h"

#include <array>

class LevelMeterFeed
{
public:
    /** The meters of input left and right, then output left and right. */
    explicit LevelMeterFeed (std::array<LevelMeter2*, 4> meters);
    ~LevelMeterFeed();

    /** Measures the sides of these audio objects (0 for a side that is not
        there), or goes on measuring when it already does. */
    void start (AudioObjectID input, AudioObjectID output);

    /** Nothing is measured any more; the meters go dark. */
    void stop();

    bool isRunning() const { return measured[0] != 0 || measured[1] != 0; }
    bool isStepping() const { return stepping; }

    /** One step of every meter, as the timer makes it. */
    void step();

private:
    void wake();
    void setStepping (bool shouldStep);

    static OSStatus levelRose (AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress* addresses, void* data);

    std::array<LevelMeter2*, 4> meters;
    std::array<juce::int8, 4> readings {};
    std::array<AudioObjectID, 2> measured {};
    int tickFd = -1;
    bool stepping = false;

    // Copied by the listener on the notification thread; made here, on the
    // message thread, before any listener is added.
    juce::WeakReference<LevelMeterFeed> self;

    JUCE_DECLARE_WEAK_REFERENCEABLE (LevelMeterFeed)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LevelMeterFeed)
};
