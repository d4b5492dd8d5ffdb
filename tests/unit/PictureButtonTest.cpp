// The keyboard on a picture button: Space and Return press it as a click
// does, other keys do not; the focus mark shows only while the keyboard is in
// use; and what assistive technology is told of each kind of button.

#include "widgets/PictureButton.h"
#include "widgets/KeyboardFocusMark.h"

#include "KeyboardTestSupport.h"
#include "WidgetTestSupport.h"

#include <gmock/gmock.h>

namespace
{
    using namespace KeyboardTest;
    using widget_test::GuiTest;

    const juce::Colour faceColour { 0xff404850 };

    class PictureButtonKeyboardTest : public GuiTest
    {
    protected:
        // Toggle is the default kind, so tests on this fixture can read a press from the toggle
        // state as well as from the click count.
        explicit PictureButtonKeyboardTest (PictureButton::Kind kind = PictureButton::Kind::toggle)
            : button ("button", kind)
        {
            // Whether the keyboard is in use is held statically, outside any one button, so it
            // would carry over between tests. It is reset here and again in the destructor.
            KeyboardFocusMark::pointerUsed();

            const auto face = widget_test::solidImage (60, 40, faceColour);
            // One image serves the normal, hover and pressed faces, with no overlay colours, so
            // moving the pointer or pressing does not change the face. It is as large as the
            // button, so it is drawn unscaled.
            button.setImages (false, true, true, face, 1.0f, {}, face, 1.0f, {}, face, 1.0f, {}, 0.0f);
            button.setClickingTogglesState (kind == PictureButton::Kind::toggle);
            button.setTitle ("Input mute");
            button.setBounds (20, 20, 60, 40);
            button.onClick = [this]
            { ++clicks; };
            window.addAndMakeVisible (button);
        }

        ~PictureButtonKeyboardTest() override { KeyboardFocusMark::pointerUsed(); }

        /** Presses a key on the focused button; the click it makes comes
            as a message, as the framework's clicks do. */
        bool pressOnButton (const juce::KeyPress& k)
        {
            // The result says whether the button took the key, not whether a click followed;
            // clicks is up to date only after the pump.
            const auto taken = press (button, k);
            widget_test::pumpMessages (50);
            return taken;
        }

        // Counts pixels close to the ring colour in a fresh snapshot, so the result reflects the
        // focus and keyboard state at the moment of the call.
        int markPixels()
        {
            const auto shot = widget_test::snapshotOf (button);
            int count = 0;

            for (int y = 0; y < shot.getHeight(); ++y)
                for (int x = 0; x < shot.getWidth(); ++x)
                    if (widget_test::isNear (shot.getPixelAt (x, y), juce::Colour (KeyboardFocusMark::ringColour), 8))
                        ++count;

            return count;
        }

        // Declared before the button so that the button is destroyed first and leaves the window
        // while that still exists.
        widget_test::TestWindow window { { 100, 100, 100, 80 } };
        PictureButton button;
        int clicks = 0;
    };

    //==============================================================================
    struct KindCase
    {
        const char* name;
        PictureButton::Kind kind;
        bool on;
        juce::AccessibilityRole role;
        const char* value; // nullptr: no value at all
        bool checkable;
    };

    void PrintTo (const KindCase& c, std::ostream* os) { *os << c.name; }

    // Toggle and choice both have a checked state and an on or off value but differ in role. A
    // push button has neither value nor checked state.
    const KindCase kindCases[] = {
        { "push", PictureButton::Kind::push, false, juce::AccessibilityRole::button, nullptr, false },
        { "toggleOff", PictureButton::Kind::toggle, false, juce::AccessibilityRole::toggleButton, "off", true },
        { "toggleOn", PictureButton::Kind::toggle, true, juce::AccessibilityRole::toggleButton, "on", true },
        { "choiceOff", PictureButton::Kind::choice, false, juce::AccessibilityRole::radioButton, "off", true },
        { "choiceOn", PictureButton::Kind::choice, true, juce::AccessibilityRole::radioButton, "on", true },
    };

    class PictureButtonKindTest : public GuiTest,
                                  public ::testing::WithParamInterface<KindCase>
    {
    };

    struct KeyCase
    {
        const char* name;
        juce::KeyPress key;
        bool presses;
    };

    void PrintTo (const KeyCase& c, std::ostream* os) { *os << c.name; }

    // The same two keys appear with and without modifiers, so a check of the key code alone would
    // fail the shifted, ctrl and alt cases.
    const KeyCase keyCases[] = {
        { "space", key (juce::KeyPress::spaceKey), true },
        { "return", key (juce::KeyPress::returnKey), true },
        { "shiftSpace", key (juce::KeyPress::spaceKey, shift), false },
        { "ctrlReturn", key (juce::KeyPress::returnKey, ctrl), false },
        { "altSpace", key (juce::KeyPress::spaceKey, alt), false },
        { "letter", key ('m'), false },
        { "down", key (juce::KeyPress::downKey), false },
    };

    class PictureButtonPressKeyboardTest : public PictureButtonKeyboardTest,
                                           public ::testing::WithParamInterface<KeyCase>
    {
    };
    // Serves both suites, since each case type has a name member. The names end up in the test
    // names and must be unique within a suite.
    template <typename Case>
    std::string caseName (const ::testing::TestParamInfo<Case>& info)
    {
        return info.param.name;
    }
} // namespace

//==============================================================================
TEST_P (PictureButtonKindTest, TellsItsTitleRoleAndState)
{
    const auto& c = GetParam();
    widget_test::TestWindow window ({ 100, 100, 100, 80 });
    PictureButton button ("b", c.kind);
    button.setTitle ("Input mute");
    button.setBounds (10, 10, 40, 30);
    button.setToggleState (c.on, juce::dontSendNotification);
    window.addAndMakeVisible (button);

    // JUCE hands out an accessibility handler only for a component inside a native window, so the
    // button has to be added to the window before this call.
    auto* h = button.getAccessibilityHandler();
    ASSERT_NE (h, nullptr);
    EXPECT_EQ (h->getRole(), c.role);
    EXPECT_EQ (h->getTitle(), "Input mute");
    EXPECT_TRUE (button.getWantsKeyboardFocus());

    if (c.value == nullptr)
    {
        EXPECT_EQ (h->getValueInterface(), nullptr);
    }
    else
    {
        // A fatal check, because the next line dereferences the pointer.
        ASSERT_NE (h->getValueInterface(), nullptr);
        EXPECT_EQ (h->getValueInterface()->getCurrentValueAsString(), c.value);
    }

    EXPECT_EQ (h->getCurrentState().isCheckable(), c.checkable);
    EXPECT_EQ (h->getCurrentState().isChecked(), c.on);
    EXPECT_TRUE (h->getActions().contains (juce::AccessibilityActionType::press));
    // A choice button is checkable too, but it offers press alone; the toggle action is reserved
    // for the toggle kind.
    EXPECT_EQ (h->getActions().contains (juce::AccessibilityActionType::toggle), c.kind == PictureButton::Kind::toggle);
}

INSTANTIATE_TEST_SUITE_P (Kinds, PictureButtonKindTest, ::testing::ValuesIn (kindCases), caseName<KindCase>);

TEST_F (PictureButtonKeyboardTest, TheValueFollowsTheStateSetFromOutside)
{
    auto* h = button.getAccessibilityHandler();
    ASSERT_NE (h, nullptr);
    ASSERT_NE (h->getValueInterface(), nullptr);

    // The handler is fetched once and the state changed silently afterwards, so the value must be
    // looked up at the time of the question rather than stored or updated by a notification.
    button.setToggleState (true, juce::dontSendNotification);
    EXPECT_EQ (h->getValueInterface()->getCurrentValueAsString(), "on");
    button.setToggleState (false, juce::dontSendNotification);
    EXPECT_EQ (h->getValueInterface()->getCurrentValueAsString(), "off");
}

TEST_F (PictureButtonKeyboardTest, APressFromAssistiveTechnologyIsAClick)
{
    auto* h = button.getAccessibilityHandler();
    ASSERT_NE (h, nullptr);

    h->getActions().invoke (juce::AccessibilityActionType::press);
    widget_test::pumpMessages (50);
    EXPECT_EQ (clicks, 1);
    EXPECT_TRUE (button.getToggleState());

    // The toggle action goes through the same click path as press: the second click is counted and
    // turns the button off again.
    h->getActions().invoke (juce::AccessibilityActionType::toggle);
    widget_test::pumpMessages (50);
    EXPECT_EQ (clicks, 2);
    EXPECT_FALSE (button.getToggleState());
}

//==============================================================================
TEST_P (PictureButtonPressKeyboardTest, OnlySpaceAndReturnPressIt)
{
    const auto& c = GetParam();
    ASSERT_TRUE (focusOn (button));

    EXPECT_EQ (pressOnButton (c.key), c.presses);
    EXPECT_EQ (clicks, c.presses ? 1 : 0);
    // The button starts off and one click turns it on, so its state must equal whether the key was
    // expected to press it.
    EXPECT_EQ (button.getToggleState(), c.presses);
}

INSTANTIATE_TEST_SUITE_P (Keys, PictureButtonPressKeyboardTest, ::testing::ValuesIn (keyCases), caseName<KeyCase>);

TEST_F (PictureButtonKeyboardTest, TheMarkShowsWhileTheKeyboardIsInUseAndAClickTakesItAway)
{
    // The window on the screen with the keyboard, as a user finds it.
    ASSERT_TRUE (focusOn (button));
    // The focus is dropped so that the click below is what brings it back; otherwise the button
    // would still hold it from focusOn().
    button.giveAwayKeyboardFocus();

    // Focused by a click: no mark.
    window.press ({ 50.0f, 40.0f });
    window.release ({ 50.0f, 40.0f });
    widget_test::pumpMessages (50);
    ASSERT_TRUE (button.hasKeyboardFocus (false));
    EXPECT_EQ (markPixels(), 0);

    // Any key on it shows the mark, on its edge; the face inside is untouched.
    pressOnButton (key ('x'));
    // A line one pixel wide round a 60 x 40 button has 196 pixels, so more than 100 calls for a
    // good part of a ring and not a few chance matches.
    EXPECT_GT (markPixels(), 100);
    const auto shot = widget_test::snapshotOf (button);
    EXPECT_TRUE (widget_test::isNear (shot.getPixelAt (30, 20), faceColour));
    // Row 20 is halfway down the left side, away from the corners. Column 0 holds the outer edge
    // colour and column 2 the ring.
    EXPECT_TRUE (widget_test::isNear (shot.getPixelAt (2, 20), juce::Colour (KeyboardFocusMark::ringColour), 8));
    EXPECT_TRUE (widget_test::isNear (shot.getPixelAt (0, 20), juce::Colour (KeyboardFocusMark::edgeColour), 8));

    // A press of the pointer, anywhere, takes it away.
    KeyboardFocusMark::pointerUsed();
    EXPECT_EQ (markPixels(), 0);

    // A button without the focus never shows it.
    pressOnButton (key ('x'));
    button.giveAwayKeyboardFocus();
    // The keyboard still counts as in use here, so the absence of the mark below is due to the
    // lost focus alone.
    EXPECT_TRUE (KeyboardFocusMark::isKeyboardInUse());
    EXPECT_EQ (markPixels(), 0);
}
