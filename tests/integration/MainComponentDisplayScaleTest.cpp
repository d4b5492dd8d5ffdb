// The panel on a high-density display: painted at scales 2 and 1.5 its
// picture comes from the pictures at twice the size, pixel for pixel, the
// mute faces are cut from them where the buttons sit, and painted at scale 1
// again it goes back to the 1x pictures at the logical size.

#include "PanelTestFixture.h"

#include "unit/ScaleTestSupport.h"
#include "widgets/DisplayScale.h"

#include "OLVABIN.h"

using namespace vtr4;
using namespace vtr4::test;

namespace
{
    using Rect = juce::Rectangle<int>;

    class PanelDisplayScaleTest : public PanelTest,
                                  public ::testing::WithParamInterface<double>
    {
    protected:
        PanelDisplayScaleTest() { inWindow = false; }

        /** The areas the controls draw over the picture, in the picture
            area's physical pixels. */
        juce::RectangleList<int> controlAreas (double scale) const
        {
            juce::RectangleList<int> areas;
            const auto m = panel->menuBarHeight;

            for (auto* c : std::initializer_list<juce::Component*> { panel->sliderInGroup.get(), panel->sliderOutGroup.get(), panel->inLeftLabel.get(), panel->inRightLabel.get(), panel->outLeftLabel.get(), panel->outRightLabel.get() })
                areas.add (scale_test::physical (c->getBounds().translated (0, -m), scale));

            return areas;
        }
    };

    std::string scaleName (const ::testing::TestParamInfo<double>& info)
    {
        return "scale" + std::to_string ((int) std::lround (info.param * 100));
    }
} // namespace

TEST_P (PanelDisplayScaleTest, PictureAndMuteFacesComeFromTheLargerPicturesAtThePhysicalSize)
{
    const auto scale = GetParam();
    const auto m = panel->menuBarHeight;
    panel->setSize (316, 405 + m);
    panel->muteInButton->setToggleState (true, juce::dontSendNotification);

    const auto shot = scale_test::paintedAt (*panel, scale);
    const auto strip = juce::roundToInt (m * scale);
    const Rect picture (0, strip, shot.getWidth(), shot.getHeight() - strip);
    const juce::Point<int> size { picture.getWidth(), picture.getHeight() };
    ASSERT_EQ (panel->panelOffImage.getBounds(), Rect (DisplayScale::physical (316, scale), DisplayScale::physical (405, scale)));

    const auto sharp = scale_test::embedded (OLVABIN::panel_off_2x_png, OLVABIN::panel_off_2x_pngSize, size.x, size.y);
    const auto blurred = scale_test::stretched (OLVABIN::panel_off_png, OLVABIN::panel_off_pngSize, { 316, 405 }, size);
    auto excluded = controlAreas (scale);
    const auto muteIn = DisplayScale::physical (panel->muteInButton->getBounds().translated (0, -m), scale);
    excluded.add (muteIn.expanded (2));
    excluded.offsetAll (0, strip);

    const auto toSharp = scale_test::meanDifference (shot, sharp, picture, excluded);
    const auto toBlurred = scale_test::meanDifference (shot, blurred, picture, excluded);
    EXPECT_LT (toSharp, 1.0);
    EXPECT_GT (toBlurred, 2.0 * toSharp + 0.5);

    // The lit face of the input mute button where the lit picture has it.
    const auto face = muteIn.reduced (1);
    const auto lit = scale_test::embedded (OLVABIN::panel_on_2x_png, OLVABIN::panel_on_2x_pngSize, size.x, size.y).getClippedImage (face);
    EXPECT_LT (scale_test::meanDifference (shot, lit, face.translated (0, strip)), 3.0);

    // Back at scale 1, the pictures have the picture area's logical size.
    scale_test::paintedAt (*panel, 1.0);
    EXPECT_EQ (panel->panelOffImage.getBounds(), Rect (316, 405));
    EXPECT_EQ (panel->panelOnImage.getBounds(), Rect (316, 405));
}

TEST_P (PanelDisplayScaleTest, ResizesAtAScaleKeepThePhysicalSize)
{
    const auto scale = GetParam();
    const auto m = panel->menuBarHeight;
    scale_test::paintedAt (*panel, scale);

    // Each size's pictures at its physical size once painted; the layout
    // itself stays in logical pixels.
    for (const auto& size : { juce::Point<int> (226, 290), juce::Point<int> (452, 580), juce::Point<int> (316, 405) })
    {
        panel->setSize (size.x, size.y + m);
        scale_test::paintedAt (*panel, scale);
        EXPECT_EQ (panel->panelOffImage.getBounds(), Rect (DisplayScale::physical (size.x, scale), DisplayScale::physical (size.y, scale)));
        EXPECT_EQ (panel->muteOutButton->getBounds(), Rect ((int) (0.659292f * (float) size.x), (int) (0.884483f * (float) size.y) + m, (int) (0.170354f * (float) size.x), (int) (0.0758621f * (float) size.y)));
    }
}

INSTANTIATE_TEST_SUITE_P (Scales, PanelDisplayScaleTest, ::testing::Values (2.0, 1.5), scaleName);
