#include "dialogs/FrameBorderTracker.h"

FrameBorderTracker::FrameBorderTracker (juce::Component& w, BorderBoundsConstrainer& c, int top)
    : window (&w),
      constrainer (c),
      extraTop (top)
{
    w.addComponentListener (this);
    refresh();
}

FrameBorderTracker::~FrameBorderTracker()
{
    if (window != nullptr)
    {
        window->removeComponentListener (this);

        if (auto* peer = window->getPeer())
            if (peer->getConstrainer() == &nativeSizeHints)
                peer->setConstrainer (&constrainer);
    }
}

void FrameBorderTracker::refresh()
{
    if (window == nullptr)
        return;

    juce::BorderSize<int> border;
    auto* peer = window->getPeer();

    if (peer != nullptr)
        if (const auto frame = peer->getFrameSizeIfPresent())
            border = *frame;

    border.setTop (border.getTop() + extraTop);
    constrainer.frameBorder = border;

    nativeSizeHints.setSizeLimits (constrainer.getMinimumWidth() + border.getLeftAndRight(),
                                   constrainer.getMinimumHeight() + border.getTopAndBottom(),
                                   constrainer.getMaximumWidth() + border.getLeftAndRight(),
                                   constrainer.getMaximumHeight() + border.getTopAndBottom());

    if (peer != nullptr && peer->getConstrainer() != &nativeSizeHints)
        peer->setConstrainer (&nativeSizeHints);
}

void FrameBorderTracker::componentMovedOrResized (juce::Component&, bool, bool wasResized)
{
    refresh();

    // Judged once the resizing pauses: while the window manager drags the
    // frame, each step of the drag overrides whatever size is asked for.
    if (wasResized)
        startTimer (60);
}

void FrameBorderTracker::componentVisibilityChanged (juce::Component&)
{
    refresh();
}

void FrameBorderTracker::componentParentHierarchyChanged (juce::Component&)
{
    refresh();
}

void FrameBorderTracker::timerCallback()
{
    stopTimer();

    // A resize through the window manager's frame keeps only the hinted
    // minimum and maximum. The size goes back within every rule, worked out
    // as for the framework's own resizes: with the native frame around the
    // content, the right and bottom edges moving.
    if (window == nullptr || ! window->isOnDesktop() || ! window->isVisible())
        return;

    juce::BorderSize<int> frame;

    if (auto* peer = window->getPeer())
        if (const auto size = peer->getFrameSizeIfPresent())
            frame = *size;

    const auto current = window->getBounds();
    auto wanted = frame.addedTo (current);
    const auto* display = juce::Desktop::getInstance().getDisplays().getDisplayForRect (current);
    constrainer.checkBounds (wanted, wanted, display != nullptr ? display->userArea : juce::Rectangle<int>(), false, false, true, true);
    wanted = frame.subtractedFrom (wanted);

    if (wanted.getWidth() == current.getWidth() && wanted.getHeight() == current.getHeight())
    {
        lastSizePutRight = {};
        refusals = 0;
        return;
    }

    if (current.withZeroOrigin() == lastSizePutRight)
    {
        if (++refusals >= 3)
            return;
    }
    else
    {
        refusals = 0;
    }

    lastSizePutRight = current.withZeroOrigin();
    window->setSize (wanted.getWidth(), wanted.getHeight());
}
