#include "dialogs/FrameBorderTracker.h"

FrameBorderTracker::FrameBorderTracker (juce::Component& w, BorderBoundsConstrainer& c, int top)
    : window (&w), constrainer (c), extraTop (top)
{
    w.addComponentListener (this);
    refresh();
}

FrameBorderTracker::~FrameBorderTracker()
{
    if (window != nullptr)
        window->removeComponentListener (this);
}

void FrameBorderTracker::refresh()
{
    juce::BorderSize<int> border;

    if (window != nullptr)
        if (auto* peer = window->getPeer())
            if (const auto frame = peer->getFrameSizeIfPresent())
                border = *frame;

    border.setTop (border.getTop() + extraTop);
    constrainer.frameBorder = border;
}

void FrameBorderTracker::componentMovedOrResized (juce::Component&, bool, bool)
{
    refresh();
}

void FrameBorderTracker::componentVisibilityChanged (juce::Component&)
{
    refresh();
}
