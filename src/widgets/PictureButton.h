#pragma once

// A button cut from a picture that the keyboard can use: Tab reaches it,
// Space and Return press it as a click does, it shows the focus mark while
// the keyboard is in use, and it tells assistive technology its name, its
// role and whether it is on. A held key presses it once: the keyboard's
// repeats would flip a mute button on and off many times a second.

#include <juce_gui_basics/juce_gui_basics.h>

class PictureButton : public juce::ImageButton
{
public:
    enum class Kind
    {
        push, // does something once: "Close"
        toggle, // on or off by itself: a mute button
        choice // one of a set of which one is on: a routing button
    };

    /** The accessible title is set with setTitle(). */
    PictureButton (const juce::String& name, Kind kind);

    Kind getKind() const noexcept { return kind; }

    /** What assistive technology hears as the state: "on" or "off". */
    juce::String getStateText() const;

    bool keyPressed (const juce::KeyPress& key) override;
    bool keyStateChanged (bool aKeyWentDown) override;
    void focusLost (FocusChangeType cause) override;
    void paintButton (juce::Graphics& g, bool highlighted, bool down) override;

private:
    std::unique_ptr<juce::AccessibilityHandler> createAccessibilityHandler() override;

    const Kind kind;
    int heldKeyCode = 0; // the key whose press clicked, until it is let go

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PictureButton)
};
