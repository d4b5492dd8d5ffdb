#include "dialogs/BorderBoundsConstrainer.h"

void BorderBoundsConstrainer::checkBounds (juce::Rectangle<int>& bounds,
                                           const juce::Rectangle<int>& previousBounds,
                                           const juce::Rectangle<int>& limits,
                                           bool isStretchingTop,
                                           bool isStretchingLeft,
                                           bool isStretchingBottom,
                                           bool isStretchingRight)
{
    const auto x = bounds.getX();
    const auto y = bounds.getY();

    bounds = frameBorder.subtractedFrom (bounds);

    juce::ComponentBoundsConstrainer::checkBounds (bounds,
                                                   previousBounds,
                                                   limits,
                                                   isStretchingTop,
                                                   isStretchingLeft,
                                                   isStretchingBottom,
                                                   isStretchingRight);

    // The base rules may move x or y to hold the aspect ratio while the top
    // or left edge is dragged; the position the peer proposed is kept.
    bounds.setSize (bounds.getWidth() + frameBorder.getLeftAndRight(),
                    bounds.getHeight() + frameBorder.getTopAndBottom());
    bounds.setPosition (x, y);
}
