/*
 * Checks how a vertical fader's knob is chosen, scaled and painted, by drawing a real slider into
 * an image and reading its pixels back. Nine source pictures, three rows of three size classes,
 * are turned by resizeKnobImages() into a current, a normal and a highlight face. The height of
 * the current face then gives the thumb radius, which sets both the slider's travel and where the
 * face is drawn. Each source row has its own colour, so a pixel tells which face was used. The
 * pointer tests put the same fader into a window to reach the hover and drag states.
 */
#include "widgets/OlvaSliderLookAndFeel2.h"

#include "WidgetTestSupport.h"

#include "OLVABIN.h"

namespace
{
    using widget_test::currentFaceColour;
    using widget_test::GuiTest;
    using widget_test::highlightFaceColour;
    using widget_test::normalFaceColour;

    /** The rows of column `x` of `image` that show `colour`, as first and last. */
    juce::Range<int> rowsShowing (const juce::Image& image, int x, juce::Colour colour)
    {
        // Stays -1 when no row matches, so the result is then { -1, -1 }, which the tests use to
        // say that the colour is absent.
        auto first = -1;
        auto last = -1;

        for (auto y = 0; y < image.getHeight(); ++y)
        {
            if (widget_test::isNear (image.getPixelAt (x, y), colour))
            {
                if (first < 0)
                    first = y;

                last = y;
            }
        }

        // The end of this range is the last matching row itself, not one past it: a 33-row face at
        // the top row 1 gives { 1, 33 }. Rows of another colour in between, such as the centre
        // mark, don't show in the result.
        return { first, last };
    }

    class OlvaSliderLookAndFeel2Test : public GuiTest
    {
    protected:
        OlvaSliderLookAndFeel2Test()
        {
            widget_test::fillKnobSources (lookAndFeel);
            widget_test::setUpFader (fader, lookAndFeel);
            fader.setBounds (0, 0, 22, 328);
        }

        ~OlvaSliderLookAndFeel2Test() override
        {
            // Detaches the look-and-feel while both members are alive. The fader is declared after
            // it and so is destroyed first.
            fader.setLookAndFeel (nullptr);
        }

        OlvaSliderLookAndFeel2 lookAndFeel;
        juce::Slider fader;
    };

    //==============================================================================
    TEST_F (OlvaSliderLookAndFeel2Test, StartsWithNoPicturesAndTheCentreMarkOn)
    {
        // A separate object, because the fixture's constructor has already filled the sources of
        // its own one.
        OlvaSliderLookAndFeel2 fresh;

        EXPECT_FALSE (fresh.knobImage.isValid());
        EXPECT_FALSE (fresh.knobImageNormal.isValid());
        EXPECT_FALSE (fresh.knobImageHighlight.isValid());

        for (const auto& source : fresh.knobSourceImages)
            EXPECT_FALSE (source.isValid());

        EXPECT_TRUE (fresh.markHighlightCentre);
        // With no current face the height is zero, and so is the radius.
        EXPECT_EQ (fresh.getSliderThumbRadius (fader), 0);
    }

    TEST_F (OlvaSliderLookAndFeel2Test, EmbeddedKnobPicturesGiveTwentyTwoByThirtyThreeFaces)
    {
        OlvaSliderLookAndFeel2 panelLookAndFeel;
        const auto knob = juce::ImageCache::getFromMemory (OLVABIN::knob_png, OLVABIN::knob_pngSize);
        const auto highlight = juce::ImageCache::getFromMemory (OLVABIN::knob_highlight_png, OLVABIN::knob_highlight_pngSize);

        // The index is row * 3 + size class, with the rows in the order current, normal,
        // highlight. Indices 0 to 5 therefore share the plain knob and 6 to 8 take the highlight
        // picture; 7, for instance, is the middle size of the highlight row.
        for (const auto index : { 0, 3, 6, 1, 4, 7, 2, 5, 8 })
            panelLookAndFeel.knobSourceImages[(size_t) index] = index >= 6 ? highlight : knob;

        panelLookAndFeel.resizeKnobImages (22.0, 33.0);

        for (const auto* face : { &panelLookAndFeel.knobImage, &panelLookAndFeel.knobImageNormal, &panelLookAndFeel.knobImageHighlight })
            EXPECT_EQ (face->getBounds(), juce::Rectangle<int> (0, 0, 22, 33));
    }

    TEST_F (OlvaSliderLookAndFeel2Test, ThumbRadiusIsHalfTheCurrentFaceRoundedUp)
    {
        struct Case
        {
            double faceHeight;
            int radius;
        };

        // An odd height rounds up: 33 / 2 = 16.5 gives 17, and 1 / 2 gives 1, so a face of one row
        // still has a radius. A height of zero gives no face and a radius of 0.
        const Case cases[] = { { 33.0, 17 }, { 34.0, 17 }, { 33.9, 17 }, { 1.0, 1 }, { 2.0, 1 }, { 0.0, 0 } };

        for (const auto& c : cases)
        {
            lookAndFeel.resizeKnobImages (22.0, c.faceHeight);
            EXPECT_EQ (lookAndFeel.getSliderThumbRadius (fader), c.radius) << "face height " << c.faceHeight;
        }
    }

    TEST_F (OlvaSliderLookAndFeel2Test, FaceTravelsFromRowOneToRow295OnA328PixelFader)
    {
        struct Case
        {
            double value;
            int top;
        };

        // Radius 17 insets the travel to 17..311; the face is centred 16 rows above.
        const Case cases[] = { { 0.0, 1 }, { -60.0, 295 }, { -30.0, 148 } };

        for (const auto& c : cases)
        {
            fader.setValue (c.value, juce::dontSendNotification);
            const auto snapshot = widget_test::snapshotOf (fader);

            // The face has 33 rows and the helper returns the last one inclusively, hence top +
            // 32.
            EXPECT_EQ (rowsShowing (snapshot, 11, currentFaceColour), juce::Range<int> (c.top, c.top + 32)) << "value " << c.value;
            // Column 0 shows that the face reaches the fader's left edge as well as its middle.
            EXPECT_EQ (rowsShowing (snapshot, 0, currentFaceColour), juce::Range<int> (c.top, c.top + 32)) << "value " << c.value;
            // The row just above the face must be fully transparent, so no track or shadow is
            // painted there.
            EXPECT_EQ (snapshot.getPixelAt (11, c.top - 1).getAlpha(), 0) << "value " << c.value;
        }
    }

    TEST_F (OlvaSliderLookAndFeel2Test, OnlyVerticalFadersShowTheKnob)
    {
        struct Case
        {
            juce::Slider::SliderStyle style;
            bool knobShown;
            bool anythingDrawn;
        };

        // The third column tells a style that paints nothing at all from one that paints something
        // other than the knob, as the two-value fader does.
        const Case cases[] = { { juce::Slider::LinearVertical, true, true },
                               { juce::Slider::LinearHorizontal, false, false },
                               { juce::Slider::TwoValueVertical, false, true } };

        for (const auto& c : cases)
        {
            fader.setSliderStyle (c.style);
            // The sides are swapped for the horizontal style, so that its fader is long in its own
            // direction too.
            fader.setBounds (0, 0, c.style == juce::Slider::LinearHorizontal ? 328 : 22, c.style == juce::Slider::LinearHorizontal ? 22 : 328);
            const auto snapshot = widget_test::snapshotOf (fader);

            auto knobPixels = 0;
            auto drawnPixels = 0;

            for (auto y = 0; y < snapshot.getHeight(); ++y)
            {
                for (auto x = 0; x < snapshot.getWidth(); ++x)
                {
                    const auto pixel = snapshot.getPixelAt (x, y);
                    // An exact comparison, unlike isNear() elsewhere: one untinted pixel of the
                    // face is enough to count as shown.
                    knobPixels += pixel == currentFaceColour ? 1 : 0;
                    drawnPixels += pixel.getAlpha() != 0 ? 1 : 0;
                }
            }

            EXPECT_EQ (knobPixels > 0, c.knobShown) << "style " << (int) c.style;
            EXPECT_EQ (drawnPixels > 0, c.anythingDrawn) << "style " << (int) c.style;
        }
    }

    //==============================================================================
    TEST_F (OlvaSliderLookAndFeel2Test, SizeClassFollowsTheWidthAgainstTheLargeHighlightSource)
    {
        // One colour per size class, so the face shows which source was chosen.
        const juce::Colour classColours[] = { juce::Colour (0xff110000), juce::Colour (0xff002200), juce::Colour (0xff000033) };

        // All three rows get the same colour for a size class, so the current, normal and
        // highlight faces must agree on the class chosen.
        for (auto sizeClass = 0; sizeClass < 3; ++sizeClass)
            for (auto row = 0; row < 3; ++row)
                lookAndFeel.knobSourceImages[(size_t) (row * 3 + sizeClass)] = widget_test::solidImage (24, 35, classColours[sizeClass]);

        struct Case
        {
            double width;
            int sizeClass;
        };

        // Against the 24-pixel source: 0.55 x 24 = 13.2, 0.65 x 24 = 15.6 (each a hair
        // above in double precision).
        const Case cases[] = { { 13.1, 0 }, { 13.21, 1 }, { 15.5, 1 }, { 15.61, 2 }, { 22.0, 2 }, { 40.0, 2 } };

        for (const auto& c : cases)
        {
            lookAndFeel.resizeKnobImages (c.width, 33.0);

            EXPECT_TRUE (widget_test::isNear (lookAndFeel.knobImage.getPixelAt (4, 4), classColours[c.sizeClass])) << "width " << c.width;
            EXPECT_TRUE (widget_test::isNear (lookAndFeel.knobImageNormal.getPixelAt (4, 4), classColours[c.sizeClass])) << "width " << c.width;
            EXPECT_TRUE (widget_test::isNear (lookAndFeel.knobImageHighlight.getPixelAt (4, 4), classColours[c.sizeClass])) << "width " << c.width;
            EXPECT_EQ (lookAndFeel.knobImage.getWidth(), (int) c.width) << "width " << c.width;
        }

        // Without the large highlight source every positive width is large.
        lookAndFeel.knobSourceImages[8] = {};
        // An empty image is 0 wide, so both limits become 0 and even a width of 5 lies above them.
        // The highlight face would come from that same empty source and is therefore invalid,
        // while the current face is still made.
        lookAndFeel.resizeKnobImages (5.0, 33.0);
        EXPECT_TRUE (widget_test::isNear (lookAndFeel.knobImage.getPixelAt (2, 4), classColours[2]));
        EXPECT_FALSE (lookAndFeel.knobImageHighlight.isValid());
    }

    TEST_F (OlvaSliderLookAndFeel2Test, EveryResizeReturnsToTheCurrentRowFace)
    {
        // Puts the highlight face into the current slot, so that the resize has something to undo.
        lookAndFeel.knobImage = lookAndFeel.knobImageHighlight;

        lookAndFeel.resizeKnobImages (22.0, 33.0);

        EXPECT_TRUE (widget_test::isNear (lookAndFeel.knobImage.getPixelAt (4, 4), currentFaceColour));
        EXPECT_TRUE (widget_test::isNear (lookAndFeel.knobImageNormal.getPixelAt (4, 4), normalFaceColour));
        EXPECT_TRUE (widget_test::isNear (lookAndFeel.knobImageHighlight.getPixelAt (4, 4), highlightFaceColour));
    }

    TEST_F (OlvaSliderLookAndFeel2Test, HighlightFaceCarriesARedLineAtItsCentreHeight)
    {
        // The marked pass comes first on the same object, so the second also shows that no line is
        // carried over from the earlier resize.
        for (const auto mark : { true, false })
        {
            lookAndFeel.markHighlightCentre = mark;
            lookAndFeel.resizeKnobImages (22.0, 33.0);

            const auto& face = lookAndFeel.knobImageHighlight;
            const auto centre = face.getPixelAt (11, 16);

            if (mark)
            {
                // The half-pixel line covers row 16 only in part, so the red is blended with the
                // face and the limit is well below full red.
                EXPECT_GT (centre.getRed(), 64) << "the 0.5 px line at y = 16.5 tints row 16";
            }
            else
            {
                EXPECT_TRUE (widget_test::isNear (centre, highlightFaceColour));
            }

            // Rows 10 and 22 lie six rows above and below the centre and must keep the plain
            // colour, which limits how thick the line may be.
            EXPECT_TRUE (widget_test::isNear (face.getPixelAt (11, 10), highlightFaceColour));
            EXPECT_TRUE (widget_test::isNear (face.getPixelAt (11, 22), highlightFaceColour));
            EXPECT_TRUE (widget_test::isNear (face.getPixelAt (0, 16), highlightFaceColour)) << "the line stops one pixel short of the edges";
            EXPECT_TRUE (widget_test::isNear (lookAndFeel.knobImageNormal.getPixelAt (11, 16), normalFaceColour));
        }
    }

    TEST_F (OlvaSliderLookAndFeel2Test, CentreMarkNeverLandsOnTheSourcePicture)
    {
        // At the source's own size the rescale hands back the source itself.
        lookAndFeel.resizeKnobImages (24.0, 35.0);
        // A JUCE image shares its pixels when copied, so a line drawn straight onto the rescaled
        // face could reach the source. The second resize starts from whatever the first one left
        // there.
        lookAndFeel.resizeKnobImages (24.0, 35.0);

        EXPECT_TRUE (widget_test::isNear (lookAndFeel.knobSourceImages[8].getPixelAt (12, 17), highlightFaceColour));
        // The face is 35 rows high, so its centre is at 17.5 and the line tints row 17.
        EXPECT_GT (lookAndFeel.knobImageHighlight.getPixelAt (12, 17).getRed(), 64);

        lookAndFeel.resizeKnobImages (24.0, 70.0);
        EXPECT_TRUE (widget_test::isNear (lookAndFeel.knobImageHighlight.getPixelAt (12, 17), highlightFaceColour))
            << "a mark left on the source would show off-centre after the next resize";
    }

    TEST_F (OlvaSliderLookAndFeel2Test, ZeroSizedFacesAreNotDrawn)
    {
        // A width of zero is enough to make the faces invalid, whatever the height, and the radius
        // falls to 0 with them.
        lookAndFeel.resizeKnobImages (0.0, 33.0);

        EXPECT_FALSE (lookAndFeel.knobImage.isValid());
        EXPECT_FALSE (lookAndFeel.knobImageHighlight.isValid());
        EXPECT_EQ (lookAndFeel.getSliderThumbRadius (fader), 0);

        // The fader's own size hasn't changed, so it must be told to work out its layout again
        // with the new radius.
        fader.resized();
        const auto snapshot = widget_test::snapshotOf (fader);
        EXPECT_EQ (rowsShowing (snapshot, 0, currentFaceColour), juce::Range<int> (-1, -1));
    }

    //==============================================================================
    class OlvaSliderLookAndFeel2PointerTest : public OlvaSliderLookAndFeel2Test
    {
    protected:
        OlvaSliderLookAndFeel2PointerTest()
        {
            window.addAndMakeVisible (fader);
            // At 0 the face covers rows 1 to 33, which the pointer positions and faceShown() rely
            // on.
            fader.setValue (0.0, juce::dontSendNotification);
        }

        ~OlvaSliderLookAndFeel2PointerTest() override
        {
            // The window belongs to this class and is destroyed before the base class's fader, so
            // the fader is taken out while both exist.
            window.removeChildComponent (&fader);
        }

        juce::Colour faceShown()
        {
            // Row 10 lies on the face when the value is 0, and clear of the highlight's centre
            // line, which falls on row 17.
            return widget_test::snapshotOf (fader).getPixelAt (11, 10);
        }

        // At 60 pixels the window is wider than the 22-pixel fader, which leaves room to move the
        // pointer off the fader without leaving the window.
        widget_test::TestWindow window { { 0, 0, 60, 340 } };
    };

    TEST_F (OlvaSliderLookAndFeel2PointerTest, HoverHighlightsOnlyAnEnabledFader)
    {
        for (const auto enabled : { true, false })
        {
            fader.setEnabled (enabled);
            window.move ({ 11.0f, 10.0f });

            // The disabled fader must be hovered too; otherwise its plain face would only show
            // that the pointer had missed it.
            ASSERT_TRUE (fader.isMouseOverOrDragging());
            EXPECT_TRUE (widget_test::isNear (faceShown(), enabled ? highlightFaceColour : currentFaceColour)) << "enabled " << enabled;

            window.move ({ 50.0f, 10.0f });
            EXPECT_TRUE (widget_test::isNear (faceShown(), currentFaceColour)) << "enabled " << enabled;
        }
    }

    TEST_F (OlvaSliderLookAndFeel2PointerTest, DragKeepsTheHighlightAfterThePointerLeaves)
    {
        window.press ({ 11.0f, 10.0f });
        // x = 50 is outside the fader, so from here only the held button can keep the highlight.
        window.drag ({ 50.0f, 300.0f });

        EXPECT_EQ (fader.getValue(), -60.0);
        // At -60 the face covers rows 295 to 327, so row 300 is on it and above the centre line at
        // row 311.
        EXPECT_TRUE (widget_test::isNear (widget_test::snapshotOf (fader).getPixelAt (11, 300), highlightFaceColour));

        window.release ({ 50.0f, 300.0f });
        // Once the button is up the pointer is simply outside, and no highlight may remain
        // anywhere in the column.
        EXPECT_EQ (rowsShowing (widget_test::snapshotOf (fader), 11, highlightFaceColour), juce::Range<int> (-1, -1));
    }

    TEST_F (OlvaSliderLookAndFeel2PointerTest, HighlightFaceIsCentredByTheCurrentFace)
    {
        // A 20-row current face centres 10 rows above the thumb; the taller
        // highlight face must sit at the same top, not 17 rows above.
        lookAndFeel.knobImage = widget_test::solidImage (22, 20, currentFaceColour);
        lookAndFeel.knobImageHighlight = widget_test::solidImage (22, 34, highlightFaceColour);
        // With a radius of 10 the travel ends at 328 - 10 = 318, so the current face would begin
        // at 318 - 10 = 308. The highlight starts there too, and its 34 rows are cut off at the
        // fader's last row, 327; centred by its own height it would begin at 301.
        fader.resized();
        fader.setValue (-60.0, juce::dontSendNotification);

        window.move ({ 11.0f, 320.0f });

        EXPECT_EQ (rowsShowing (widget_test::snapshotOf (fader), 11, highlightFaceColour), juce::Range<int> (308, 327));
    }
} // namespace
