// The panel's layout and painting: every control sits at a fixed fraction
// of the picture, so the whole panel scales with the window.

#include "device/Diagnostics.h"
#include "panel/MainComponent.h"
#include "widgets/DisplayScale.h"

#include "OLVABIN.h"

#include <functional>
#include <future>
#include <tuple>
#include <utility>

namespace
{
    struct RelativeBounds
    {
        float x, y, w, h;
    };

    // Picture coordinates over 452 x 580, in single precision.
    constexpr RelativeBounds muteInBounds { 0.172566f, 0.884483f, 0.170354f, 0.0758621f };
    constexpr RelativeBounds muteOutBounds { 0.659292f, 0.884483f, 0.170354f, 0.0758621f };
    constexpr RelativeBounds sliderInGroupBounds { 0.196903f, 0.222414f, 0.123894f, 0.551724f };
    constexpr RelativeBounds sliderOutGroupBounds { 0.679204f, 0.222414f, 0.123894f, 0.551724f };
    constexpr RelativeBounds inLeftLabelBounds { 0.0774336f, 0.794828f, 0.179204f, 0.0551724f };
    constexpr RelativeBounds inRightLabelBounds { 0.261062f, 0.794828f, 0.179204f, 0.0551724f };
    constexpr RelativeBounds outLeftLabelBounds { 0.559735f, 0.794828f, 0.179204f, 0.0551724f };
    constexpr RelativeBounds outRightLabelBounds { 0.743363f, 0.794828f, 0.179204f, 0.0551724f };
    constexpr RelativeBounds inLeftMeterBounds { 0.143805f, 0.25f, 0.0442478f, 0.496552f };
    constexpr RelativeBounds inRightMeterBounds { 0.334071f, 0.25f, 0.0442478f, 0.496552f };
    constexpr RelativeBounds outLeftMeterBounds { 0.626106f, 0.25f, 0.0442478f, 0.496552f };
    constexpr RelativeBounds outRightMeterBounds { 0.816372f, 0.25f, 0.0442478f, 0.496552f };

    // The meter strips' scale, as fractions of a strip's height (288 rows in
    // the 1x picture): 0 dBFS on row 1 and -60 dBFS on row 286, the rows of
    // the faders' 0 and 60 marks.
    constexpr float meterTopMark = 1.0f / 288.0f;
    constexpr float meterBottomMark = 286.0f / 288.0f;

    void place (juce::Component* component, const RelativeBounds& r, float w, float h, int top)
    {
        if (component != nullptr)
            component->setBounds ((int) (r.x * w), (int) (r.y * h) + top, (int) (r.w * w), (int) (r.h * h));
    }

    constexpr int keepSourcesAfterResizeMs = 1000;

    // The 1x picture's width.
    constexpr int pictureLayoutWidth = 452;

    // Both pictures at once, the second on a thread of its own: a resize (and
    // the first frame) waits for both, and each takes milliseconds. rescaled()
    // only reads its source, so neither needs a copy.
    std::pair<juce::Image, juce::Image> rescaledPair (const juce::Image& first, const juce::Image& second, int width, int height)
    {
        const auto rescale = [width, height] (const juce::Image& source)
        { return source.rescaled (width, height, juce::Graphics::highResamplingQuality); };

        auto secondRescaled = std::async (std::launch::async, rescale, std::cref (second));
        auto firstRescaled = rescale (first);
        return { std::move (firstRescaled), secondRescaled.get() };
    }
} // namespace

void MainComponent::ensurePictureSources (int resolution)
{
    if (resolution != sourcesResolution)
    {
        panelOffSource = {};
        panelOnSource = {};
        sourcesResolution = resolution;
    }

    const auto high = resolution > 1;

    if (! panelOffSource.isValid())
        panelOffSource = high ? juce::ImageFileFormat::loadFrom (OLVABIN::panel_off_2x_png, (size_t) OLVABIN::panel_off_2x_pngSize)
                              : juce::ImageFileFormat::loadFrom (OLVABIN::panel_off_png, (size_t) OLVABIN::panel_off_pngSize);

    if (! panelOnSource.isValid())
        panelOnSource = high ? juce::ImageFileFormat::loadFrom (OLVABIN::panel_on_2x_png, (size_t) OLVABIN::panel_on_2x_pngSize)
                             : juce::ImageFileFormat::loadFrom (OLVABIN::panel_on_png, (size_t) OLVABIN::panel_on_pngSize);
}

void MainComponent::preparePanelPictures (double scale)
{
    const auto strip = juce::jmin (getHeight(), menuBarHeight);
    const auto width = getWidth();
    const auto height = getHeight() - strip;

    // A panel no taller than the menu strip has no picture area; like a
    // zero size, it keeps the pictures it has rather than make empty ones.
    if (width <= 0 || height <= 0)
        return;

    ensurePictureSources (DisplayScale::pictureResolutionFor (scale, width, pictureLayoutWidth));
    std::tie (panelOffImage, panelOnImage) = rescaledPair (panelOffSource,
                                                           panelOnSource,
                                                           DisplayScale::physical (width, scale),
                                                           DisplayScale::physical (height, scale));
    pictureScale = scale;
    startTimer (pictureSourcesTimer, keepSourcesAfterResizeMs);
}

void MainComponent::resized()
{
    const auto width = getWidth();
    const auto height = getHeight();
    const auto strip = juce::jmin (height, menuBarHeight);

    if (width > 0 && height > 0)
    {
        preparePanelPictures (DisplayScale::of (*this));
        vtr4::diagnosticLine ("gross");
    }

    if (menuBar != nullptr)
        menuBar->setBounds (0, 0, width, strip);

    const auto w = (float) width;
    const auto h = (float) (height - strip);
    const auto m = menuBarHeight;

    place (muteInButton.get(), muteInBounds, w, h, m);
    place (muteOutButton.get(), muteOutBounds, w, h, m);
    place (sliderInGroup.get(), sliderInGroupBounds, w, h, m);
    place (sliderOutGroup.get(), sliderOutGroupBounds, w, h, m);
    place (inLeftLabel.get(), inLeftLabelBounds, w, h, m);
    place (inRightLabel.get(), inRightLabelBounds, w, h, m);
    place (outLeftLabel.get(), outLeftLabelBounds, w, h, m);
    place (outRightLabel.get(), outRightLabelBounds, w, h, m);
    // The meters get their cut of the pictures below, once placed: the old
    // cut is let go first, so that placing them rescales nothing.
    for (auto* meter : { inLeftMeter.get(), inRightMeter.get(), outLeftMeter.get(), outRightMeter.get() })
        if (meter != nullptr)
            meter->sourceImageOn = meter->sourceImageOff = {};

    place (inLeftMeter.get(), inLeftMeterBounds, w, h, m);
    place (inRightMeter.get(), inRightMeterBounds, w, h, m);
    place (outLeftMeter.get(), outLeftMeterBounds, w, h, m);
    place (outRightMeter.get(), outRightMeterBounds, w, h, m);

    if (muteInButton != nullptr)
        setupMuteButtonImages (*muteInButton);

    if (muteOutButton != nullptr)
        setupMuteButtonImages (*muteOutButton);

    setupMeterImages();
}

void MainComponent::setupMeterImages()
{
    // Only the input's left strip is lit in the lit picture; every meter
    // shows it, cut at its own size so that nothing is rescaled.
    if (inLeftMeter == nullptr)
        return;

    const auto litOrigin = DisplayScale::physical (inLeftMeter->getBounds() - imageOrigin, pictureScale).getPosition();

    for (auto* meter : { inLeftMeter.get(), inRightMeter.get(), outLeftMeter.get(), outRightMeter.get() })
    {
        const auto r = DisplayScale::physical (meter->getBounds() - imageOrigin, pictureScale);
        meter->sourceImageOff = panelOffImage.getClippedImage (r);
        meter->sourceImageOn = panelOnImage.getClippedImage (r.withPosition (litOrigin));
        meter->pictureScale = pictureScale;
        meter->topMarkFraction = meterTopMark;
        meter->bottomMarkFraction = meterBottomMark;
        meter->resized();
    }
}

void MainComponent::setupMuteButtonImages (juce::ImageButton& button)
{
    // The button shows exactly the part of the picture it covers: the unlit
    // face normally, the lit face while pressed or on. Above scale 1 that
    // part is the button's physical pixels, which the button draws over its
    // logical bounds; their proportions may differ by a rounded pixel.
    const auto r = DisplayScale::physical (button.getBounds() - imageOrigin, pictureScale);
    const auto normal = panelOffImage.getClippedImage (r);
    const auto over = panelOffImage.getClippedImage (r);
    const auto down = panelOnImage.getClippedImage (r);
    const auto keepProportions = DisplayScale::isUnscaled (pictureScale);

    button.setImages (false, true, keepProportions, normal, 1.0f, juce::Colour(), over, 1.0f, juce::Colour(), down, 1.0f, juce::Colour(), 0.0f);
}

void MainComponent::paint (juce::Graphics& g)
{
    // What the framework draws at is the truth: the window may have moved
    // to a display of another scale, or the desktop's scale changed, since
    // the last layout.
    const auto scale = DisplayScale::of (g);

    if (! DisplayScale::same (scale, pictureScale))
    {
        preparePanelPictures (scale);

        for (auto* button : { muteInButton.get(), muteOutButton.get() })
            if (button != nullptr)
                setupMuteButtonImages (*button);

        setupMeterImages();
    }

    if (! panelOffImage.isValid())
        return;

    if (DisplayScale::isUnscaled (pictureScale))
        g.drawImageAt (panelOffImage, 0, menuBarHeight);
    else
        g.drawImage (panelOffImage,
                     juce::Rectangle<int> (0, menuBarHeight, getWidth(), getHeight() - juce::jmin (getHeight(), menuBarHeight)).toFloat());
}
