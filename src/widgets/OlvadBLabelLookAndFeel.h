#pragma once

// Sizes the text of the dB read-outs from the label's width alone, so every
// read-out of one width uses one font height whatever value it shows.

#include <juce_gui_basics/juce_gui_basics.h>

class OlvadBLabelLookAndFeel : public juce::LookAndFeel_V4
{
public:
    OlvadBLabelLookAndFeel() = default;
    ~OlvadBLabelLookAndFeel() override = default;

    /** The largest whole height from 20 down at which the reference text fits
        the label's width. A label too narrow for it at any height gets the
        lower bound, height 1. Safe to call from any thread: it works under the
        message-manager lock, and gives the working font unchanged if the
        calling thread is asked to stop while waiting for that lock. */
    juce::Font getLabelFont (juce::Label& label) override;

private:
    // The default font at another height, not a font made from a height:
    // the framework caches typefaces by the spelling of the style, and this
    // keeps the read-outs on the typeface object the rest of the panel's
    // text uses, loading each glyph (and mapping the font file) once.
    juce::Font labelFont = juce::Font().withHeight (8.0f);
    juce::String referenceText { "-63.5 dB" };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OlvadBLabelLookAndFeel)
};
