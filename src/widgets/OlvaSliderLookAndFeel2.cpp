#include "widgets/OlvaSliderLookAndFeel2.h"

#include "widgets/DisplayScale.h"
#include "widgets/KeyboardFocusMark.h"

namespace
{
    // Size classes by the face width as a share of the large highlight source's width.
    constexpr double smallClassLimit = 0.55;
    constexpr double mediumClassLimit = 0.65;

    constexpr size_t currentRow = 0;
    constexpr size_t normalRow = 3;
    constexpr size_t highlightRow = 6;

    constexpr float centreMarkInset = 1.0f;
    constexpr float centreMarkThickness = 0.5f;

    juce::Image rescaledFace (const juce::Image& source, int width, int height)
    {
        // A group laid out at a tiny size can ask for a zero-sized face, which an
        // image cannot have; such a face is simply not drawn.
        if (! source.isValid() || width <= 0 || height <= 0)
            return {};

        return source.rescaled (width, height, juce::Graphics::highResamplingQuality);
    }

    void drawCentreMark (juce::Image& face, float scale)
    {
        const auto w = static_cast<float> (face.getWidth());
        const auto h = static_cast<float> (face.getHeight());

        juce::Graphics g (face);
        g.setColour (juce::Colours::red);
        g.drawLine (centreMarkInset * scale, h * 0.5f, w - centreMarkInset * scale, h * 0.5f, centreMarkThickness * scale);
    }
} // namespace

void OlvaSliderLookAndFeel2::drawLinearSlider (juce::Graphics& g,
                                               int x,
                                               int y,
                                               int width,
                                               int height,
                                               float sliderPos,
                                               float minSliderPos,
                                               float maxSliderPos,
                                               juce::Slider::SliderStyle style,
                                               juce::Slider& slider)
{
    drawLinearSliderThumb (g, x, y, width, height, sliderPos, minSliderPos, maxSliderPos, style, slider);
}

void OlvaSliderLookAndFeel2::drawLinearSliderThumb (juce::Graphics& g,
                                                    int x,
                                                    int y,
                                                    int width,
                                                    int height,
                                                    float sliderPos,
                                                    float minSliderPos,
                                                    float maxSliderPos,
                                                    juce::Slider::SliderStyle style,
                                                    juce::Slider& slider)
{
    const auto highlighted = slider.isEnabled() && (slider.isMouseOverOrDragging() || slider.isMouseButtonDown());

    if (style != juce::Slider::LinearHorizontal && style != juce::Slider::LinearVertical)
    {
        juce::LookAndFeel_V2::drawLinearSliderThumb (g, x, y, width, height, sliderPos, minSliderPos, maxSliderPos, style, slider);
        return;
    }

    if (style == juce::Slider::LinearHorizontal)
        return;

    // Centred on the current face also when the highlight face is drawn, so
    // both faces sit at the same place.
    const auto half = knobImage.getHeight() / 2;
    const auto top = static_cast<int> (sliderPos - static_cast<float> (half));

    const auto& face = highlighted ? knobImageHighlight : knobImage;

    if (! face.isValid())
        return;

    const auto scale = DisplayScale::of (g);
    const auto sourceWidth = knobSourceImages[highlightRow + currentSizeClass].getWidth();

    if (DisplayScale::isUnscaled (scale) && DisplayScale::pictureResolutionFor (scale, face.getWidth(), sourceWidth) == 1)
    {
        g.drawImageTransformed (face, juce::AffineTransform::translation (static_cast<float> (x), static_cast<float> (top)));
    }
    else
    {
        // The face's physical pixels over its logical rectangle.
        const auto& physical = physicalFaceFor (face, scale);
        g.drawImage (physical.isValid() ? physical : face,
                     juce::Rectangle<int> (x, top, face.getWidth(), face.getHeight()).toFloat());
    }

    // The knob is all a fader shows of itself, so the mark goes on it.
    if (KeyboardFocusMark::isShownOn (slider))
        KeyboardFocusMark::draw (g, juce::Rectangle<int> (x, top, face.getWidth(), face.getHeight()).toFloat());
}

int OlvaSliderLookAndFeel2::getSliderThumbRadius (juce::Slider&)
{
    const auto faceHeight = knobImage.getHeight();
    return (faceHeight + faceHeight % 2) / 2;
}

void OlvaSliderLookAndFeel2::resizeKnobImages (double width, double height)
{
    const auto referenceWidth = static_cast<double> (knobSourceImages[8].getWidth());

    const size_t sizeClass = width < smallClassLimit * referenceWidth    ? 0
                             : width < mediumClassLimit * referenceWidth ? 1
                                                                         : 2;

    const auto faceWidth = static_cast<int> (width);
    const auto faceHeight = static_cast<int> (height);

    currentSizeClass = sizeClass;
    physicalFaces = {};

    knobImage = rescaledFace (knobSourceImages[currentRow + sizeClass], faceWidth, faceHeight);
    knobImageNormal = rescaledFace (knobSourceImages[normalRow + sizeClass], faceWidth, faceHeight);
    knobImageHighlight = rescaledFace (knobSourceImages[highlightRow + sizeClass], faceWidth, faceHeight);

    if (knobImageHighlight.isValid() && markHighlightCentre)
    {
        // rescaled() hands back the source itself when the size already
        // matches; the mark must not land on the source or the image cache.
        if (knobImageHighlight.getPixelData() == knobSourceImages[highlightRow + sizeClass].getPixelData())
            knobImageHighlight = knobImageHighlight.createCopy();

        drawCentreMark (knobImageHighlight, 1.0f);
    }
}

const juce::Image& OlvaSliderLookAndFeel2::physicalFaceFor (const juce::Image& face, double scale)
{
    // Made again when the scale or the faces' size has changed; the fader
    // group's resizes make new faces, which also clears these.
    if (! DisplayScale::same (physicalFaces.scale, scale) || physicalFaces.logicalSize != knobImage.getBounds())
    {
        physicalFaces.scale = scale;
        physicalFaces.logicalSize = knobImage.getBounds();
        physicalFaces.current = makePhysicalFace (currentRow + currentSizeClass, scale);
        physicalFaces.normal = makePhysicalFace (normalRow + currentSizeClass, scale);
        physicalFaces.highlight = makePhysicalFace (highlightRow + currentSizeClass, scale);

        if (physicalFaces.highlight.isValid() && markHighlightCentre)
            drawCentreMark (physicalFaces.highlight, static_cast<float> (scale));
    }

    // The group switches knobImage to one of the other two faces by sharing
    // its pixels.
    if (face.getPixelData() == knobImageHighlight.getPixelData())
        return physicalFaces.highlight;

    if (face.getPixelData() == knobImageNormal.getPixelData())
        return physicalFaces.normal;

    return physicalFaces.current;
}

juce::Image OlvaSliderLookAndFeel2::makePhysicalFace (size_t slot, double scale) const
{
    const auto size = knobImage.getBounds();
    auto source = DisplayScale::pictureResolutionFor (scale, size.getWidth(), knobSourceImages[slot].getWidth()) > 1
                          && loadHighResolutionSource != nullptr
                      ? loadHighResolutionSource (slot)
                      : juce::Image();

    if (! source.isValid())
        source = knobSourceImages[slot];

    auto face = rescaledFace (source, DisplayScale::physical (size.getWidth(), scale), DisplayScale::physical (size.getHeight(), scale));

    // The centre mark must not land on a source.
    if (face.isValid() && face.getPixelData() == source.getPixelData())
        face = face.createCopy();

    return face;
}
