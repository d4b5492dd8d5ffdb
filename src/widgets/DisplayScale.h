#pragma once

// How many physical pixels a logical pixel covers where a component is
// drawn, and which of the embedded pictures' resolutions serves it. Every
// picture is embedded at its layout size (1x) and at twice that (2x); a
// picture is drawn from the smallest one at least as large as the physical
// pixels it covers, rescaled down to them, so nothing is stretched up at
// scales up to 2 (1.25 and 1.5 included).

#include <juce_gui_basics/juce_gui_basics.h>

namespace DisplayScale
{
    /** The scale the graphics context draws at: the window's display scale
        (and any transform) as the framework paints it. */
    double of (juce::Graphics& g);

    /** The scale the component is shown at: its window's display scale, or
        the main display's while it has no window, times the global scale
        and its transforms. */
    double of (const juce::Component& component);

    /** 1 or 2: the resolution of the embedded pictures to draw from when a
        picture whose 1x width is layoutWidth covers logicalWidth at a scale. */
    int pictureResolutionFor (double scale, int logicalWidth, int layoutWidth);

    /** Whether two scales draw the same pictures. */
    bool same (double a, double b);

    /** The physical pixels that logical pixels cover at a scale. */
    int physical (int logical, double scale);

    /** A logical rectangle's physical pixels at a scale, edges rounded on
        their own so neighbouring rectangles meet without a gap. */
    juce::Rectangle<int> physical (juce::Rectangle<int> logical, double scale);

    /** A window that the framework has just put on the desktop takes its
        display's scale. The framework's X11 window starts at scale 1 and
        learns its display's scale only when its bounds change: a dialog
        shown at the size and place it had came up at half its size on a
        display at scale 2, drawn at scale 1. Returns whether the window's
        scale changed. */
    bool matchWindowToItsDisplay (juce::Component& window);

    /** Scales that are exactly 1 draw pictures at their logical size, as
        they always have. */
    inline bool isUnscaled (double scale) { return same (scale, 1.0); }
} // namespace DisplayScale
