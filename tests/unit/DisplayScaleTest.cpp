// Pictures on a high-density display: which resolution serves which scale,
// and the loopback dialog, the about box and the fader knobs painted at
// scales 2 and 1.5 from the pictures at twice their size, pixel for pixel,
// instead of the 1x pictures stretched.

#include "widgets/DisplayScale.h"
#include "dialogs/AboutWindow.h"
#include "dialogs/PatchwayLoopbackDialog.h"
#include "widgets/OlvaSliderLookAndFeel2.h"

#include "ScaleTestSupport.h"
#include "WidgetTestSupport.h"

#include "OLVABIN.h"

namespace
{
    using scale_test::meanDifference;
    using scale_test::paintedAt;

    //==============================================================================
    TEST (DisplayScale, PicksTheSmallestPictureAtLeastAsLargeAsThePhysicalPixels)
    {
        struct Case
        {
            double scale;
            int logicalWidth, layoutWidth, resolution;
        };

        const Case cases[] = {
            { 1.0, 316, 452, 1 }, // the default size
            { 1.0, 452, 452, 1 }, // the largest
            { 1.25, 316, 452, 1 }, // 395 physical pixels: the 1x picture is larger
            { 1.25, 452, 452, 2 },
            { 1.5, 316, 452, 2 }, // 474
            { 2.0, 226, 452, 1 }, // exactly 452
            { 2.0, 316, 452, 2 },
            { 1.0, 632, 452, 2 }, // a window the framework left larger than its limits
            { 2.0, 514, 514, 2 }, // the about box
            { 1.0, 514, 514, 1 },
        };

        for (const auto& c : cases)
            EXPECT_EQ (DisplayScale::pictureResolutionFor (c.scale, c.logicalWidth, c.layoutWidth), c.resolution)
                << "scale " << c.scale << ", " << c.logicalWidth << " of " << c.layoutWidth;
    }

    TEST (DisplayScale, NeighbouringRectanglesMeetInPhysicalPixels)
    {
        // Edges round on their own: a face cut next to another leaves no gap
        // and no overlap at a fractional scale.
        for (const auto scale : { 1.0, 1.25, 1.5, 2.0 })
        {
            const auto left = DisplayScale::physical (juce::Rectangle<int> (15, 98, 21, 42), scale);
            const auto right = DisplayScale::physical (juce::Rectangle<int> (36, 98, 21, 42), scale);
            EXPECT_EQ (left.getRight(), right.getX()) << "scale " << scale;
            EXPECT_EQ (right.getRight(), juce::roundToInt (57 * scale)) << "scale " << scale;
        }
    }

    //==============================================================================
    class ScaledPicturesTest : public widget_test::GuiTest,
                               public ::testing::WithParamInterface<double>
    {
    };

    class KnobAtScaleTest : public widget_test::GuiTest
    {
    };

    std::string scaleName (const ::testing::TestParamInfo<double>& info)
    {
        return "scale" + std::to_string ((int) std::lround (info.param * 100));
    }

    TEST_P (ScaledPicturesTest, LoopbackDialogIsDrawnFromTheLargerPicturesAndBackAtScaleOne)
    {
        const auto scale = GetParam();
        PatchwayLoopbackDialog dialog;
        dialog.lowerButton.setToggleState (true, juce::dontSendNotification);

        const auto shot = paintedAt (dialog, scale);
        const juce::Point<int> size { shot.getWidth(), shot.getHeight() };
        const auto sharp = scale_test::embedded (OLVABIN::loopback_off_2x_png, OLVABIN::loopback_off_2x_pngSize, size.x, size.y);
        const auto blurred = scale_test::stretched (OLVABIN::loopback_off_png, OLVABIN::loopback_off_pngSize, { 314, 322 }, size);

        // The lit lower button and the cables drawn over the picture.
        juce::RectangleList<int> drawn;
        drawn.add (scale_test::physical (dialog.lowerButton.getBounds(), scale));
        drawn.add (scale_test::physical ({ 88, 192, 192, 114 }, scale));

        const auto toSharp = meanDifference (shot, sharp, shot.getBounds(), drawn);
        const auto toBlurred = meanDifference (shot, blurred, shot.getBounds(), drawn);
        EXPECT_LT (toSharp, 1.0);
        EXPECT_GT (toBlurred, 2.0 * toSharp + 0.5);

        // The lit face is the lit picture's, in place.
        const auto face = DisplayScale::physical (dialog.lowerButton.getBounds(), scale).reduced (1);
        const auto lit = scale_test::embedded (OLVABIN::loopback_on_2x_png, OLVABIN::loopback_on_2x_pngSize, size.x, size.y)
                             .getClippedImage (face);
        EXPECT_LT (meanDifference (shot, lit, face), 3.0);

        // Back on a display at scale 1: the 1x pictures at the logical size.
        const auto atOne = paintedAt (dialog, 1.0);
        const auto unscaled = scale_test::embedded (OLVABIN::loopback_off_png, OLVABIN::loopback_off_pngSize, 314, 322);
        juce::RectangleList<int> drawnAtOne;
        drawnAtOne.add (dialog.lowerButton.getBounds().expanded (2));
        drawnAtOne.add ({ 88, 192, 192, 114 });
        EXPECT_LT (meanDifference (atOne, unscaled, atOne.getBounds(), drawnAtOne), 0.5);
    }

    TEST_P (ScaledPicturesTest, AboutBoxIsDrawnFromTheLargerPicture)
    {
        const auto scale = GetParam();
        AboutWindow about ("VT-R4 v" VTR4_VERSION);
        const auto shot = paintedAt (about, scale);
        const juce::Point<int> size { shot.getWidth(), shot.getHeight() };
        const auto sharp = scale_test::embedded (OLVABIN::about_2x_png, OLVABIN::about_2x_pngSize, size.x, size.y);
        const auto blurred = scale_test::stretched (OLVABIN::about_png, OLVABIN::about_pngSize, { 514, 212 }, size);

        // The printed version and the one-pixel frame.
        juce::RectangleList<int> drawn (scale_test::physical ({ 275, 186, 200, 20 }, scale));
        const auto inner = shot.getBounds().reduced (juce::roundToInt (scale) + 1);

        const auto toSharp = meanDifference (shot, sharp.getClippedImage (inner), inner, drawn);
        const auto toBlurred = meanDifference (shot, blurred.getClippedImage (inner), inner, drawn);
        EXPECT_LT (toSharp, 1.5);
        EXPECT_GT (toBlurred, 2.0 * toSharp + 0.5);
    }

    INSTANTIATE_TEST_SUITE_P (Scales, ScaledPicturesTest, ::testing::Values (2.0, 1.5), scaleName);

    //==============================================================================
    TEST_F (KnobAtScaleTest, KnobIsDrawnFromTheLargerPictureAndKeepsItsPlaceAtScaleTwo)
    {
        // At 2 the face's logical pixels fall on whole physical ones; at 1.5
        // a face at an odd row is half a pixel off them, which the
        // framework blends whatever the picture.
        const auto scale = 2.0;
        OlvaSliderLookAndFeel2 lookAndFeel;
        const auto knob = juce::ImageFileFormat::loadFrom (OLVABIN::knob_png, (size_t) OLVABIN::knob_pngSize);
        const auto highlight = juce::ImageFileFormat::loadFrom (OLVABIN::knob_highlight_png, (size_t) OLVABIN::knob_highlight_pngSize);

        for (size_t slot = 0; slot < lookAndFeel.knobSourceImages.size(); ++slot)
            lookAndFeel.knobSourceImages[slot] = slot >= 6 ? highlight : knob;

        auto asked = 0;
        lookAndFeel.loadHighResolutionSource = [&asked] (size_t slot)
        {
            ++asked;
            return slot >= 6 ? juce::ImageFileFormat::loadFrom (OLVABIN::knob_highlight_2x_png, (size_t) OLVABIN::knob_highlight_2x_pngSize)
                             : juce::ImageFileFormat::loadFrom (OLVABIN::knob_2x_png, (size_t) OLVABIN::knob_2x_pngSize);
        };
        lookAndFeel.resizeKnobImages (22.0, 33.0);

        juce::Slider fader;
        widget_test::setUpFader (fader, lookAndFeel);
        fader.setBounds (0, 0, 22, 328);
        fader.setValue (0.0, juce::dontSendNotification);

        // At 0 dB the face's top row is row 1 (see the look-and-feel's tests).
        const auto face = DisplayScale::physical (juce::Rectangle<int> (0, 1, 22, 33), scale);
        const auto shot = paintedAt (fader, scale);
        const auto sharp = scale_test::embedded (OLVABIN::knob_2x_png, OLVABIN::knob_2x_pngSize, face.getWidth(), face.getHeight());
        const auto blurred = scale_test::stretched (OLVABIN::knob_png, OLVABIN::knob_pngSize, { 22, 33 }, { face.getWidth(), face.getHeight() });

        const auto toSharp = meanDifference (shot, sharp, face);
        EXPECT_LT (toSharp, 3.0);
        EXPECT_GT (meanDifference (shot, blurred, face), 1.5 * toSharp + 0.5);
        const auto askedOnce = asked;
        EXPECT_GT (askedOnce, 0);

        // Painted again at the same scale, nothing is decoded again; at
        // scale 1 the 1x face is drawn, as it always was.
        paintedAt (fader, scale);
        EXPECT_EQ (asked, askedOnce);

        // 1.5: also from the larger picture.
        paintedAt (fader, 1.5);
        EXPECT_GT (asked, askedOnce);
        const auto atOne = paintedAt (fader, 1.0);
        EXPECT_LT (meanDifference (atOne, lookAndFeel.knobImage, { 0, 1, 22, 33 }), 0.5);

        fader.setLookAndFeel (nullptr);
    }

} // namespace
