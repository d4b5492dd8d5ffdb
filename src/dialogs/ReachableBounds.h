#pragma once

// Where a window restored from saved settings may go. A saved place can be
// anywhere (another screen layout, a hand edit, a damaged file); the window
// must come up where its title bar and menu strip can be reached.

#include <juce_gui_basics/juce_gui_basics.h>

namespace ReachableBounds
{

    /** Whether the numbers of a saved window state ("x y w h", optionally
        "fs " first and " frame t l b r" after) could be a place on a screen.
        Larger ones would overflow the framework's arithmetic when it restores
        the window; such a state is no place at all. */
    bool hasPlausibleNumbers (const juce::String& windowState);

    /** The content's bounds moved the least it takes for the frame's title
        bar (frame.getTop() above the content) and the menu strip (strip
        pixels at the content's top) to lie within area. A window larger than
        area, frame included, is made smaller within the rules' limits and
        aspect ratio (which apply to the content below the strip), and then
        goes within area whole as far as it fits. */
    juce::Rectangle<int> within (juce::Rectangle<int> content,
                                 juce::BorderSize<int> frame,
                                 int strip,
                                 juce::Rectangle<int> area,
                                 const juce::ComponentBoundsConstrainer& rules);

    /** within() for the user area of the display the window is on (or the
        nearest one). */
    juce::Rectangle<int> onScreen (juce::Rectangle<int> content,
                                   juce::BorderSize<int> frame,
                                   int strip,
                                   const juce::ComponentBoundsConstrainer& rules);

} // namespace ReachableBounds
