#include "widgets/LevelMeter2.h"

#include "widgets/DisplayScale.h"

#include <cmath>

namespace
{
    constexpr int timerIntervalMs = 60;

    juce::Image rescaledToSize (const juce::Image& source, int width, int height)
    {
        // A zero-sized picture is not allowed; an empty meter simply draws nothing.
        if (! source.isValid() || width <= 0 || height <= 0)
            return {};

        if (source.getWidth() == width && source.getHeight() == height)
            return source;

        return source.rescaled (width, height, juce::Graphics::highResamplingQuality);
    }

    /** Read-only: what the bar shows, in dB. */
    class LevelValue final : public juce::AccessibilityValueInterface
    {
    public:
        explicit LevelValue (LevelMeter2& m) : meter (m) {}

        bool isReadOnly() const override { return true; }
        double getCurrentValue() const override { return LevelMeter2::bottomDecibels + meter.displayLevel * 0.5; }
        void setValue (double) override {}
        void setValueAsString (const juce::String&) override {}
        juce::String getCurrentValueAsString() const override { return LevelMeter2::describeLevel (meter.displayLevel); }
        AccessibleValueRange getRange() const override { return { { LevelMeter2::bottomDecibels, 0.0 }, 0.5 }; }

    private:
        LevelMeter2& meter;
    };
} // namespace

LevelMeter2::LevelMeter2()
{
    setSize (10, 10);
    startTimer (timerIntervalMs);
}

LevelMeter2::~LevelMeter2()
{
    delete levelSource;
}

juce::int8 LevelMeter2::readingFor (float decibels)
{
    // A peak from outside may be anything; NaN fails every comparison.
    if (! (decibels > bottomDecibels))
        return 0;

    const auto halfDecibels = std::round ((juce::jmin (decibels, 10.0f) - bottomDecibels) * 2.0f);
    return (juce::int8) juce::jlimit (0, 127, (int) halfDecibels);
}

juce::String LevelMeter2::describeLevel (int level)
{
    if (level <= 0)
        return "below -60 dB";

    return juce::String (bottomDecibels + juce::jmin (level, fullScale) * 0.5) + " dB";
}

void LevelMeter2::resized()
{
    const auto width = DisplayScale::physical (getWidth(), pictureScale);
    const auto height = DisplayScale::physical (getHeight(), pictureScale);
    meterImageOn = rescaledToSize (sourceImageOn, width, height);
    meterImageOff = rescaledToSize (sourceImageOff, width, height);

    // The dark picture covers the whole strip: what lies behind need not be drawn.
    setOpaque (meterImageOff.isValid());
}

void LevelMeter2::paint (juce::Graphics& g)
{
    const auto height = meterImageOn.getHeight();
    const auto width = meterImageOn.getWidth();

    // displayLevel is public; a value outside the scale must not shift the lit rows.
    const auto level = juce::jlimit (0, fullScale, displayLevel);
    const auto span = (bottomMarkFraction - topMarkFraction) * (float) height;
    const auto top = level > 0 ? juce::jlimit (0, height, juce::roundToInt ((float) height * topMarkFraction + span * (float) (fullScale - level) / (float) fullScale))
                               : height;

    // The pictures have the physical pixels: drawn at their own size.
    if (! DisplayScale::isUnscaled (pictureScale))
        g.addTransform (juce::AffineTransform::scale ((float) (1.0 / pictureScale)));

    if (meterImageOff.isValid())
        g.drawImageAt (meterImageOff, 0, 0);

    if (meterImageOn.isValid() && top < height)
        g.drawImage (meterImageOn, 0, top, width, height - top, 0, top, width, height - top);
}

void LevelMeter2::timerCallback()
{
    if (levelSource == nullptr)
        return;

    const auto target = juce::jmin (static_cast<int> (*levelSource), static_cast<int> (levelCeiling));
    auto next = target;

    // Up at once, down slowly: by two levels a step (1 dB), by one below 3.
    if (displayLevel > target)
        next = displayLevel < 3 ? displayLevel - 1 : displayLevel - 2;

    next = juce::jmax (0, next);

    if (next == displayLevel)
        return;

    displayLevel = next;
    repaint();
}

std::unique_ptr<juce::AccessibilityHandler> LevelMeter2::createAccessibilityHandler()
{
    return std::make_unique<juce::AccessibilityHandler> (*this,
                                                         juce::AccessibilityRole::progressBar,
                                                         juce::AccessibilityActions(),
                                                         juce::AccessibilityHandler::Interfaces { std::make_unique<LevelValue> (*this) });
}
