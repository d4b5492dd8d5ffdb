#pragma once

// A vertical bar meter drawn from a dark and a lit picture of the meter strip:
// the lit one is revealed from the bottom up to a level read from a byte.

#include <juce_gui_basics/juce_gui_basics.h>

class LevelMeter2 : public juce::Component,
                    public juce::Timer
{
public:
    LevelMeter2();

    /** Deletes the byte that levelSource points to: a source handed to the
        meter for its lifetime must be allocated singly with new. */
    ~LevelMeter2() override;

    void resized() override;
    void paint (juce::Graphics& g) override;

    /** One meter step: reads the source, rises at once or falls back slowly,
        and repaints. The 60 ms timer calls it; callers may step it directly. */
    void timerCallback() override;

    juce::Image meterImageOn;
    juce::Image meterImageOff;
    juce::Image sourceImageOn;
    juce::Image sourceImageOff;
    juce::int8* levelSource = nullptr;
    int displayLevel = 0;
    juce::uint8 levelCeiling = 123;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LevelMeter2)
};
