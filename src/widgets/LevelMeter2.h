#pragma once

// A vertical bar meter drawn from a dark and a lit picture of the meter strip:
// the lit one is revealed from the bottom up to a level read from a byte, on
// a scale in decibels that lines up with marks drawn in the pictures.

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
        and repaints when the bar moved. The 60 ms timer calls it; callers
        may step it directly. */
    void timerCallback() override;

    /** The levels a reading and displayLevel count in: half decibels above
        the scale's bottom, so 0 is -60 dBFS (or less: the bar is dark) and
        fullScale is 0 dBFS. */
    static constexpr int fullScale = 120;
    static constexpr float bottomDecibels = -60.0f;

    /** The reading for a peak in dBFS: to the nearest half decibel, 0 for
        anything at or below the bottom or not a number, at most 127. */
    static juce::int8 readingFor (float decibels);

    /** The shown level as a screen reader says it, e.g. "-12.5 dB". */
    static juce::String describeLevel (int level);

    juce::Image meterImageOn;
    juce::Image meterImageOff;
    juce::Image sourceImageOn;
    juce::Image sourceImageOff;
    juce::int8* levelSource = nullptr;
    int displayLevel = 0;
    juce::uint8 levelCeiling = (juce::uint8) fullScale;

    /** Where the pictures' 0 dBFS and -60 dBFS marks lie, as fractions of
        the strip's height from its top. */
    float topMarkFraction = 0.0f;
    float bottomMarkFraction = 1.0f;

    /** The display scale the owner gives the pictures for: resized() makes
        them the component's physical size at it, and paint() draws them
        pixel for pixel. */
    double pictureScale = 1.0;

private:
    std::unique_ptr<juce::AccessibilityHandler> createAccessibilityHandler() override;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LevelMeter2)
};
