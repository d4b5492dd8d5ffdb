#pragma once

// Keeps a window's BorderBoundsConstrainer in step with its native frame,
// which X11 reports only after the window manager has framed the window.

#include "dialogs/BorderBoundsConstrainer.h"

class FrameBorderTracker : private juce::ComponentListener
{
public:
    /** extraTop is counted above the content as if it were frame: the
        in-window menu strip of the main window. */
    FrameBorderTracker (juce::Component& window, BorderBoundsConstrainer& constrainer, int extraTop = 0);
    ~FrameBorderTracker() override;

    void refresh();

private:
    void componentMovedOrResized (juce::Component&, bool wasMoved, bool wasResized) override;
    void componentVisibilityChanged (juce::Component&) override;

    juce::Component::SafePointer<juce::Component> window;
    BorderBoundsConstrainer& constrainer;
    int extraTop;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FrameBorderTracker)
};
