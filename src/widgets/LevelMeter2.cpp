#include "widgets/LevelMeter2.h"

#include <cmath>

namespace
{
    constexpr int timerIntervalMs = 60;
    constexpr float levelScale = 26.33745f;
    constexpr int fullScaleLevel = 128;

    juce::Image rescaledToSize (const juce::Image& source, int width, int height)
    {
        // A zero-sized picture is not allowed; an empty meter simply draws nothing.
        if (! source.isValid() || width <= 0 || height <= 0)
            return {};

        return source.rescaled (width, height, juce::Graphics::highResamplingQuality);
    }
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

void LevelMeter2::resized()
{
    meterImageOn = rescaledToSize (sourceImageOn, getWidth(), getHeight());
    meterImageOff = rescaledToSize (sourceImageOff, getWidth(), getHeight());
}

void LevelMeter2::paint (juce::Graphics& g)
{
    const auto height = meterImageOn.getHeight();
    const auto width = meterImageOn.getWidth();

    // displayLevel is public; a value outside 0..128 must not shift the lit rows.
    const auto level = juce::jlimit (0, fullScaleLevel, displayLevel);
    const auto top = height - (level * height) / fullScaleLevel;

    if (meterImageOff.isValid())
        g.drawImageAt (meterImageOff, 0, 0);

    if (meterImageOn.isValid())
        g.drawImage (meterImageOn, 0, top, width, height - top, 0, top, width, height - top);
}

void LevelMeter2::timerCallback()
{
    if (levelSource == nullptr)
        return;

    const auto raw = static_cast<int> (*levelSource);
    const auto clamped = juce::jmin (raw, static_cast<int> (levelCeiling));

    // A negative reading has no logarithm: it lies below every level, so the bar falls.
    const auto target = clamped < 0 ? -1
                                    : static_cast<int> (std::log (static_cast<float> (clamped + 1)) * levelScale);

    auto next = target;

    if (displayLevel > target)
        next = displayLevel < 3 ? displayLevel - 1 : displayLevel - 2;

    displayLevel = juce::jmax (0, next);
    repaint();
}
