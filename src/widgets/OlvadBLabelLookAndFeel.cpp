#include "widgets/OlvadBLabelLookAndFeel.h"

namespace
{
    constexpr int largestHeight = 20;

    // Stops the search for a label too narrow for the reference text at any
    // height, such as one of width 0, which would otherwise count down through
    // zero and negative heights for ever.
    constexpr int smallestHeight = 1;
} // namespace

juce::Font OlvadBLabelLookAndFeel::getLabelFont (juce::Label& label)
{
    const juce::MessageManagerLock lock (juce::Thread::getCurrentThread());

    if (! lock.lockWasGained())
        return labelFont;

    auto height = largestHeight;
    labelFont.setHeight (static_cast<float> (height));

    const auto available = static_cast<float> (label.getWidth());
    auto needed = labelFont.getStringWidthFloat (referenceText);

    while (needed > available && height > smallestHeight)
    {
        --height;
        labelFont.setHeight (static_cast<float> (height));
        needed = labelFont.getStringWidthFloat (referenceText);
    }

    return labelFont;
}
