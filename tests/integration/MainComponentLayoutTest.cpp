// The panel's layout over its picture: the twelve controls at their places
// for the picture sizes a user can reach, the mute faces cut from the right
// picture, and the diagnostic line of every resize.

#include "PanelTestFixture.h"
#include "ScopedDiagnostics.h"

using namespace vtr4;
using namespace vtr4::test;

namespace
{
    using Rect = juce::Rectangle<int>;

    /** Expected bounds in picture coordinates, in the order muteIn, muteOut,
        sliderInGroup, sliderOutGroup, inLeft/inRight/outLeft/outRight label,
        inLeft/inRight/outLeft/outRight meter. */
    struct LayoutCase
    {
        // Becomes the end of the test's name through caseName, so it has to be unique and made of
        // letters, digits and underscores, as GoogleTest demands.
        const char* name;
        // The picture alone, without the menu strip; setPictureSize adds the strip's height.
        int width, height;
        // Matched to laidOut() by index alone, so a change of order in one has to be made in the
        // other as well.
        std::array<Rect, 12> bounds;
    };

    // Literal pixel values, not computed ones. 226 x 290 is exactly half the native size and its
    // values are the native ones halved with the fraction dropped: 513 gives 256, 319 gives 159.
    // At 316 x 405 position and size do not round alike: the input mute button's x and width are
    // both 77 at native size, yet become 54 and 53 (77 * 316 / 452 is 53.8), so one rounding rule
    // for all would not reproduce the table.
    const LayoutCase layoutCases[] = {
        { "native452x580", 452, 580, { Rect (77, 513, 77, 44), Rect (297, 513, 77, 44), Rect (89, 129, 56, 319), Rect (307, 129, 56, 319), Rect (34, 461, 81, 31), Rect (118, 461, 81, 31), Rect (253, 461, 81, 31), Rect (336, 461, 81, 31), Rect (64, 145, 20, 288), Rect (151, 145, 20, 288), Rect (282, 145, 20, 288), Rect (369, 145, 20, 288) } },
        { "minimum226x290", 226, 290, { Rect (38, 256, 38, 22), Rect (148, 256, 38, 22), Rect (44, 64, 28, 159), Rect (153, 64, 28, 159), Rect (17, 230, 40, 15), Rect (59, 230, 40, 15), Rect (126, 230, 40, 15), Rect (168, 230, 40, 15), Rect (32, 72, 10, 144), Rect (75, 72, 10, 144), Rect (141, 72, 10, 144), Rect (184, 72, 10, 144) } },
        { "default316x405", 316, 405, { Rect (54, 358, 53, 30), Rect (208, 358, 53, 30), Rect (62, 90, 39, 223), Rect (214, 90, 39, 223), Rect (24, 321, 56, 22), Rect (82, 321, 56, 22), Rect (176, 321, 56, 22), Rect (234, 321, 56, 22), Rect (45, 101, 13, 201), Rect (105, 101, 13, 201), Rect (197, 101, 13, 201), Rect (257, 101, 13, 201) } },
    };

    // GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
    // LayoutCase. Without it a failing case would be printed as raw bytes.
    void PrintTo (const LayoutCase& c, std::ostream* os) { *os << c.name; }

    // Serves TEST_F and TEST_P alike. GetParam() has a value only in the TEST_P bodies; the plain
    // tests must not call it.
    class PanelLayoutTest : public PanelTest,
                            public ::testing::WithParamInterface<LayoutCase>
    {
    protected:
        // GoogleTest constructs the fixture before it calls SetUp, so the flag is settled before
        // any set-up step there can read it.
        PanelLayoutTest() { inWindow = false; }

        // Borrowed pointers: the panel keeps ownership, so the array must not outlive it.
        std::array<juce::Component*, 12> laidOut() const
        {
            return { panel->muteInButton.get(), panel->muteOutButton.get(), panel->sliderInGroup.get(), panel->sliderOutGroup.get(), panel->inLeftLabel.get(), panel->inRightLabel.get(), panel->outLeftLabel.get(), panel->outRightLabel.get(), panel->inLeftMeter.get(), panel->inRightMeter.get(), panel->outLeftMeter.get(), panel->outRightMeter.get() };
        }

        // Sizes the panel so that the picture gets exactly width x height. Asking for the size the
        // panel already has causes no layout.
        void setPictureSize (int width, int height)
        {
            panel->setSize (width, height + panel->menuBarHeight);
        }
    };

    // The parameter is the picture width and whether the input button (true) or the output button
    // (false) is tested.
    class MuteFaceTest : public PanelTest,
                         public ::testing::WithParamInterface<std::tuple<int, bool>>
    {
    protected:
        MuteFaceTest() { inWindow = false; }
    };

    std::string caseName (const ::testing::TestParamInfo<LayoutCase>& info)
    {
        return info.param.name;
    }

    std::string muteFaceName (const ::testing::TestParamInfo<std::tuple<int, bool>>& info)
    {
        // Builds names such as width452Input. Both parts are needed, as each width occurs with
        // both buttons.
        return "width" + std::to_string (std::get<0> (info.param)) + (std::get<1> (info.param) ? "Input" : "Output");
    }
} // namespace

//==============================================================================
TEST_F (PanelLayoutTest, MenuStripSitsAboveThePicture)
{
    // With a strip of zero height the offset checks in the other tests would pass even if the
    // offset were forgotten.
    EXPECT_GT (panel->menuBarHeight, 0);
    EXPECT_EQ (panel->menuBarHeight, panel->menuLookAndFeel->getDefaultMenuBarHeight());
    // No resize has been asked for here: this is the size the panel starts with, the native
    // picture plus the strip.
    EXPECT_EQ (panel->getWidth(), 452);
    EXPECT_EQ (panel->getHeight(), 580 + panel->menuBarHeight);
    EXPECT_EQ (panel->menuBar->getBounds(), Rect (0, 0, 452, panel->menuBarHeight));
    EXPECT_EQ (panel->imageOrigin, juce::Point<int> (0, panel->menuBarHeight));
}

TEST_P (PanelLayoutTest, ControlsSitAtTheirPlacesOverThePicture)
{
    const auto& c = GetParam();
    setPictureSize (c.width, c.height);

    const auto m = panel->menuBarHeight;
    const auto components = laidOut();

    // The table is in picture coordinates and the components in panel coordinates, hence the shift
    // by the strip's height. EXPECT rather than ASSERT lets one run report each misplaced
    // component by its index, from 0 for muteIn to 11 for the right output meter.
    for (size_t i = 0; i < components.size(); ++i)
        EXPECT_EQ (components[i]->getBounds(), c.bounds[i].translated (0, m)) << "component " << i;

    EXPECT_EQ (panel->menuBar->getBounds(), Rect (0, 0, c.width, m));
    // The images have their own origin at 0, 0, so the strip's height does not enter here.
    EXPECT_EQ (panel->panelOffImage.getBounds(), Rect (0, 0, c.width, c.height));
    EXPECT_EQ (panel->panelOnImage.getBounds(), Rect (0, 0, c.width, c.height));
}

INSTANTIATE_TEST_SUITE_P (PictureSizes, PanelLayoutTest, ::testing::ValuesIn (layoutCases), caseName);

TEST_F (PanelLayoutTest, FadersFillTheirGroupsHeight)
{
    setPictureSize (452, 580);

    // Inside a 56 x 319 group: left fader at 0, right fader at 17/28 of the width.
    EXPECT_EQ (panel->inLeftSlider->getBounds(), Rect (0, 0, 22, 319));
    // 56 * 17 / 28 = 34, and 34 + 22 = 56, so the right fader ends flush with the group's edge.
    // The bounds are relative to the group, so neither its position nor the menu strip shows in
    // them.
    EXPECT_EQ (panel->inRightSlider->getBounds(), Rect (34, 0, 22, 319));
    // Relative bounds would be the same in either group, so the parent is checked separately.
    EXPECT_EQ (panel->outLeftSlider->getParentComponent(), panel->sliderOutGroup.get());
    EXPECT_EQ (panel->outRightSlider->getBounds(), Rect (34, 0, 22, 319));
}

TEST_F (PanelLayoutTest, EveryResizeWithAPositiveSizeWritesOneGrossLine)
{
    // Has to live as long as the resizes below; the capture, declared after it, is destroyed
    // first.
    const ScopedDiagnostics diagnostics;
    ScopedStderrCapture stderrCapture;
    const auto m = panel->menuBarHeight;

    // A real change, since the panel starts at 452 wide. The counts below are running totals from
    // the start of the capture.
    panel->setSize (316, 405 + m);
    EXPECT_EQ (stderrCapture.countLines ("gross"), 1);

    panel->setSize (226, 290 + m);
    EXPECT_EQ (stderrCapture.countLines ("gross"), 2);

    // No size change, no layout.
    panel->setSize (226, 290 + m);
    EXPECT_EQ (stderrCapture.countLines ("gross"), 2);

    // A zero size keeps the pictures and writes nothing, but still lays out.
    panel->setSize (0, 290 + m);
    EXPECT_EQ (stderrCapture.countLines ("gross"), 2);
    // The strip's new width proves that the layout ran although no line was written.
    EXPECT_EQ (panel->menuBar->getWidth(), 0);
    EXPECT_EQ (panel->panelOffImage.getBounds(), Rect (0, 0, 226, 290));

    panel->setSize (452, 580 + m);
    EXPECT_EQ (stderrCapture.countLines ("gross"), 3);

    // Called directly at an unchanged size it still writes: the line belongs to the layout pass,
    // not to the change of size.
    panel->resized();
    EXPECT_EQ (stderrCapture.countLines ("gross"), 4);
}

TEST_F (PanelLayoutTest, UnlessAskedForResizesWriteNothing)
{
    const ScopedDiagnostics quiet (false);
    ScopedStderrCapture stderrCapture;

    // Both calls change the size, 452 to 316 and back, so the silence is not for want of a resize.
    panel->setSize (316, 405 + panel->menuBarHeight);
    panel->setSize (452, 580 + panel->menuBarHeight);

    // The whole captured text is compared, so a line of another kind would fail as well.
    EXPECT_EQ (stderrCapture.text(), "");
}

TEST_F (PanelLayoutTest, PanelNoTallerThanTheMenuStripKeepsItsPictures)
{
    const auto m = panel->menuBarHeight;
    setPictureSize (316, 405);

    // No room for the picture below the strip: what was there stays.
    for (const auto height : { m, m / 2 })
    {
        // Height m leaves the picture 0 rows and m / 2 leaves a negative number, so both sides of
        // the limit are covered.
        panel->setSize (316, height);
        EXPECT_EQ (panel->panelOffImage.getBounds(), Rect (0, 0, 316, 405)) << height;
        EXPECT_EQ (panel->panelOnImage.getBounds(), Rect (0, 0, 316, 405)) << height;
        // The strip itself is still laid out and is cut to the panel's height when that is less
        // than its own.
        EXPECT_EQ (panel->menuBar->getBounds(), Rect (0, 0, 316, height)) << height;
    }

    // The kept pictures must not block later resizes: with room again, pictures and controls
    // follow, as in the minimum226x290 case.
    setPictureSize (226, 290);
    EXPECT_EQ (panel->panelOffImage.getBounds(), Rect (0, 0, 226, 290));
    EXPECT_EQ (panel->muteInButton->getBounds(), Rect (38, 256 + m, 38, 22));
}

TEST_F (PanelLayoutTest, AfterTheFullSizePicturesAreLetGoAResizeStillGetsThePictures)
{
    // What a resize gives while the full-size pictures are at hand.
    setPictureSize (226, 290);
    // juce::Image objects share their pixels when copied, so a deep copy is taken to keep the
    // reference independent of later resizes.
    const auto offAtSmallest = panel->panelOffImage.createCopy();
    const auto onAtSmallest = panel->panelOnImage.createCopy();
    setPictureSize (316, 405);

    // The last resize's timer lets them go, and then no timer is left.
    ASSERT_TRUE (panel->isTimerRunning (MainComponent::pictureSourcesTimer));
    EXPECT_TRUE (pumpUntil ([this]
                            { return ! panel->isTimerRunning (MainComponent::pictureSourcesTimer); }));

    // The panel was at 316 x 405 in between, so this is a real size change that has to scale the
    // pictures anew.
    setPictureSize (226, 290);
    ASSERT_EQ (panel->panelOffImage.getBounds(), Rect (0, 0, 226, 290));
    ASSERT_EQ (panel->panelOnImage.getBounds(), Rect (0, 0, 226, 290));

    // The framework's rescale blends its last column with whatever the new
    // image held, so two rescales differ there by a few levels.
    int differing = 0;

    // Mismatches are counted and checked once; an expectation per pixel could report 65,540
    // failures.
    for (int y = 0; y < 290; ++y)
        for (int x = 0; x < 226; ++x)
            if (! widget_test::isNear (panel->panelOffImage.getPixelAt (x, y), offAtSmallest.getPixelAt (x, y), 6)
                || ! widget_test::isNear (panel->panelOnImage.getPixelAt (x, y), onAtSmallest.getPixelAt (x, y), 6))
                ++differing;

    EXPECT_EQ (differing, 0);
}

//==============================================================================
TEST_P (MuteFaceTest, ToggledOnShowsTheLitFaceAndOffTheUnlitOne)
{
    const auto [pictureWidth, inputButton] = GetParam();
    // Exact for both widths in use: 452 gives 580 and 226 gives 290.
    const auto pictureHeight = (int) (pictureWidth * 580 / 452);
    const auto m = panel->menuBarHeight;
    panel->setSize (pictureWidth, pictureHeight + m);

    auto& button = inputButton ? *panel->muteInButton : *panel->muteOutButton;
    ASSERT_TRUE (button.isVisible());
    const auto area = button.getBounds();

    // Left of the caption, halfway down: the face itself.
    const auto probe = juce::Point<int> (area.getX() + area.getWidth() / 8, area.getCentreY());

    // Without a notification only the button's look changes; no listener hears of a click.
    button.setToggleState (true, juce::dontSendNotification);
    EXPECT_TRUE (isReddish (pixelOf (*panel, probe))) << pixelOf (*panel, probe).toDisplayString (true);

    // The whole button shows the lit picture at the same place.
    auto snapshot = widget_test::snapshotOf (*panel);
    int misplaced = 0;

    // The snapshot includes the menu strip and the picture does not, so row y of one is row y - m
    // of the other.
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (! widget_test::isNear (snapshot.getPixelAt (x, y), panel->panelOnImage.getPixelAt (x, y - m), 6))
                ++misplaced;

    EXPECT_EQ (misplaced, 0);

    button.setToggleState (false, juce::dontSendNotification);
    const auto off = pixelOf (*panel, probe);
    EXPECT_FALSE (isReddish (off)) << off.toDisplayString (true);
    EXPECT_TRUE (isGreyish (off)) << off.toDisplayString (true);

    // A snapshot is a still image, so a new one is needed after the toggle.
    snapshot = widget_test::snapshotOf (*panel);
    misplaced = 0;

    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (! widget_test::isNear (snapshot.getPixelAt (x, y), panel->panelOffImage.getPixelAt (x, y - m), 6))
                ++misplaced;

    EXPECT_EQ (misplaced, 0);
}

// Two widths by two buttons give four tests.
INSTANTIATE_TEST_SUITE_P (TwoSizes,
                          MuteFaceTest,
                          ::testing::Combine (::testing::Values (452, 226), ::testing::Bool()),
                          muteFaceName);
