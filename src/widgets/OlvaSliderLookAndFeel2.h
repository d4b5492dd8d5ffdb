#pragma once

// Draws each fader as a single knob picture and nothing else: the slots and
// scales are part of the panel's background. One instance serves all faders.

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>

class OlvaSliderLookAndFeel2 : public juce::LookAndFeel_V4
{
public:
    OlvaSliderLookAndFeel2() = default;
    ~OlvaSliderLookAndFeel2() override = default;

    void drawLinearSlider (juce::Graphics& g,
                           int x,
                           int y,
                           int width,
                           int height,
                           float sliderPos,
                           float minSliderPos,
                           float maxSliderPos,
                           juce::Slider::SliderStyle style,
                           juce::Slider& slider) override;

    void drawLinearSliderThumb (juce::Graphics& g,
                                int x,
                                int y,
                                int width,
                                int height,
                                float sliderPos,
                                float minSliderPos,
                                float maxSliderPos,
                                juce::Slider::SliderStyle style,
                                juce::Slider& slider) override;

    /** Half the current face's height, rounded up; the framework insets a
        fader's travel by it at both ends. */
    int getSliderThumbRadius (juce::Slider& slider) override;

    /** Rebuilds the three working faces at the given size from the sources,
        which also ends any highlight a fader group has set. */
    void resizeKnobImages (double width, double height);

    juce::Image knobImageHighlight;
    juce::Image knobImage;
    juce::Image knobImageNormal;

    // Row * 3 + size class; rows: 0 current, 1 normal, 2 highlight;
    // size classes: 0 small, 1 medium, 2 large.
    std::array<juce::Image, 9> knobSourceImages;

    bool markHighlightCentre = true;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OlvaSliderLookAndFeel2)
};
