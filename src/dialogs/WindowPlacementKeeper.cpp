#include "dialogs/WindowPlacementKeeper.h"

namespace
{
    constexpr int tickMs = 20;
    // A window manager frames a window well within this; without one there
    // is no frame to wait for and nothing to put right.
    constexpr int givingUpTicks = 3000 / tickMs;
    // The bounds must have stopped changing before they are judged: the
    // window manager may still be placing the window.
    constexpr int steadyTicksNeeded = 3;
    constexpr int confirmingTicks = 300 / tickMs;
    // A window manager that insists on its own place is not fought for ever.
    constexpr int maxCorrections = 3;
    constexpr int nudgingTicks = 300 / tickMs;
} // namespace

WindowPlacementKeeper::WindowPlacementKeeper (juce::Component& w)
    : window (w)
{
}

WindowPlacementKeeper::~WindowPlacementKeeper()
{
    stopTimer();
}

void WindowPlacementKeeper::keep (juce::Rectangle<int> newPlaced, Origin newOrigin, Reach newReach)
{
    placed = newPlaced;
    origin = newOrigin;
    reach = std::move (newReach);
    lastSeen = {};
    ticks = unframedTicks = steadyTicks = corrections = 0;
    reasserted = false;
    startTimer (tickMs);
}

bool WindowPlacementKeeper::isWherePlaced (juce::Rectangle<int> content,
                                           juce::Rectangle<int> where,
                                           Origin how,
                                           juce::BorderSize<int> frame)
{
    if (content == where)
        return true;

    return how == Origin::frameOrContent && content == where.translated (frame.getLeft(), frame.getTop());
}

juce::BorderSize<int> WindowPlacementKeeper::frameInWindowState (const juce::String& state)
{
    juce::StringArray tokens;
    tokens.addTokens (state, false);
    tokens.removeEmptyStrings();

    const int first = tokens[0].startsWithIgnoreCase ("fs") ? 1 : 0;

    // Read only the way the framework reads it: exactly four numbers after
    // the position and the word "frame".
    if (tokens.size() != first + 9 || tokens[first + 4] != "frame")
        return {};

    return { tokens[first + 5].getIntValue(),
             tokens[first + 6].getIntValue(),
             tokens[first + 7].getIntValue(),
             tokens[first + 8].getIntValue() };
}

void WindowPlacementKeeper::timerCallback()
{
    if (++ticks > givingUpTicks)
    {
        stopTimer();
        return;
    }

    auto* peer = window.getPeer();

    if (peer == nullptr || ! window.isShowing())
        return;

    const auto frame = peer->getFrameSizeIfPresent();

    if (! frame)
    {
        // Now and then the framework reads the new native window's place
        // before the window manager has moved its frame, and no later event
        // tells it otherwise: it then knows neither the frame nor the real
        // place. A move there and back brings both in.
        if (++unframedTicks == nudgingTicks)
        {
            const auto bounds = peer->getBounds();
            peer->setBounds (bounds.translated (0, 1), false);
            peer->setBounds (bounds, false);
        }

        return;
    }

    // Where the content may stand is known now that the frame is. When
    // either place the framework may have meant is out of reach, the
    // reachable one is where the content must go.
    if (reach)
    {
        const auto reachable = reach (placed, *frame);
        const auto frameAtPlaced = placed.translated (frame->getLeft(), frame->getTop());
        const auto bothReachable = reachable == placed
                                   && (origin == Origin::content || reach (frameAtPlaced, *frame) == frameAtPlaced);

        if (! bothReachable)
        {
            placed = reachable;
            origin = Origin::content;
        }

        reach = {};
    }

    // The framework's first paint sends the bounds once more; that must be
    // behind us before the place is judged.
    peer->performAnyPendingRepaintsNow();

    const auto now = window.getBounds();
    steadyTicks = now == lastSeen ? steadyTicks + 1 : 0;
    lastSeen = now;

    if (steadyTicks < steadyTicksNeeded)
        return;

    if (isWherePlaced (now, placed, origin, *frame))
    {
        // Once, the native window is sent where the framework believes it
        // is: on a loaded machine the framework may have read its place
        // before the window manager last moved it, and no later event tells
        // it otherwise. Where both agree this changes nothing.
        if (! reasserted)
        {
            reasserted = true;
            peer->setBounds (now, false);
        }

        // The window manager's own moves may come in late on a busy machine:
        // the place must hold for a while before the window is the user's.
        if (steadyTicks >= confirmingTicks)
            stopTimer();

        return;
    }

    if (corrections >= maxCorrections)
    {
        stopTimer();
        return;
    }

    // With the frame known, the framework takes it off: the content goes
    // exactly here.
    ++corrections;
    steadyTicks = 0;

    // The framework asks for the frame's corner, placed less the frame. The
    // window manager takes a request for the place the content already has
    // as no move at all, and a window that landed exactly a frame off (as
    // one placed at a screen's top-left corner does now and then) has its
    // content at that very place; it goes there by way of one pixel aside.
    if (now.getPosition() == placed.getPosition() - juce::Point<int> (frame->getLeft(), frame->getTop()))
        window.setBounds (placed.translated (0, 1));

    window.setBounds (placed);
}
