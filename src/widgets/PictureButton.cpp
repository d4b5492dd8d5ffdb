/*
 * Makes a picture button usable from the keyboard and readable by assistive technology. Key
 * presses and accessibility actions both end in triggerClick(), so they take the same route.
 * heldKeyCode ties the key handlers together: keyPressed() sets it, and keyStateChanged() or
 * focusLost() clears it so that the next press can click again. The kind chosen at construction
 * decides the role, the actions and whether a state is reported at all.
 */
#include "widgets/PictureButton.h"

#include "widgets/KeyboardFocusMark.h"

namespace
{
    juce::AccessibilityRole roleOf (PictureButton::Kind kind)
    {
        switch (kind)
        {
            case PictureButton::Kind::toggle:
                return juce::AccessibilityRole::toggleButton;
            case PictureButton::Kind::choice:
                return juce::AccessibilityRole::radioButton;
            case PictureButton::Kind::push:
            default:
                return juce::AccessibilityRole::button;
        }
    }

    class StateText : public juce::AccessibilityTextValueInterface
    {
    public:
        explicit StateText (PictureButton& b) : button (b) {}

        bool isReadOnly() const override { return true; }
        juce::String getCurrentValueAsString() const override { return button.getStateText(); }
        void setValueAsString (const juce::String&) override {}

    private:
        PictureButton& button;
    };

    class PictureButtonAccessibility : public juce::AccessibilityHandler
    {
    public:
        // The base class is initialised before the button member, so the role, actions and
        // interfaces are worked out from the parameter b by functions that need no finished
        // object.
        explicit PictureButtonAccessibility (PictureButton& b)
            : AccessibilityHandler (b, roleOf (b.getKind()), actionsFor (b), interfacesFor (b)),
              button (b)
        {
        }

        juce::AccessibleState getCurrentState() const override
        {
            auto state = AccessibilityHandler::getCurrentState();

            // A push button has no lasting state, so it must not be announced as checkable.
            if (button.getKind() == PictureButton::Kind::push)
                return state;

            state = state.withCheckable();
            return button.getToggleState() ? state.withChecked() : state;
        }

        juce::String getHelp() const override { return button.getTooltip(); }

    private:
        static juce::AccessibilityActions actionsFor (PictureButton& b)
        {
            // A press from assistive technology is a click, with everything
            // a click does.
            auto actions = juce::AccessibilityActions().addAction (juce::AccessibilityActionType::press,
                                                                   [&b]
                                                                   { b.triggerClick(); });

            // A toggle offers this action besides press; both click, so the state changes by the
            // button's own click handling and is not set here.
            if (b.getKind() == PictureButton::Kind::toggle)
                actions.addAction (juce::AccessibilityActionType::toggle, [&b]
                                   { b.triggerClick(); });

            return actions;
        }

        static Interfaces interfacesFor (PictureButton& b)
        {
            // Without a value interface a push button has no state text to be read out.
            if (b.getKind() == PictureButton::Kind::push)
                return {};

            return { std::make_unique<StateText> (b) };
        }

        PictureButton& button;
    };
} // namespace

//==============================================================================
PictureButton::PictureButton (const juce::String& name, Kind k)
    : juce::ImageButton (name),
      kind (k)
{
    setWantsKeyboardFocus (true);
}

juce::String PictureButton::getStateText() const
{
    if (kind == Kind::push)
        return {};

    return getToggleState() ? "on" : "off";
}

bool PictureButton::keyPressed (const juce::KeyPress& key)
{
    // Called before the key is examined, so keys the button does not take also count as keyboard
    // use.
    KeyboardFocusMark::keyboardUsed();

    if (KeyboardFocusMark::pressesButton (key))
    {
        // The window system repeats a held key's press; only the first clicks.
        const auto repeat = key.getKeyCode() == heldKeyCode;
        // Recorded even while the button is disabled: a key held from then on does not click when
        // the button becomes enabled, because its repeats already match.
        heldKeyCode = key.getKeyCode();

        if (isEnabled() && ! repeat)
            triggerClick();

        // The key is consumed also when it did not click, so repeats and presses on a disabled
        // button do not travel on to the parent.
        return true;
    }

    // Not the framework's Return with any modifier: keys with Ctrl or Alt
    // belong to the window.
    return false;
}

bool PictureButton::keyStateChanged (bool aKeyWentDown)
{
    // The callback does not say which key changed, so the held one is looked up; letting go of
    // another key leaves it recorded.
    if (! aKeyWentDown && heldKeyCode != 0 && ! juce::KeyPress::isKeyCurrentlyDown (heldKeyCode))
        heldKeyCode = 0;

    return juce::ImageButton::keyStateChanged (aKeyWentDown);
}

void PictureButton::focusLost (FocusChangeType cause)
{
    // A key let go while another component has the keyboard is not seen here.
    heldKeyCode = 0;
    juce::ImageButton::focusLost (cause);
}

void PictureButton::paintButton (juce::Graphics& g, bool highlighted, bool down)
{
    // The picture goes first so that the focus mark lies on top of it.
    juce::ImageButton::paintButton (g, highlighted, down);

    if (KeyboardFocusMark::isShownOn (*this))
        KeyboardFocusMark::draw (g, getLocalBounds().toFloat());
}

std::unique_ptr<juce::AccessibilityHandler> PictureButton::createAccessibilityHandler()
{
    return std::make_unique<PictureButtonAccessibility> (*this);
}
