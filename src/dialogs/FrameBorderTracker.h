#pragma once

// Keeps a window's BorderBoundsConstrainer in step with its native frame,
// which X11 reports only after the window manager has framed the window, and
// gives the window manager size hints that say the same as the constrainer.
// The hints carry no aspect ratio, so a size the window manager gives the
// window is brought back within the constrainer's rules.

#include "dialogs/BorderBoundsConstrainer.h"

class FrameBorderTracker : private juce::ComponentListener,
                           private juce::Timer
{
public:
    /** extraTop is counted above the content as if it were frame: the
        in-window menu strip of the main window. */
    FrameBorderTracker (juce::Component& window, BorderBoundsConstrainer& constrainer, int extraTop = 0);
    ~FrameBorderTracker() override;

    /** Call after the window's size rules change or its native window was
        made anew; moves and resizes do it by themselves. */
    void refresh();

private:
    void componentMovedOrResized (juce::Component&, bool wasMoved, bool wasResized) override;
    void componentVisibilityChanged (juce::Component&) override;
    void componentParentHierarchyChanged (juce::Component&) override;
    void timerCallback() override;

    juce::Component::SafePointer<juce::Component> window;
    BorderBoundsConstrainer& constrainer;
    int extraTop;

    // The framework derives the X11 size hints from its native window's
    // constrainer, taking the limits to include the native frame only. This
    // one carries the same limits grown by the whole border (frame and
    // strip), so the hints allow exactly what the constrainer allows.
    juce::ComponentBoundsConstrainer nativeSizeHints;

    // The last size out of the rules that was put right, and how often the
    // window manager gave that same size back: it is not fought for ever.
    juce::Rectangle<int> lastSizePutRight;
    int refusals = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FrameBorderTracker)
};
