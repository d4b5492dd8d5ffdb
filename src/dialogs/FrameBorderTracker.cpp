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

void FrameBorderTracker::componentMovedOrResized (juce::Component&, bool, bool)
{
    refresh();
}

void FrameBorderTracker::componentVisibilityChanged (juce::Component&)
{
    refresh();
}

void FrameBorderTracker::componentParentHierarchyChanged (juce::Component&)
{
    refresh();
}
