#pragma once

// One cable of the loopback routing diagram: a curve from a playback dot to a
// recording dot. It only holds the drawing data; the dialog paints it.

#include <juce_gui_basics/juce_gui_basics.h>

class LoopBackConnectionPath : public juce::Component
{
public:
    LoopBackConnectionPath() = default;
    ~LoopBackConnectionPath() override;

    juce::Path path;
    juce::Colour colour { juce::Colours::green };
    juce::Point<float> startPoint;
    juce::Point<float> endPoint;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LoopBackConnectionPath)
};
