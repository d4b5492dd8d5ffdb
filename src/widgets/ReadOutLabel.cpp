/*
 * Gives a label an accessibility handler that reports the label's text as a read-only value. The
 * text is fetched from the label at each query, so no copy has to be kept in step.
 */
#include "widgets/ReadOutLabel.h"

namespace
{
    class ReadOutText : public juce::AccessibilityTextValueInterface
    {
    public:
        explicit ReadOutText (juce::Label& l) : label (l) {}

        bool isReadOnly() const override { return true; }
        juce::String getCurrentValueAsString() const override { return label.getText(); }
        void setValueAsString (const juce::String&) override {}

    private:
        juce::Label& label;
    };
} // namespace

std::unique_ptr<juce::AccessibilityHandler> ReadOutLabel::createAccessibilityHandler()
{
    // The role is label and the action list is empty: the value can be read but not operated.
    return std::make_unique<juce::AccessibilityHandler> (*this,
                                                         juce::AccessibilityRole::label,
                                                         juce::AccessibilityActions(),
                                                         juce::AccessibilityHandler::Interfaces { std::make_unique<ReadOutText> (*this) });
}
