// The fader keys of a fader group: one step of the scale, a page, either end;
// Shift moves both faders as the link area does; keys with Ctrl or Alt are
// left to the window; the focus mark goes on the focused fader's knob.

#include "widgets/KeyboardFocusMark.h"
#include "widgets/SliderStereoGroup2.h"

#include "KeyboardTestSupport.h"
#include "WidgetTestSupport.h"

#include <gmock/gmock.h>

namespace
{
    using namespace KeyboardTest;
    using ::testing::ElementsAre;
    using widget_test::GuiTest;

    // Keeps one line per value notification, in order of arrival and across both faders, so a test
    // can check who was told first as well as what. A whole value prints without decimals, as in
    // "right -60".
    class Recorder : public juce::Slider::Listener
    {
    public:
        void sliderValueChanged (juce::Slider* s) override
        {
            heard.push_back (s->getName().toStdString() + " " + juce::String (s->getValue()).toStdString());
        }

        std::vector<std::string> heard;
    };

    // Puts two real faders and their group in a window, so that focus and key presses take the
    // same way as in use. The left fader starts at -12 and the right at -30.
    class GroupKeyboardTest : public GuiTest
    {
    protected:
        GroupKeyboardTest()
        {
            // Whether the keyboard is in use is not kept in this fixture, so a key pressed in an
            // earlier test could leave the mark showing. The constructor and the destructor both
            // reset it.
            KeyboardFocusMark::pointerUsed();
            widget_test::fillKnobSources (lookAndFeel);

            for (auto* fader : { &left, &right })
            {
                widget_test::setUpFader (*fader, lookAndFeel);
                fader->addListener (&recorder);
            }

            left.setName ("left");
            right.setName ("right");
            // With a width of 56 the right fader starts at 56 * 17 / 28 = 34 and each fader is 22
            // wide; the knob face is 33 high.
            group = std::make_unique<SliderStereoGroup2> ("group", &left, &right, 17.0f / 28.0f, 11.0f / 28.0f, 11.0f / 28.0f, 33.0f / 328.0f, &lookAndFeel);
            group->setBounds (10, 10, 56, 328);
            window.addAndMakeVisible (*group);

            // Unequal values tell a key that moves one fader from one that moves both, and setting
            // them silently leaves the recorder empty.
            left.setValue (-12.0, juce::dontSendNotification);
            right.setValue (-30.0, juce::dontSendNotification);
        }

        ~GroupKeyboardTest() override
        {
            KeyboardFocusMark::pointerUsed();
            // The group was given pointers to both faders, so it goes while they still exist.
            group.reset();
            left.setLookAndFeel (nullptr);
            right.setLookAndFeel (nullptr);
        }

        // Counts the pixels of a fresh snapshot that lie within 8 of the ring colour. Blended edge
        // pixels may fall outside that, so tests compare with zero or a lower bound, not an exact
        // count.
        int markPixels (juce::Slider& fader)
        {
            const auto shot = widget_test::snapshotOf (fader);
            int count = 0;

            for (int y = 0; y < shot.getHeight(); ++y)
                for (int x = 0; x < shot.getWidth(); ++x)
                    if (widget_test::isNear (shot.getPixelAt (x, y), juce::Colour (KeyboardFocusMark::ringColour), 8))
                        ++count;

            return count;
        }

        // Members are destroyed in reverse order, so the faders go before the look and feel they
        // draw with, and the window goes last.
        widget_test::TestWindow window { { 100, 100, 80, 350 } };
        OlvaSliderLookAndFeel2 lookAndFeel;
        juce::Slider left, right;
        Recorder recorder;
        std::unique_ptr<SliderStereoGroup2> group;
    };

    struct KeyCase
    {
        const char* name;
        juce::KeyPress key;
        double from, expected;
    };

    // Googletest finds this overload by the argument's type and prints the case's name in place of
    // the struct's bytes.
    void PrintTo (const KeyCase& c, std::ostream* os) { *os << c.name; }

    // An arrow moves by 0.5 and a page by 60 / 10 = 6. Results stay within -60 to 0: a page down
    // from -58.5 would reach -64.5 and stops at -60.
    const KeyCase keyCases[] = {
        { "up", key (juce::KeyPress::upKey), -12.0, -11.5 },
        { "right", key (juce::KeyPress::rightKey), -12.0, -11.5 },
        { "down", key (juce::KeyPress::downKey), -12.0, -12.5 },
        { "left", key (juce::KeyPress::leftKey), -12.0, -12.5 },
        // A tenth of the range while no page is set.
        { "pageUp", key (juce::KeyPress::pageUpKey), -12.0, -6.0 },
        { "pageDown", key (juce::KeyPress::pageDownKey), -12.0, -18.0 },
        { "home", key (juce::KeyPress::homeKey), -12.0, 0.0 },
        { "end", key (juce::KeyPress::endKey), -12.0, -60.0 },
        { "upAtTheTop", key (juce::KeyPress::upKey), 0.0, 0.0 },
        { "downAtTheBottom", key (juce::KeyPress::downKey), -60.0, -60.0 },
        { "pageDownPastTheBottom", key (juce::KeyPress::pageDownKey), -58.5, -60.0 },
    };

    // The base is already a fixture, so only the parameter interface is added; TestWithParam would
    // bring in a second Test base.
    class GroupFaderKeyboardTest : public GroupKeyboardTest,
                                   public ::testing::WithParamInterface<KeyCase>
    {
    };
    // Googletest builds test names from this, so the names in a table must be unique and made of
    // letters and digits.
    template <typename Case>
    std::string caseName (const ::testing::TestParamInfo<Case>& info)
    {
        return info.param.name;
    }
} // namespace

TEST_P (GroupFaderKeyboardTest, MovesTheFocusedFaderAloneAndTellsItsListenersAtOnce)
{
    const auto& c = GetParam();
    left.setValue (c.from, juce::dontSendNotification);
    ASSERT_TRUE (focusOn (left));

    // The key counts as taken even when the value is already at its end, as in upAtTheTop.
    EXPECT_TRUE (press (left, c.key));

    EXPECT_EQ (left.getValue(), c.expected);
    EXPECT_EQ (right.getValue(), -30.0);

    // A key past either end changes nothing and tells nobody.
    const auto heard = c.expected != c.from ? std::vector<std::string> { "left " + juce::String (c.expected).toStdString() }
                                            : std::vector<std::string> {};
    EXPECT_EQ (recorder.heard, heard);
}

INSTANTIATE_TEST_SUITE_P (Keys, GroupFaderKeyboardTest, ::testing::ValuesIn (keyCases), caseName<KeyCase>);

TEST_F (GroupKeyboardTest, ThePageStepIsTheOneSet)
{
    group->setPageStep (3.0);
    ASSERT_TRUE (focusOn (right));

    EXPECT_TRUE (press (right, key (juce::KeyPress::pageUpKey)));
    EXPECT_EQ (right.getValue(), -27.0);
    EXPECT_TRUE (press (right, key (juce::KeyPress::pageDownKey)));
    // Two pages down from -27 give -33.
    EXPECT_TRUE (press (right, key (juce::KeyPress::pageDownKey)));
    EXPECT_EQ (right.getValue(), -33.0);
}

TEST_F (GroupKeyboardTest, ShiftMovesBothFromTheLowerRightFirst)
{
    ASSERT_TRUE (focusOn (left));

    // The lower value, -30, is the start for both: one step up gives -29.5, so the focused left
    // fader drops from -12.
    EXPECT_TRUE (press (left, key (juce::KeyPress::upKey, shift)));

    EXPECT_EQ (left.getValue(), -29.5);
    EXPECT_EQ (right.getValue(), -29.5);
    EXPECT_THAT (recorder.heard, ElementsAre ("right -29.5", "left -29.5"));

    EXPECT_TRUE (press (left, key (juce::KeyPress::endKey, shift)));
    EXPECT_EQ (left.getValue(), -60.0);
    EXPECT_EQ (right.getValue(), -60.0);
}

TEST_F (GroupKeyboardTest, KeysWithCtrlOrAltAndOtherKeysAreLeftToTheWindow)
{
    ASSERT_TRUE (focusOn (left));

    for (const auto& k : { key (juce::KeyPress::upKey, ctrl), key (juce::KeyPress::downKey, alt), key ('F', alt), key ('q', ctrl), key (juce::KeyPress::tabKey), key (juce::KeyPress::tabKey, shift), key ('a'), key (juce::KeyPress::spaceKey, shift) })
    {
        // The window moves the focus on Tab; nothing here takes the others.
        EXPECT_EQ (press (left, k), k.isKeyCode (juce::KeyPress::tabKey)) << k.getTextDescription();

        EXPECT_EQ (left.getValue(), -12.0) << k.getTextDescription();
        EXPECT_EQ (right.getValue(), -30.0) << k.getTextDescription();
        // Tab has just moved the focus away, so it is put back before the next key is tried.
        ASSERT_TRUE (focusOn (left));
    }

    EXPECT_TRUE (recorder.heard.empty());
}

TEST_F (GroupKeyboardTest, TheMarkGoesOnTheFocusedFadersKnobWhileTheKeyboardIsInUse)
{
    ASSERT_TRUE (focusOn (right));
    // Focus alone draws no mark while the pointer was used last; the key press below brings it
    // out.
    EXPECT_EQ (markPixels (right), 0);

    press (right, key (juce::KeyPress::upKey));
    EXPECT_GT (markPixels (right), 40);
    EXPECT_EQ (markPixels (left), 0);

    // On the knob: around the knob's centre, not at the fader's far end.
    const auto knobY = (int) right.getPositionOfValue (right.getValue());
    const auto shot = widget_test::snapshotOf (right);
    const auto amberRow = [&shot] (int y)
    {
        for (int x = 0; x < shot.getWidth(); ++x)
            if (widget_test::isNear (shot.getPixelAt (x, y), juce::Colour (KeyboardFocusMark::ringColour), 8))
                return true;

        return false;
    };
    // The knob is 33 high, about 16 to either side of its centre, so rows 30 away are clear of it.
    EXPECT_TRUE (amberRow (knobY));
    EXPECT_FALSE (amberRow (knobY + 30));
    EXPECT_FALSE (amberRow (knobY - 30));

    KeyboardFocusMark::pointerUsed();
    EXPECT_EQ (markPixels (right), 0);
}

TEST_F (GroupKeyboardTest, TheGroupHoldsItsFadersForAssistiveTechnology)
{
    group->setTitle ("Input faders");
    left.setTitle ("Input left");
    right.setTitle ("Input right");

    // Each level of the tree is indented by two spaces, so the faders must come out as children of
    // the group.
    EXPECT_THAT (treeOf (window), ElementsAre ("unspecified \"\"", "  group \"Input faders\"", "    slider \"Input left\" = -12.0", "    slider \"Input right\" = -30.0"));
    EXPECT_TRUE (left.getWantsKeyboardFocus());
    EXPECT_TRUE (right.getWantsKeyboardFocus());
}
