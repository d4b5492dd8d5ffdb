// The panel from the keyboard: where Tab goes, the keys that open the menus
// and the shortcuts shown in them, and what assistive technology is told of
// each control.

#include "panel/MainComponent.h"

namespace
{
    // The faders' values as the read-outs show them.
    juce::String decibelText (double value)
    {
        return juce::String (value) + " dB";
    }
} // namespace

void MainComponent::setUpKeyboardAndAccessibility()
{
    // The main window leaves the keyboard to the panel, so the panel has it
    // before any control does: Tab, F10 and the shortcuts work at once. A
    // click on the picture leaves the focus where it is, and Tab goes round
    // the panel's controls.
    setWantsKeyboardFocus (true);
    setMouseClickGrabsKeyboardFocus (false);
    setFocusContainerType (FocusContainerType::keyboardFocusContainer);
    setTitle ("VT-R4 controls");

    // Tab's order, and the order in which assistive technology reads the
    // panel: the input side, then the output side. The meters take no
    // keyboard focus: Tab passes them by.
    int order = 0;

    for (auto* c : std::initializer_list<juce::Component*> { menuBar.get(),
                                                             sliderInGroup.get(),
                                                             inLeftLabel.get(),
                                                             inRightLabel.get(),
                                                             inLeftMeter.get(),
                                                             inRightMeter.get(),
                                                             muteInButton.get(),
                                                             sliderOutGroup.get(),
                                                             outLeftLabel.get(),
                                                             outRightLabel.get(),
                                                             outLeftMeter.get(),
                                                             outRightMeter.get(),
                                                             muteOutButton.get() })
        c->setExplicitFocusOrder (++order);

    struct Channel
    {
        juce::Slider* fader;
        juce::Label* readOut;
        const char* title;
    };

    for (const auto& channel : { Channel { inLeftSlider.get(), inLeftLabel.get(), "Input left" },
                                 Channel { inRightSlider.get(), inRightLabel.get(), "Input right" },
                                 Channel { outLeftSlider.get(), outLeftLabel.get(), "Output left" },
                                 Channel { outRightSlider.get(), outRightLabel.get(), "Output right" } })
    {
        channel.fader->setTitle (channel.title);
        channel.fader->textFromValueFunction = decibelText;
        channel.readOut->setTitle (juce::String (channel.title) + " read-out");
    }

    sliderInGroup->setTitle ("Input faders");
    sliderOutGroup->setTitle ("Output faders");
    muteInButton->setTitle ("Input mute");
    muteOutButton->setTitle ("Output mute");

    for (auto* group : { sliderInGroup.get(), sliderOutGroup.get() })
        group->setPageStep (6.0);

    // The meters say their level when asked; they are not in Tab's way, and
    // tell nothing on their own, so a screen reader is not flooded.
    inLeftMeter->setTitle ("Input left level");
    inRightMeter->setTitle ("Input right level");
    outLeftMeter->setTitle ("Output left level");
    outRightMeter->setTitle ("Output right level");

    addMouseListener (&pointerWatcher, true);
}

std::unique_ptr<juce::AccessibilityHandler> MainComponent::createAccessibilityHandler()
{
    return std::make_unique<juce::AccessibilityHandler> (*this, juce::AccessibilityRole::group);
}

//==============================================================================
bool MainComponent::keyPressed (const juce::KeyPress& key)
{
    KeyboardFocusMark::keyboardUsed();

    const auto modifiers = key.getModifiers();

    // Tab from a control is the framework's; from the panel itself it goes
    // to the first control (Shift+Tab the last).
    if (key.isKeyCode (juce::KeyPress::tabKey) && hasKeyboardFocus (false))
    {
        const auto controls = juce::KeyboardFocusTraverser().getAllComponents (this);

        if (! controls.empty())
            (modifiers.isShiftDown() ? controls.back() : controls.front())->grabKeyboardFocus();

        return true;
    }

    if (key == juce::KeyPress (juce::KeyPress::F10Key))
    {
        menuBar->showMenu (0);
        return true;
    }

    if (modifiers.isAltDown() && ! modifiers.isCtrlDown() && ! modifiers.isCommandDown())
    {
        const auto names = getMenuBarNames();
        const auto letter = juce::CharacterFunctions::toUpperCase ((juce::juce_wchar) key.getKeyCode());

        for (int i = 0; i < names.size(); ++i)
        {
            if (PopupMenuLookandFeel::getAccessLetter (names[i]) == letter)
            {
                menuBar->showMenu (i);
                return true;
            }
        }
    }

    if (key == juce::KeyPress ('q', juce::ModifierKeys::ctrlModifier, 0))
    {
        menuItemSelected (closeItem, 0);
        return true;
    }

    return false;
}
