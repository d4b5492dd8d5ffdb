#pragma once

// Puts a top-level window back where it was placed once the window manager
// has framed it. Under X11 the first map of a window is not reliable: the
// framework rewrites the size hints (dropping the placed position) whenever it
// handles a configure event, and sends its bounds again on the first paint
// with whatever it knows of the frame by then, so a window now and then lands
// where the window manager would put it by itself, or at its creation size.
// Once the frame is known that can be told apart and put right; after that
// the window belongs to the user.

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

class WindowPlacementKeeper : private juce::Timer
{
public:
    explicit WindowPlacementKeeper (juce::Component& window);
    ~WindowPlacementKeeper() override;

    /** What the placed position may mean once the frame is known. */
    enum class Origin
    {
        // Set before the frame was known: the framework means the frame's
        // top-left, but may have taken the frame off on the first paint, so
        // either the frame or the content may stand there.
        frameOrContent,
        // The content's own top-left (a window that was on screen before).
        content
    };

    /** Moves (and may shrink) a place, given the frame around it. */
    using Reach = std::function<juce::Rectangle<int> (juce::Rectangle<int> content, juce::BorderSize<int> frame)>;

    /** Watches the window until the window manager has framed it, and puts it
        at these bounds (the content's size) if it landed elsewhere. With
        reach, the place is first passed through it once the frame is known
        (a place restored from the settings, which must be reachable). */
    void keep (juce::Rectangle<int> placed, Origin origin, Reach reach = {});

    bool isKeeping() const { return isTimerRunning(); }

    /** The frame a saved window state says the window had ("x y w h frame
        top left bottom right"), which the framework takes off the saved
        position when it restores the window before the frame is known; an
        empty border when the state names none. */
    static juce::BorderSize<int> frameInWindowState (const juce::String& state);

    /** Whether bounds of the window's content are where it was placed, given
        the frame around it. */
    static bool isWherePlaced (juce::Rectangle<int> content, juce::Rectangle<int> placed, Origin origin, juce::BorderSize<int> frame);

private:
    void timerCallback() override;

    juce::Component& window;
    juce::Rectangle<int> placed;
    Origin origin = Origin::content;
    Reach reach;
    juce::Rectangle<int> lastSeen;
    int ticks = 0, unframedTicks = 0, steadyTicks = 0, corrections = 0;
    bool reasserted = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WindowPlacementKeeper)
};
