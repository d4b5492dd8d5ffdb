#include "widgets/DisplayScale.h"

#include <cmath>

namespace DisplayScale
{
    double of (juce::Graphics& g)
    {
        return (double) g.getInternalContext().getPhysicalPixelScaleFactor();
    }

    double of (const juce::Component& component)
    {
        auto& desktop = juce::Desktop::getInstance();
        auto platformScale = 1.0;

        if (auto* peer = component.getPeer())
        {
            platformScale = peer->getPlatformScaleFactor();
        }
        else if (const auto* display = desktop.getDisplays().getPrimaryDisplay())
        {
            // Not on the screen yet: it opens on the main display's scale.
            platformScale = display->scale / (double) desktop.getGlobalScaleFactor();
        }

        return platformScale * (double) juce::Component::getApproximateScaleFactorForComponent (&component)
               * (double) desktop.getGlobalScaleFactor();
    }

    bool matchWindowToItsDisplay (juce::Component& window)
    {
        auto* peer = window.getPeer();

        if (peer == nullptr)
            return false;

        auto& desktop = juce::Desktop::getInstance();
        const auto bounds = peer->getBounds();
        const auto* display = desktop.getDisplays().getDisplayForRect (bounds);

        if (display == nullptr || same (peer->getPlatformScaleFactor(), display->scale / (double) desktop.getGlobalScaleFactor()))
            return false;

        // Bounds the peer has already are ignored; another size first makes
        // it look its display up again. The size limits it gave the window
        // manager were physical pixels at scale 1: they are given again.
        peer->setBounds (bounds.withWidth (bounds.getWidth() + 1), false);

        if (auto* constrainer = peer->getConstrainer())
        {
            peer->setConstrainer (nullptr);
            peer->setConstrainer (constrainer);
        }

        peer->setBounds (bounds, false);
        return true;
    }

    int pictureResolutionFor (double scale, int logicalWidth, int layoutWidth)
    {
        return physical (logicalWidth, scale) > layoutWidth ? 2 : 1;
    }

    bool same (double a, double b)
    {
        return std::abs (a - b) < 1.0e-3;
    }

    int physical (int logical, double scale)
    {
        return juce::roundToInt ((double) logical * scale);
    }

    juce::Rectangle<int> physical (juce::Rectangle<int> logical, double scale)
    {
        const auto left = physical (logical.getX(), scale);
        const auto top = physical (logical.getY(), scale);
        return { left, top, physical (logical.getRight(), scale) - left, physical (logical.getBottom(), scale) - top };
    }
} // namespace DisplayScale
