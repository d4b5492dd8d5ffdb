#include "widgets/SliderStereoGroup2.h"

#include "widgets/KeyboardFocusMark.h"

#include <optional>

namespace
{
    /** Where a fader key takes a fader that stands at from: arrows one step of
        its scale, Page Up and Down a page, Home the top and End the bottom of
        its range. Nothing for any other key. */
    std::optional<double> keyTarget (const juce::Slider& fader, const juce::KeyPress& key, double from, double pageStep)
    {
        const auto step = fader.getInterval() > 0.0 ? fader.getInterval() : fader.getRange().getLength() / 100.0;
        const auto page = pageStep > 0.0 ? pageStep : fader.getRange().getLength() / 10.0;

        if (key.isKeyCode (juce::KeyPress::upKey) || key.isKeyCode (juce::KeyPress::rightKey))
            return from + step;

        if (key.isKeyCode (juce::KeyPress::downKey) || key.isKeyCode (juce::KeyPress::leftKey))
            return from - step;

        if (key.isKeyCode (juce::KeyPress::pageUpKey))
            return from + page;

        if (key.isKeyCode (juce::KeyPress::pageDownKey))
            return from - page;

        if (key.isKeyCode (juce::KeyPress::homeKey))
            return fader.getMaximum();

        if (key.isKeyCode (juce::KeyPress::endKey))
            return fader.getMinimum();

        return std::nullopt;
    }
} // namespace

SliderStereoGroup2::SliderStereoGroup2 (juce::String name,
                                        juce::Slider* left,
                                        juce::Slider* right,
                                        float rightSliderXToUse,
                                        float sliderWidthToUse,
                                        float knobWidthToUse,
                                        float knobHeightToUse,
                                        OlvaSliderLookAndFeel2* sharedLookAndFeel)
    : leftSlider (left),
      rightSlider (right),
      sliderLookAndFeel (sharedLookAndFeel),
      rightSliderX (rightSliderXToUse),
      sliderWidth (sliderWidthToUse),
      knobWidth (knobWidthToUse),
      knobHeight (knobHeightToUse)
{
    setName (name);

    // To assistive technology the group holds its two faders.
    setFocusContainerType (FocusContainerType::focusContainer);

    for (auto* slider : { leftSlider, rightSlider })
    {
        if (slider == nullptr)
            continue;

        slider->setVisible (true);
        addChildComponent (slider);

        // The group hears every mouse event a fader gets, so that hovering or
        // wheeling over a fader can switch back to the normal face.
        slider->addMouseListener (this, false);

        // And its keys, so that a key can move the pair.
        slider->setWantsKeyboardFocus (true);
        slider->addKeyListener (this);
    }
}

SliderStereoGroup2::~SliderStereoGroup2()
{
    // The faders outlive the group: they must not call back into it.
    for (auto* slider : { leftSlider, rightSlider })
    {
        if (slider == nullptr)
            continue;

        slider->removeMouseListener (this);
        slider->removeKeyListener (this);
        slider->setLookAndFeel (nullptr);
    }
}

//==============================================================================
bool SliderStereoGroup2::isInLinkArea (const juce::MouseEvent& e) const
{
    // Only events on the group's own surface can be in the link area. Events
    // heard from a fader carry fader coordinates, and a release after dragging
    // off the left fader's right edge would otherwise land in the link area's
    // x range and be handed to both faders.
    return e.eventComponent == this && linkArea.contains (e.x, e.y);
}

void SliderStereoGroup2::showFace (bool highlight)
{
    if (sliderLookAndFeel != nullptr)
        sliderLookAndFeel->knobImage = highlight ? sliderLookAndFeel->knobImageHighlight
                                                 : sliderLookAndFeel->knobImageNormal;

    for (auto* slider : { leftSlider, rightSlider })
        if (slider != nullptr)
            slider->lookAndFeelChanged();
}

//==============================================================================
void SliderStereoGroup2::mouseMove (const juce::MouseEvent& e)
{
    const auto inside = isInLinkArea (e);

    if (! isEnabled())
        return;

    showFace (inside);
}

void SliderStereoGroup2::mouseEnter (const juce::MouseEvent&) {}

void SliderStereoGroup2::mouseExit (const juce::MouseEvent&) {}

void SliderStereoGroup2::mouseDown (const juce::MouseEvent& e)
{
    // No enabled test: a disabled fader ignores the press itself.
    if (! isInLinkArea (e))
    {
        pressedInLinkArea = false;
        return;
    }

    pressedInLinkArea = true;

    if (rightSlider != nullptr)
        rightSlider->mouseDown (e);

    if (leftSlider != nullptr)
        leftSlider->mouseDown (e);
}

void SliderStereoGroup2::mouseDrag (const juce::MouseEvent& e)
{
    if (! isEnabled() || ! pressedInLinkArea)
        return;

    // Once a press began in the link area the drag drives both faders,
    // wherever the pointer goes.
    if (leftSlider != nullptr)
        leftSlider->mouseDrag (e);

    if (rightSlider != nullptr)
        rightSlider->mouseDrag (e);

    setSlidersLinked (true);
}

void SliderStereoGroup2::mouseUp (const juce::MouseEvent& e)
{
    pressedInLinkArea = false;

    if (! isInLinkArea (e))
        return;

    if (leftSlider != nullptr)
        leftSlider->mouseUp (e);

    if (rightSlider != nullptr)
        rightSlider->mouseUp (e);
}

void SliderStereoGroup2::mouseDoubleClick (const juce::MouseEvent&) {}

void SliderStereoGroup2::mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    if (forwardingWheel || ! isEnabled())
        return;

    if (isInLinkArea (e))
    {
        const juce::ScopedValueSetter<bool> forwarding (forwardingWheel, true);

        if (leftSlider != nullptr)
            leftSlider->mouseWheelMove (e, wheel);

        if (rightSlider != nullptr)
            rightSlider->mouseWheelMove (e, wheel);
    }

    setSlidersLinked (isInLinkArea (e));
}

//==============================================================================
void SliderStereoGroup2::paint (juce::Graphics&)
{
    // Transparent: the panel's fader slots show through the link area.
}

void SliderStereoGroup2::resized()
{
    const auto w = static_cast<float> (getWidth());
    const auto h = static_cast<float> (getHeight());

    if (sliderLookAndFeel != nullptr)
        sliderLookAndFeel->resizeKnobImages (static_cast<double> (static_cast<int> (knobWidth * w)),
                                             static_cast<double> (static_cast<int> (knobHeight * h)));

    const auto faderWidth = static_cast<int> (sliderWidth * w);
    const auto faderHeight = static_cast<int> (h);

    if (leftSlider != nullptr)
        leftSlider->setBounds (0, 0, faderWidth, faderHeight);

    if (rightSlider != nullptr)
        rightSlider->setBounds (static_cast<int> (rightSliderX * w), 0, faderWidth, faderHeight);

    if (leftSlider != nullptr && rightSlider != nullptr)
    {
        const auto leftBounds = leftSlider->getBounds();
        linkArea = { leftBounds.getRight(),
                     leftBounds.getY(),
                     rightSlider->getX() - leftBounds.getRight(),
                     leftBounds.getHeight() };
    }
}

//==============================================================================
void SliderStereoGroup2::setSlidersLinked (bool link)
{
    if (link && leftSlider != nullptr && rightSlider != nullptr)
    {
        const auto leftValue = leftSlider->getValue();
        const auto rightValue = rightSlider->getValue();
        const auto lower = leftValue < rightValue ? leftValue : rightValue;

        rightSlider->setValue (lower, juce::sendNotification);
        leftSlider->setValue (lower, juce::sendNotification);
    }

    if (! isEnabled())
        return;

    showFace (link);
}

bool SliderStereoGroup2::keyPressed (const juce::KeyPress& key, juce::Component* originatingComponent)
{
    KeyboardFocusMark::keyboardUsed();

    auto* fader = originatingComponent == leftSlider    ? leftSlider
                  : originatingComponent == rightSlider ? rightSlider
                                                        : nullptr;

    // Keys with Ctrl or Alt belong to the window: menus and shortcuts.
    const auto modifiers = key.getModifiers();

    if (fader == nullptr || ! isEnabled() || modifiers.isCtrlDown() || modifiers.isAltDown() || modifiers.isCommandDown())
        return false;

    if (modifiers.isShiftDown() && leftSlider != nullptr && rightSlider != nullptr)
    {
        // Both faders step from the lower of the two and end at the same
        // value, as a wheel step in the link area leaves them. Right first,
        // as the link area has it.
        const auto target = keyTarget (*fader, key, juce::jmin (leftSlider->getValue(), rightSlider->getValue()), pageStep);

        if (! target.has_value())
            return false;

        rightSlider->setValue (*target, juce::sendNotificationSync);
        leftSlider->setValue (*target, juce::sendNotificationSync);
        return true;
    }

    const auto target = keyTarget (*fader, key, fader->getValue(), pageStep);

    if (! target.has_value())
        return false;

    // A value past either end stops there; the key is taken all the same.
    fader->setValue (*target, juce::sendNotificationSync);
    return true;
}

std::unique_ptr<juce::AccessibilityHandler> SliderStereoGroup2::createAccessibilityHandler()
{
    return std::make_unique<juce::AccessibilityHandler> (*this, juce::AccessibilityRole::group);
}

void SliderStereoGroup2::sliderValueChanged (juce::Slider*) {}

void SliderStereoGroup2::sliderDragStarted (juce::Slider*) {}
