#pragma once

// Draws each fader as a single knob picture and nothing else: the slots and
// scales are part of the panel's background. One instance serves all faders.

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <functional>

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

    /** The picture of a source slot at twice its size, for faders painted at
        a display scale above 1; asked for only then, and the faces made from
        it are kept only while that scale lasts. Without it such faders are
        drawn from the slots above. */
    std::function<juce::Image (size_t slot)> loadHighResolutionSource;

private:
    // The three faces at the physical size of one display scale: what a
    // fader draws there instead of the face of the same row.
    struct PhysicalFaces
    {
        double scale = 1.0;
        juce::Rectangle<int> logicalSize;
        size_t sizeClass = 0;
        juce::Image current, normal, highlight;
    };

    const juce::Image& physicalFaceFor (const juce::Image& face, double scale);
    juce::Image makePhysicalFace (size_t slot, double scale) const;

    size_t currentSizeClass = 0;
    PhysicalFaces physicalFaces;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OlvaSliderLookAndFeel2)
};
