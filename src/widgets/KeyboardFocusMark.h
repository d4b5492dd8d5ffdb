#pragma once

// The focus mark: a ring in the panel's colours on the control that has the
// keyboard focus, shown only while the keyboard is in use. A key that reaches
// one of the controls shows it; a press of the pointer in one of the panel's
// windows hides it again, so a click never leaves a mark behind. One state
// serves every window: only one of them has the keyboard at a time.

#include <juce_gui_basics/juce_gui_basics.h>

class KeyboardFocusMark
{
public:
    /** Whether c shows the mark: it has the keyboard focus while the keyboard is in use. */
    static bool isShownOn (const juce::Component& c);

    static bool isKeyboardInUse() noexcept;

    /** A key reached a control: the focused control shows its mark. */
    static void keyboardUsed();

    /** The pointer was pressed: the mark goes until the next key. */
    static void pointerUsed();

    /** Draws the ring just inside area. */
    static void draw (juce::Graphics& g, juce::Rectangle<float> area);

    /** The keys that press a focused button, as a click does. */
    static bool pressesButton (const juce::KeyPress& key);

    /** Hides the mark at every press of the pointer on the component it
        listens to or on any of that component's children. */
    class PointerWatcher : public juce::MouseListener
    {
    public:
        void mouseDown (const juce::MouseEvent&) override { pointerUsed(); }
    };

    /** The ring's colours: the amber of the interface's status light, edged
        in the panel's slate so that it shows on the light plates and on the
        dark panel alike. */
    static constexpr juce::uint32 ringColour = 0xffe3b33a;
    static constexpr juce::uint32 edgeColour = 0xff0f1215;
};
