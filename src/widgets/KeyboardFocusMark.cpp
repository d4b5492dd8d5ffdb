/*
 * Remembers in one flag whether a key or the pointer was used last, and repaints the focused
 * control when that changes, so its ring appears or goes. Painting code asks isShownOn() before
 * calling draw().
 */
#include "widgets/KeyboardFocusMark.h"

namespace
{
    bool keyboardInUse = false;

    constexpr float edgeThickness = 1.0f;
    constexpr float ringThickness = 2.0f;
    constexpr float cornerRadius = 3.0f;

    void setKeyboardInUse (bool inUse)
    {
        // Repeated keys or clicks stop here and cost no repaint.
        if (keyboardInUse == inUse)
            return;

        keyboardInUse = inUse;

        // Only the focused control draws the mark.
        if (auto* focused = juce::Component::getCurrentlyFocusedComponent())
            focused->repaint();
    }
} // namespace

bool KeyboardFocusMark::isShownOn (const juce::Component& c)
{
    // With false, focus held by a child of c does not count.
    return keyboardInUse && c.hasKeyboardFocus (false);
}

bool KeyboardFocusMark::isKeyboardInUse() noexcept
{
    return keyboardInUse;
}

void KeyboardFocusMark::keyboardUsed()
{
    setKeyboardInUse (true);
}

void KeyboardFocusMark::pointerUsed()
{
    setKeyboardInUse (false);
}

void KeyboardFocusMark::draw (juce::Graphics& g, juce::Rectangle<float> area)
{
    // Strokes are centred on their path: inset 0.5, the edge covers 0 to 1 inside area; inset 2,
    // the ring covers 1 to 3.
    const auto edge = area.reduced (edgeThickness * 0.5f);
    const auto ring = area.reduced (edgeThickness + ringThickness * 0.5f);

    // An area 4 or less wide or high gets no mark.
    if (ring.isEmpty())
        return;

    g.setColour (juce::Colour (edgeColour));
    g.drawRoundedRectangle (edge, cornerRadius, edgeThickness);
    g.setColour (juce::Colour (ringColour));
    g.drawRoundedRectangle (ring, cornerRadius - edgeThickness, ringThickness);
}

bool KeyboardFocusMark::pressesButton (const juce::KeyPress& key)
{
    // Shift+Return, for instance, does not press.
    const auto plain = ! key.getModifiers().isAnyModifierKeyDown();
    return plain && (key.isKeyCode (juce::KeyPress::spaceKey) || key.isKeyCode (juce::KeyPress::returnKey));
}
