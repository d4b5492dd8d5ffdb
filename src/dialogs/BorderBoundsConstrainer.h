#pragma once

// Applies the size rules (aspect ratio, limits) to a window's content, while
// the framework hands checkBounds rectangles that include the window frame.

#include <juce_gui_basics/juce_gui_basics.h>

class BorderBoundsConstrainer : public juce::ComponentBoundsConstrainer
{
public:
    BorderBoundsConstrainer() = default;
    ~BorderBoundsConstrainer() override = default;

    void checkBounds (juce::Rectangle<int>& bounds,
                      const juce::Rectangle<int>& previousBounds,
                      const juce::Rectangle<int>& limits,
                      bool isStretchingTop,
                      bool isStretchingLeft,
                      bool isStretchingBottom,
                      bool isStretchingRight) override;

    void resizeStart() override {}

    /** Everything around the content that the rules must not count: the
        native frame, and on Linux the in-window menu strip. */
    juce::BorderSize<int> frameBorder;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BorderBoundsConstrainer)
};
