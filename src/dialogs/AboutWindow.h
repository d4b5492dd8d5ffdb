#pragma once

// Content of the about box: the about picture with the version written over
// it, an invisible close button and an invisible link over the printed ones.

#include "widgets/KeyboardFocusMark.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class AboutWindow : public juce::Component,
                    private juce::Button::Listener
{
public:
    /** versionText is drawn as given, e.g. "VT-R4 v" followed by the version. */
    explicit AboutWindow (const juce::String& versionText);
    ~AboutWindow() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    /** The about picture's size, which the box takes. */
    static constexpr int pictureWidth = 514;
    static constexpr int pictureHeight = 212;

private:
    void buttonClicked (juce::Button* b) override;
    std::unique_ptr<juce::AccessibilityHandler> createAccessibilityHandler() override;

    juce::String versionText;
    juce::Point<int> versionTextPosition;
    std::unique_ptr<juce::ImageButton> closeButton;
    std::unique_ptr<juce::HyperlinkButton> webLink;
    KeyboardFocusMark::PointerWatcher pointerWatcher;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AboutWindow)
};
