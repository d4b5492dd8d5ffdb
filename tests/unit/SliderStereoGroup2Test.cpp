/*
 * Drives a group of two faders with mouse events and checks the layout, the forwarding of events,
 * the linked values and the knob face the faders share. Both faders write to one log before they
 * handle a call, so a test can check the order across the two as well as what each one got. The
 * first tests call the group's mouse methods directly, through fixture helpers that keep the press
 * position and a rising event time. The last ones send the pointer through a window, which covers
 * the routing to faders and group as well. A test starts with left at -10, right at -20 and an
 * empty log.
 */
#include "widgets/SliderStereoGroup2.h"

#include "WidgetTestSupport.h"

#include <gmock/gmock.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace
{
    using ::testing::ElementsAre;
    using ::testing::IsEmpty;
    using widget_test::GuiTest;
    using Log = std::vector<std::string>;

    // Fractions of the group's width, except the knob height, which is a fraction of its height.
    // At 56 wide the faders cover 0 to 22 and 34 to 56, which leaves a link area of 12 pixels
    // between them.
    constexpr float rightSliderXRatio = 17.0f / 28.0f;
    constexpr float sliderWidthRatio = 11.0f / 28.0f;
    constexpr float knobWidthRatio = 11.0f / 28.0f;
    constexpr float knobHeightRatio = 33.0f / 328.0f;

    /** A fader that writes every mouse call it gets, and every face change, to a
    shared log before handling it as usual. */
    class RecordingFader : public juce::Slider
    {
    public:
        // Only a reference to the log is kept, so the log must outlive the fader.
        RecordingFader (const char* faderName, Log& logToUse)
            : log (logToUse)
        {
            setName (faderName);
        }

        // The base call stays in, so the fader really moves and a test can check values and log
        // together.
        void mouseDown (const juce::MouseEvent& e) override
        {
            record ("down", e);
            juce::Slider::mouseDown (e);
        }

        void mouseDrag (const juce::MouseEvent& e) override
        {
            record ("drag", e);
            juce::Slider::mouseDrag (e);
        }

        void mouseUp (const juce::MouseEvent& e) override
        {
            record ("up", e);
            juce::Slider::mouseUp (e);
        }

        void mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel) override
        {
            record ("wheel", e);
            juce::Slider::mouseWheelMove (e, wheel);
        }

        // Switching the knob face reaches the faders through this call, so a "face" entry means
        // the group has applied a face, even if it is the one already shown. Calls made while the
        // Slider base is being constructed go to Slider's own version, so the log is not touched
        // before it is bound.
        void lookAndFeelChanged() override
        {
            log.push_back (getName().toStdString() + " face");
            juce::Slider::lookAndFeelChanged();
        }

    private:
        // Writes entries such as "left down 28,200". The coordinates are those of the event as
        // received, so they show whether the group translated it for the fader.
        void record (const char* what, const juce::MouseEvent& e)
        {
            log.push_back (getName().toStdString() + " " + what + " " + std::to_string (e.x) + "," + std::to_string (e.y));
        }

        Log& log;
    };

    /** Value notifications in the order the faders' listeners hear them. */
    class ValueRecorder : public juce::Slider::Listener
    {
    public:
        // The value is written as juce::String prints it, so -20.0 is heard as "left -20".
        void sliderValueChanged (juce::Slider* slider) override
        {
            heard.push_back (slider->getName().toStdString() + " " + juce::String (slider->getValue()).toStdString());
        }

        Log heard;
    };

    // Owns the faders, their look and feel and the group, and plays the framework's part by
    // building the events itself. Times and press positions are kept here so that a press, its
    // drags and its release fit together.
    class SliderStereoGroup2Test : public GuiTest
    {
    protected:
        SliderStereoGroup2Test()
        {
            // The knob pictures must be there before the group is laid out, because the layout
            // sizes the knob face from them.
            widget_test::fillKnobSources (lookAndFeel);
            widget_test::setUpFader (left, lookAndFeel);
            widget_test::setUpFader (right, lookAndFeel);

            group = std::make_unique<SliderStereoGroup2> ("sliderInGroup", &left, &right, rightSliderXRatio, sliderWidthRatio, knobWidthRatio, knobHeightRatio, &lookAndFeel);
            group->setBounds (0, 0, 56, 328);

            // Ten apart, so that equalising shows in the left fader and the lower value is known
            // to be the right one's.
            left.setValue (-10.0, juce::dontSendNotification);
            right.setValue (-20.0, juce::dontSendNotification);
            // Drops what the setup wrote, so the tests see only their own entries.
            log.clear();
        }

        ~SliderStereoGroup2Test() override
        {
            // The group must go first, while the faders it was given still exist; the faders then
            // let go of the look and feel before it is destroyed.
            group.reset();
            left.setLookAndFeel (nullptr);
            right.setLookAndFeel (nullptr);
        }

        // A slider measures a drag from the press position in the event, so that position is
        // carried along here instead of the current one.
        juce::MouseEvent onGroup (float x, float y)
        {
            return widget_test::mouseEventOn (*group, { x, y }, pressPosition, juce::ModifierKeys::leftButtonModifier, ++eventTime);
        }

        // Coordinates are relative to the fader, and the event names the fader as its component.
        // That is how the group can tell such an event from one of its own.
        juce::MouseEvent onFader (juce::Slider& fader, float x, float y, juce::ModifierKeys mods = {})
        {
            return widget_test::mouseEventOn (fader, { x, y }, pressPosition, mods, ++eventTime);
        }

        void press (float x, float y)
        {
            // Set before the event is built, because onGroup reads it.
            pressPosition = { x, y };
            group->mouseDown (onGroup (x, y));
        }

        void drag (float x, float y) { group->mouseDrag (onGroup (x, y)); }
        void release (float x, float y) { group->mouseUp (onGroup (x, y)); }
        // No button is down and the press position is the pointer's own, so this leaves the stored
        // press position of a running gesture alone.
        void hover (float x, float y) { group->mouseMove (widget_test::mouseEventOn (*group, { x, y }, { x, y }, {}, ++eventTime)); }

        void wheel (float x, float y, float deltaY)
        {
            group->mouseWheelMove (widget_test::mouseEventOn (*group, { x, y }, { x, y }, {}, ++eventTime), widget_test::wheelStep (deltaY));
        }

        // Compares which pixel data the image refers to, not the pixels. Copies of a juce::Image
        // share their data, so this holds when the highlight image itself was assigned, but not
        // for a separate picture that looks the same.
        bool showsHighlightFace() const
        {
            return lookAndFeel.knobImage.getPixelData() == lookAndFeel.knobImageHighlight.getPixelData();
        }

        bool showsNormalFace() const
        {
            return lookAndFeel.knobImage.getPixelData() == lookAndFeel.knobImageNormal.getPixelData();
        }

        // Declared before the faders, which refer to it, so it is built earlier and destroyed
        // later than they are. The look and feel stands before them for the same reason.
        Log log;
        OlvaSliderLookAndFeel2 lookAndFeel;
        RecordingFader left { "left", log };
        RecordingFader right { "right", log };
        std::unique_ptr<SliderStereoGroup2> group;

        juce::Point<float> pressPosition;
        // Raised before each event, so that no two events of a test carry the same time.
        juce::int64 eventTime = 1000;
    };

    //==============================================================================
    TEST_F (SliderStereoGroup2Test, HoldsBothFadersAsVisibleChildrenAndKeepsItsName)
    {
        EXPECT_EQ (group->getName(), "sliderInGroup");
        EXPECT_EQ (left.getParentComponent(), group.get());
        EXPECT_EQ (right.getParentComponent(), group.get());
        EXPECT_TRUE (left.isVisible());
        EXPECT_TRUE (right.isVisible());
    }

    // Sizes are cut down to whole pixels, not rounded: at 39 x 223 the right fader starts at 39 *
    // 17 / 28 = 23.7, so 23, and at 28 x 159 the face is 159 * 33 / 328 = 15.99 high, so 15.
    TEST_F (SliderStereoGroup2Test, LaysOutFadersLinkAreaAndKnobFacesFromTheRatios)
    {
        struct Case
        {
            int width, height;
            juce::Rectangle<int> leftBounds, rightBounds;
            int faceWidth, faceHeight;
        };

        const Case cases[] = {
            { 56, 328, { 0, 0, 22, 328 }, { 34, 0, 22, 328 }, 22, 33 },
            { 56, 319, { 0, 0, 22, 319 }, { 34, 0, 22, 319 }, 22, 32 }, // the panel at its native size
            { 39, 223, { 0, 0, 15, 223 }, { 23, 0, 15, 223 }, 15, 22 }, // the default window
            { 28, 159, { 0, 0, 11, 159 }, { 17, 0, 11, 159 }, 11, 15 }, // the smallest window
        };

        for (const auto& c : cases)
        {
            // The same group is resized for each case, so this also checks that a new size
            // replaces the old layout and face.
            group->setBounds (0, 0, c.width, c.height);
            const auto size = std::to_string (c.width) + " x " + std::to_string (c.height);

            EXPECT_EQ (left.getBounds(), c.leftBounds) << size;
            EXPECT_EQ (right.getBounds(), c.rightBounds) << size;
            EXPECT_EQ (lookAndFeel.knobImage.getBounds(), juce::Rectangle<int> (c.faceWidth, c.faceHeight)) << size;

            // The link area runs from the left fader's right edge to the right fader's x, full height.
            const auto linkStart = (float) c.leftBounds.getRight();
            const auto linkEnd = (float) c.rightBounds.getX();
            const auto bottom = (float) c.height;

            struct Probe
            {
                float x, y;
                bool inside;
            };

            // The area includes its left and top edges and excludes its right and bottom ones. At
            // 56 wide, x = 22 and x = 33 are inside, while 21 and 34 are not.
            const Probe probes[] = { { linkStart - 1.0f, 10.0f, false }, { linkStart, 10.0f, true }, { linkEnd - 1.0f, 10.0f, true }, { linkEnd, 10.0f, false }, { linkStart, 0.0f, true }, { linkStart, bottom - 1.0f, true }, { linkStart, bottom, false }, { linkStart, -1.0f, false } };

            for (const auto& p : probes)
            {
                // The knob face serves as the sign of a hit: it must turn to highlight inside the
                // area and back again outside it.
                hover (p.x, p.y);
                EXPECT_EQ (showsHighlightFace(), p.inside) << size << " at " << p.x << "," << p.y;
            }
        }
    }

    TEST_F (SliderStereoGroup2Test, ConstructsSafelyWithoutFadersOrLookAndFeel)
    {
        SliderStereoGroup2 empty ("empty", nullptr, nullptr, rightSliderXRatio, sliderWidthRatio, knobWidthRatio, knobHeightRatio, nullptr);
        empty.setBounds (0, 0, 56, 328);

        // x = 28 would lie in the link area of a group this size, so the move takes the path that
        // would otherwise touch the faders and the face.
        empty.mouseMove (widget_test::mouseEventOn (empty, { 28.0f, 10.0f }, { 28.0f, 10.0f }, {}, 1));
        empty.setSlidersLinked (true);

        EXPECT_EQ (empty.getNumChildComponents(), 0);
    }

    //==============================================================================
    TEST_F (SliderStereoGroup2Test, PressInTheLinkAreaHandsTheSamePressToRightThenLeft)
    {
        // The faders get the group's coordinates as they are: x stays 28 for both, although the
        // right fader starts at 34.
        press (28.0f, 200.0f);

        EXPECT_THAT (log, ElementsAre ("right down 28,200", "left down 28,200"));
        EXPECT_EQ (left.getValue(), -10.0) << "faders drag relative to the press: a press moves nothing";
        EXPECT_EQ (right.getValue(), -20.0);
    }

    // The steps belong to one gesture and each is measured from the press, not from the step
    // before. The first leaves both at -14, yet the second puts left at -10 + 12, clamped to 0,
    // and right at -20 + 12 = -8.
    TEST_F (SliderStereoGroup2Test, LinkedDragMovesBothAndLeavesThemAtTheLowerValue)
    {
        press (28.0f, 200.0f);

        struct Step
        {
            float x, y;
            double value;
        };

        // 250 pixels drag the full 60 dB: 0.24 dB a pixel, each fader from its own start.
        const Step steps[] = {
            { 28.0f, 175.0f, -14.0 }, // left -4, right -14
            { 28.0f, 150.0f, -8.0 }, // left clamps at 0, right -8
            { 28.0f, 250.0f, -32.0 }, // left -22, right -32
            { 200.0f, 150.0f, -8.0 }, // outside the link area and the group: still both
            { 28.0f, -600.0f, 0.0 }, // far above: both at the top
        };

        for (const auto& s : steps)
        {
            log.clear();
            drag (s.x, s.y);

            const auto where = std::to_string ((int) s.x) + "," + std::to_string ((int) s.y);
            EXPECT_EQ (left.getValue(), s.value) << where;
            EXPECT_EQ (right.getValue(), s.value) << where;
            // A drag goes to left before right, the reverse of the press. The face is applied
            // after both have moved.
            EXPECT_THAT (log, ElementsAre ("left drag " + where, "right drag " + where, "left face", "right face")) << where;
            EXPECT_TRUE (showsHighlightFace()) << where;
        }
    }

    // The three releases are at x = 28, in the link area, and at 5 and 40, over the left and the
    // right fader.
    TEST_F (SliderStereoGroup2Test, ReleaseIsForwardedOnlyInsideTheLinkArea)
    {
        struct Case
        {
            float x;
            Log expected;
        };

        const Case cases[] = { { 28.0f, { "left up 28,200", "right up 28,200" } }, { 5.0f, {} }, { 40.0f, {} } };

        for (const auto& c : cases)
        {
            press (28.0f, 200.0f);
            log.clear();

            release (c.x, 200.0f);
            EXPECT_EQ (log, c.expected) << "release at " << c.x;

            // The gesture is over either way: a further drag moves nothing.
            log.clear();
            // If the link outlived a release outside the area, this drag would still be handed to
            // both faders.
            drag (28.0f, 100.0f);
            EXPECT_THAT (log, IsEmpty()) << "release at " << c.x;
        }
    }

    // The left fader moves by 25 pixels * 0.24 = 6 dB, from -10 to -4. The group hears the same
    // events, but they name the fader as their component and so start no linked gesture.
    TEST_F (SliderStereoGroup2Test, PressOnAFaderLeavesTheOtherAlone)
    {
        // As the framework delivers it: to the fader, then to the group listening to it.
        pressPosition = { 11.0f, 200.0f };
        const auto pressEvent = onFader (left, 11.0f, 200.0f, juce::ModifierKeys::leftButtonModifier);
        left.mouseDown (pressEvent);
        group->mouseDown (pressEvent);

        const auto dragEvent = onFader (left, 11.0f, 175.0f, juce::ModifierKeys::leftButtonModifier);
        left.mouseDrag (dragEvent);
        group->mouseDrag (dragEvent);

        EXPECT_EQ (left.getValue(), -4.0);
        EXPECT_EQ (right.getValue(), -20.0);
    }

    TEST_F (SliderStereoGroup2Test, EventsHeardFromAFaderNeverCountAsInside)
    {
        // A pointer dragged off the left fader's right edge has fader coordinates
        // that fall in the link area's x range; it is still not on the link area.
        hover (28.0f, 100.0f);
        ASSERT_TRUE (showsHighlightFace());

        log.clear();
        // In the group's own coordinates the link area runs from 22 to 34, so x = 25 would be a
        // hit if the group did not look at which component the event came from.
        const auto offEdge = juce::Point<float> (25.0f, 100.0f);

        group->mouseMove (onFader (left, offEdge.x, offEdge.y));
        EXPECT_TRUE (showsNormalFace());

        group->mouseDown (onFader (left, offEdge.x, offEdge.y, juce::ModifierKeys::leftButtonModifier));
        group->mouseDrag (onFader (left, offEdge.x, 50.0f, juce::ModifierKeys::leftButtonModifier));
        group->mouseUp (onFader (left, offEdge.x, 50.0f));
        group->mouseWheelMove (onFader (left, offEdge.x, offEdge.y), widget_test::wheelStep (0.1f));

        // The normal face is applied twice, and there is no mouse entry: none of these events was
        // handed on to a fader.
        EXPECT_THAT (log, ElementsAre ("left face", "right face", "left face", "right face"));
        EXPECT_EQ (left.getValue(), -10.0);
        EXPECT_EQ (right.getValue(), -20.0);
    }

    //==============================================================================
    TEST_F (SliderStereoGroup2Test, WheelOverTheLinkAreaStepsBothThenEqualises)
    {
        // Left goes from -10 to -9 and right from -20 to -19 after snapping to the 0.5 step;
        // taking the lower then pulls left down to -19.
        wheel (28.0f, 100.0f, 0.1f);

        // Each steps by 0.9 dB on its own (-9.1 and -19.1, snapped), then the lower wins.
        EXPECT_THAT (log, ElementsAre ("left wheel 28,100", "right wheel 28,100", "left face", "right face"));
        EXPECT_EQ (left.getValue(), -19.0);
        EXPECT_EQ (right.getValue(), -19.0);
        EXPECT_TRUE (showsHighlightFace());
    }

    TEST_F (SliderStereoGroup2Test, WheelOverAFaderStepsItAloneAndShowsTheNormalFace)
    {
        // Starts from the highlight face, so that the normal face at the end is a real change.
        hover (28.0f, 100.0f);

        // As the framework delivers it: the fader takes its own step, the group hears it.
        const auto event = onFader (right, 11.0f, 100.0f);
        right.mouseWheelMove (event, widget_test::wheelStep (0.1f));
        group->mouseWheelMove (event, widget_test::wheelStep (0.1f));

        EXPECT_EQ (left.getValue(), -10.0);
        EXPECT_EQ (right.getValue(), -19.0);
        EXPECT_TRUE (showsNormalFace());
    }

    // A declined step comes back to the group while it is still handing that step out. If it were
    // handed out again, the calls would nest without end.
    TEST_F (SliderStereoGroup2Test, AWheelStepAFaderDeclinesDoesNotBounceBackForEver)
    {
        // A fader that does not take the step hands it to its parent: this group.
        right.setScrollWheelEnabled (false);

        wheel (28.0f, 100.0f, 0.1f);

        // Left steps up to -9 and right stays at -20, so equalising takes left down to -20.
        EXPECT_EQ (left.getValue(), -20.0);
        EXPECT_EQ (right.getValue(), -20.0);
    }

    //==============================================================================
    TEST_F (SliderStereoGroup2Test, HoverSwitchesTheSharedFaceOnBothFaders)
    {
        hover (28.0f, 100.0f);
        EXPECT_TRUE (showsHighlightFace());
        EXPECT_THAT (log, ElementsAre ("left face", "right face"));

        // Only moves decide the face. These two events come from a fader, and the highlight must
        // survive them.
        group->mouseExit (onFader (right, 11.0f, 100.0f));
        group->mouseEnter (onFader (right, 11.0f, 100.0f));
        EXPECT_TRUE (showsHighlightFace()) << "entering and leaving change nothing";

        group->mouseMove (onFader (right, 11.0f, 100.0f));
        EXPECT_TRUE (showsNormalFace());

        hover (28.0f, 100.0f);
        // The height has to differ from the 328 before, since JUCE reports a resize only when the
        // size changes.
        group->setBounds (0, 0, 56, 320);
        EXPECT_FALSE (showsHighlightFace()) << "a new layout ends the highlight";
    }

    // The group counts as disabled through its own flag or through a disabled parent, and both
    // ways must behave alike.
    TEST_F (SliderStereoGroup2Test, DisabledGroupIgnoresHoverDragAndWheelButForwardsPressAndRelease)
    {
        juce::Component parent;
        parent.addAndMakeVisible (*group);

        const std::function<void()> disablers[] = { [this]
                                                    { group->setEnabled (false); },
                                                    [&parent]
                                                    { parent.setEnabled (false); } };

        for (const auto& disable : disablers)
        {
            // Enabling comes before unlinking, because a disabled group leaves the face as it is.
            // Unlinking then brings back the normal face, so each round starts alike.
            group->setEnabled (true);
            parent.setEnabled (true);
            group->setSlidersLinked (false);
            disable();
            log.clear();

            hover (28.0f, 100.0f);
            EXPECT_TRUE (showsNormalFace());

            press (28.0f, 200.0f);
            drag (28.0f, 100.0f);
            wheel (28.0f, 100.0f, 0.1f);
            release (28.0f, 100.0f);

            // The drag and the wheel step leave no entry. The press and its release still come
            // through in pairs, so a fader that got a press also gets its release.
            EXPECT_THAT (log, ElementsAre ("right down 28,200", "left down 28,200", "left up 28,100", "right up 28,100"));
            EXPECT_EQ (left.getValue(), -10.0);
            EXPECT_EQ (right.getValue(), -20.0);
            EXPECT_TRUE (showsNormalFace());
        }

        // The parent is local to this test while the group lives on in the fixture, so they are
        // parted before the parent goes.
        parent.removeChildComponent (group.get());
    }

    //==============================================================================
    TEST_F (SliderStereoGroup2Test, LinkingSetsBothToTheLowerValueAndNotifiesTheChange)
    {
        ValueRecorder recorder;
        left.addListener (&recorder);
        right.addListener (&recorder);

        struct Case
        {
            double leftValue, rightValue;
            Log heard;
        };

        const Case cases[] = {
            { -10.0, -20.0, { "left -20" } },
            { -30.0, -5.0, { "right -30" } },
            { -12.5, -12.5, {} }, // nothing changes, nobody hears
        };

        for (const auto& c : cases)
        {
            left.setValue (c.leftValue, juce::dontSendNotification);
            right.setValue (c.rightValue, juce::dontSendNotification);
            recorder.heard.clear();

            group->setSlidersLinked (true);
            // Lets notifications that were posted to the message queue arrive before the log is
            // checked.
            widget_test::pumpMessages();

            const auto lower = juce::jmin (c.leftValue, c.rightValue);
            EXPECT_EQ (left.getValue(), lower) << c.leftValue << " / " << c.rightValue;
            EXPECT_EQ (right.getValue(), lower) << c.leftValue << " / " << c.rightValue;
            EXPECT_EQ (recorder.heard, c.heard) << c.leftValue << " / " << c.rightValue;
            // Linking shows the highlight by itself; the pointer has not been over the link area
            // here.
            EXPECT_TRUE (showsHighlightFace());
        }

        // The recorder ends with this test but the faders do not, so they must not keep a pointer
        // to it.
        left.removeListener (&recorder);
        right.removeListener (&recorder);
    }

    TEST_F (SliderStereoGroup2Test, UnlinkingMovesNothingAndShowsTheNormalFace)
    {
        hover (28.0f, 100.0f);

        group->setSlidersLinked (false);

        EXPECT_EQ (left.getValue(), -10.0);
        EXPECT_EQ (right.getValue(), -20.0);
        EXPECT_TRUE (showsNormalFace());
    }

    // Being disabled holds back only the face. The values are still set to the lower one, and the
    // empty log shows that no face was applied.
    TEST_F (SliderStereoGroup2Test, LinkingWhileDisabledEqualisesButLeavesTheFace)
    {
        group->setEnabled (false);
        log.clear();

        group->setSlidersLinked (true);

        EXPECT_EQ (left.getValue(), -20.0);
        EXPECT_EQ (right.getValue(), -20.0);
        EXPECT_FALSE (showsHighlightFace());
        EXPECT_THAT (log, IsEmpty());
    }

    //==============================================================================
    TEST_F (SliderStereoGroup2Test, DestroyingTheGroupLeavesTheFadersUsableWithTheirOwnLookAndFeel)
    {
        group.reset();

        // The group's end also takes its look and feel off the faders, so they do not go on using
        // one they were given only as part of the group.
        EXPECT_NE (&left.getLookAndFeel(), &lookAndFeel);
        EXPECT_NE (&right.getLookAndFeel(), &lookAndFeel);
        EXPECT_EQ (left.getParentComponent(), nullptr);
        EXPECT_EQ (left.getValue(), -10.0);
    }

    //==============================================================================
    class SliderStereoGroup2PointerTest : public SliderStereoGroup2Test
    {
    protected:
        // The group sits at 0,0 in the window, so window coordinates are also group coordinates in
        // these tests.
        SliderStereoGroup2PointerTest()
        {
            window.addAndMakeVisible (*group);
        }

        ~SliderStereoGroup2PointerTest() override
        {
            // The window belongs to this class and is destroyed before the base destructor resets
            // the group, so its children are taken out first. A test may already have destroyed
            // the group.
            if (group != nullptr)
                window.removeChildComponent (group.get());

            // Matters only when a test put the fader straight into the window; JUCE ignores a
            // component that is not a child.
            window.removeChildComponent (&left);
        }

        // Wider than the group's 56 pixels, so a pointer can leave the group and still be in the
        // window.
        widget_test::TestWindow window { { 0, 0, 80, 340 } };
    };

    TEST_F (SliderStereoGroup2PointerTest, LinkedDragAsAUserDoesIt)
    {
        window.move ({ 28.0f, 200.0f });
        EXPECT_TRUE (showsHighlightFace());

        window.press ({ 28.0f, 200.0f });
        window.drag ({ 28.0f, 175.0f });
        // x = 70 is outside the group, but the gesture began in the link area and goes on. 50
        // pixels up are 12 dB: left stops at 0, right reaches -8, and the lower value wins.
        window.drag ({ 70.0f, 150.0f });
        window.release ({ 70.0f, 150.0f });

        EXPECT_EQ (left.getValue(), -8.0);
        EXPECT_EQ (right.getValue(), -8.0);
    }

    TEST_F (SliderStereoGroup2PointerTest, WheelAndHoverOverAFaderReachTheGroup)
    {
        window.move ({ 28.0f, 100.0f });
        ASSERT_TRUE (showsHighlightFace());

        // x = 45 lies over the right fader, which covers 34 to 56, so only that one steps, from
        // -20 to -19.
        window.wheel ({ 45.0f, 100.0f }, 0.1f);

        EXPECT_EQ (left.getValue(), -10.0);
        EXPECT_EQ (right.getValue(), -19.0);
        EXPECT_TRUE (showsNormalFace()) << "the group hears the fader's wheel as its mouse listener";

        window.move ({ 28.0f, 100.0f });
        window.move ({ 11.0f, 100.0f });
        EXPECT_TRUE (showsNormalFace()) << "and its moves";
    }

    // The left fader goes into the window on its own and takes a whole gesture after the group is
    // gone.
    TEST_F (SliderStereoGroup2PointerTest, AFaderOutlivingItsGroupNoLongerCallsIt)
    {
        // Under the sanitizer build a group left registered as the fader's mouse
        // listener shows here as a use after free.
        group.reset();
        window.addAndMakeVisible (left);
        left.setBounds (0, 0, 22, 328);

        window.move ({ 11.0f, 100.0f });
        window.press ({ 11.0f, 100.0f });
        window.drag ({ 11.0f, 75.0f });
        window.release ({ 11.0f, 75.0f });
        window.wheel ({ 11.0f, 100.0f }, 0.1f);

        // The drag of 25 pixels adds 6 dB, from -10 to -4, and the wheel step of 0.9 gives -3.1,
        // which snaps to -3.
        EXPECT_EQ (left.getValue(), -3.0);
    }
} // namespace
