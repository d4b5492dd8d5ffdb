#pragma once

// A read-out of the panel: a label whose text is a value ("-12 dB"). To
// assistive technology it is a label with a title of its own (set with
// setTitle()) and its text as its value, not a label named after its text.

#include <juce_gui_basics/juce_gui_basics.h>

class ReadOutLabel : public juce::Label
{
public:
    ReadOutLabel() = default;

private:
    std::unique_ptr<juce::AccessibilityHandler> createAccessibilityHandler() override;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ReadOutLabel)
};
