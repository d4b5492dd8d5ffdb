#pragma once

// Painting a component as the framework paints a window at a display scale,
// and comparing what came out with a picture.

#include <juce_gui_basics/juce_gui_basics.h>

#include <cmath>

namespace scale_test
{
    /** The component painted into physical pixels at a scale, the way the
        framework's window paints it: a graphics context scaled by it. */
    inline juce::Image paintedAt (juce::Component& component, double scale)
    {
        juce::Image image (juce::Image::RGB,
                           juce::roundToInt (component.getWidth() * scale),
                           juce::roundToInt (component.getHeight() * scale),
                           true);
        juce::Graphics g (image);
        g.addTransform (juce::AffineTransform::scale ((float) scale));
        component.paintEntireComponent (g, true);
        return image;
    }

    /** An embedded picture decoded and rescaled to a size. */
    inline juce::Image embedded (const char* data, int size, int width, int height)
    {
        return juce::ImageFileFormat::loadFrom (data, (size_t) size)
            .rescaled (width, height, juce::Graphics::highResamplingQuality);
    }

    /** An embedded picture as a window drew it before there were larger
        ones: at the logical size, then stretched to the physical pixels. */
    inline juce::Image stretched (const char* data, int size, juce::Point<int> logical, juce::Point<int> physical)
    {
        return embedded (data, size, logical.x, logical.y)
            .rescaled (physical.x, physical.y, juce::Graphics::mediumResamplingQuality);
    }

    /** Mean absolute difference per channel (0..255) of two pictures over
        `area`, leaving out the `excluded` rectangles. */
    inline double meanDifference (const juce::Image& a,
                                  const juce::Image& b,
                                  juce::Rectangle<int> area,
                                  const juce::RectangleList<int>& excluded = {})
    {
        double total = 0.0;
        long counted = 0;

        for (int y = area.getY(); y < area.getBottom(); ++y)
        {
            for (int x = area.getX(); x < area.getRight(); ++x)
            {
                if (excluded.containsPoint ({ x, y }))
                    continue;

                const auto p = a.getPixelAt (x, y);
                const auto q = b.getPixelAt (x - area.getX(), y - area.getY());
                total += std::abs (p.getRed() - q.getRed()) + std::abs (p.getGreen() - q.getGreen())
                         + std::abs (p.getBlue() - q.getBlue());
                ++counted;
            }
        }

        return counted > 0 ? total / (3.0 * (double) counted) : 0.0;
    }

    /** A rectangle in logical pixels as physical pixels, widened by a margin. */
    inline juce::Rectangle<int> physical (juce::Rectangle<int> logical, double scale, int margin = 2)
    {
        return logical.toDouble().transformedBy (juce::AffineTransform::scale ((float) scale)).getSmallestIntegerContainer().expanded (margin);
    }
} // namespace scale_test
