#pragma once

// Holds the left and right fader of one direction side by side; the strip
// between them is the link area, where press, drag and wheel move both faders
// together and leave them at the same value. From the keyboard, a focused
// fader moves alone, and with Shift the pair moves as the link area moves it.

#include "widgets/OlvaSliderLookAndFeel2.h"

#include <juce_gui_basics/juce_gui_basics.h>

class SliderStereoGroup2 : public juce::Component,
                           private juce::Slider::Listener,
                           private juce::KeyListener
{
public:
    /** The faders are not owned and must outlive the group; they become its
        children. The ratios are shares of the group's width (right fader x,
        fader width, knob width) and height (knob height). */
    SliderStereoGroup2 (juce::String name,
                        juce::Slider* left,
                        juce::Slider* right,
                        float rightSliderX,
                        float sliderWidth,
                        float knobWidth,
                        float knobHeight,
                        OlvaSliderLookAndFeel2* sharedLookAndFeel);

    /** Stops listening to both faders and resets their look-and-feel; deletes neither. */
    ~SliderStereoGroup2() override;

    void mouseMove (const juce::MouseEvent& e) override;
    void mouseEnter (const juce::MouseEvent& e) override;
    void mouseExit (const juce::MouseEvent& e) override;
    void mouseDown (const juce::MouseEvent& e) override;
    void mouseDrag (const juce::MouseEvent& e) override;
    void mouseUp (const juce::MouseEvent& e) override;
    void mouseDoubleClick (const juce::MouseEvent& e) override;
    void mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel) override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    using juce::Component::keyPressed;

    /** With link true, sets both faders to the lower of their values (right
        first, notifying their listeners) and shows the highlight face;
        with false, shows the normal face. Faces change only while enabled. */
    void setSlidersLinked (bool link);

    /** How far Page Up and Page Down move a fader; a tenth of its range
        unless set. */
    void setPageStep (double step) noexcept { pageStep = step; }

private:
    bool keyPressed (const juce::KeyPress& key, juce::Component* originatingComponent) override;
    std::unique_ptr<juce::AccessibilityHandler> createAccessibilityHandler() override;

    void sliderValueChanged (juce::Slider* slider) override;
    void sliderDragStarted (juce::Slider* slider) override;

    bool isInLinkArea (const juce::MouseEvent& e) const;
    void showFace (bool highlight);

    juce::Slider* leftSlider = nullptr;
    juce::Slider* rightSlider = nullptr;
    bool pressedInLinkArea = false;
    juce::Rectangle<int> linkArea;
    OlvaSliderLookAndFeel2* sliderLookAndFeel = nullptr;
    float rightSliderX = 0.0f;
    float sliderWidth = 0.0f;
    float knobWidth = 0.0f;
    float knobHeight = 0.0f;

    // A fader that does not take a wheel step hands it to its parent, which is
    // this group: without this guard that would bounce back and forth forever.
    bool forwardingWheel = false;

    double pageStep = 0.0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SliderStereoGroup2)
};
