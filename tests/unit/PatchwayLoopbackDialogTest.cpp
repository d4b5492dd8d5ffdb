/*
 * Checks the loopback dialog by its layout, its painted pixels and the action messages it posts.
 * The embedded on and off pictures, rescaled to the size under test, are the reference for
 * snapshots of the dialog, while dots are probed for the cable colour at the positions the dialog
 * itself reports. Clicks enter through a desktop window, and their messages reach a recorder once
 * the message queue is pumped. Parameterised suites repeat this over click sequences, modes and
 * sizes. A separate fixture covers a dialog that keeps its pictures only while showing, where a
 * snapshot taken off the screen must come out blank.
 */
#include "dialogs/PatchwayLoopbackDialog.h"
#include "unit/GuiTestSupport.h"

#include "OLVABIN.h"

#include <gtest/gtest.h>

namespace
{
    using Points = std::array<juce::Point<float>, 2>;

    // Fully opaque, so a dot painted in it hides the picture beneath and its centre can be
    // compared exactly.
    const juce::Colour cableGreen { 0xff008000 };

    // rescaled() returns the image unaltered when it already has the requested size, so
    // comparisons at the native size can ask for exact equality. Other sizes go through resampling
    // and need a tolerance.
    juce::Image routingPicture (const char* data, int size, int width, int height)
    {
        return juce::ImageCache::getFromMemory (data, size)
            .rescaled (width, height, juce::Graphics::highResamplingQuality);
    }

    juce::Image unlitPicture (int width, int height)
    {
        return routingPicture (OLVABIN::loopback_off_png, OLVABIN::loopback_off_pngSize, width, height);
    }

    juce::Image litPicture (int width, int height)
    {
        return routingPicture (OLVABIN::loopback_on_png, OLVABIN::loopback_on_pngSize, width, height);
    }

    // The casts drop the fraction, which for positive coordinates gives the pixel containing the
    // point: x = 67.47 reads column 67.
    juce::Colour pixelAt (const juce::Image& image, juce::Point<float> p)
    {
        return image.getPixelAt ((int) p.x, (int) p.y);
    }

    // Two high-quality rescales of one picture are not bit-for-bit equal in their
    // last column; scaled comparisons allow that much, and a misplaced or stale
    // button face is far outside it.
    int countDifferentPixels (const juce::Image& a, const juce::Image& b, int tolerance = 0)
    {
        // Channels are compared one by one and a difference equal to the tolerance still passes:
        // with 8, a red of 100 against 108 is equal and against 109 is not. The 8-bit values are
        // promoted to int before the subtraction, so a negative difference does not wrap.
        const auto differs = [tolerance] (juce::Colour p, juce::Colour q)
        {
            return std::abs (p.getAlpha() - q.getAlpha()) > tolerance
                   || std::abs (p.getRed() - q.getRed()) > tolerance
                   || std::abs (p.getGreen() - q.getGreen()) > tolerance
                   || std::abs (p.getBlue() - q.getBlue()) > tolerance;
        };

        int count = 0;

        // The loops cover a, so b has to be the same size for the count to describe both pictures.
        for (int y = 0; y < a.getHeight(); ++y)
            for (int x = 0; x < a.getWidth(); ++x)
                if (differs (a.getPixelAt (x, y), b.getPixelAt (x, y)))
                    ++count;

        return count;
    }

    // Keeps messages in order of arrival. Comparing the count before and after a pump tells a
    // message that is still queued from one already delivered.
    struct MessageRecorder : public juce::ActionListener
    {
        void actionListenerCallback (const juce::String& message) override { messages.add (message); }

        juce::StringArray messages;
    };

    //==============================================================================
    class PatchwayLoopbackDialogTest : public ::testing::Test
    {
    protected:
        void SetUp() override { dialog.addActionListener (&recorder); }
        void TearDown() override { dialog.removeActionListener (&recorder); }

        // Clicks need a window to arrive through, as they do in the panel.
        void putOnDesktop()
        {
            // addToDesktop (0) asks for a window with no title bar or other decoration. Without a
            // peer there is nothing for simulated input to arrive at, hence the check.
            dialog.setVisible (true);
            dialog.addToDesktop (0);
            ASSERT_NE (dialog.getPeer(), nullptr);
        }

        // Button bounds are relative to the dialog, their parent, so the centre needs no
        // conversion. At the native size the upper button at (15, 97), 42 pixels square, is
        // clicked at (36, 118).
        void click (juce::Button& button)
        {
            UserInput::clickAt (dialog, button.getBounds().getCentre());
        }

        // Paints into an image without needing a window. The scale of 1 makes one image pixel
        // equal one dialog unit, so positions from the dialog's getters can be used directly as
        // pixel positions.
        juce::Image snapshot()
        {
            return dialog.createComponentSnapshot (dialog.getLocalBounds(), true, 1.0f);
        }

        // Members are destroyed in reverse order, so the dialog goes first, while the recorder it
        // reports to and the JUCE runtime still exist. Keep the dialog last.
        GuiTestSupport::ForgivingXErrors xErrors;
        juce::ScopedJuceInitialiser_GUI gui;
        MessageRecorder recorder;
        PatchwayLoopbackDialog dialog;
    };

    //==============================================================================
    TEST_F (PatchwayLoopbackDialogTest, TakesThePictureNativeSize)
    {
        const auto picture = unlitPicture (314, 322);

        ASSERT_TRUE (picture.isValid());
        EXPECT_EQ (dialog.getWidth(), picture.getWidth());
        EXPECT_EQ (dialog.getHeight(), picture.getHeight());
    }

    TEST_F (PatchwayLoopbackDialogTest, NativeSizeLayoutLandsOnPicturePixels)
    {
        // The coordinates below hold at this size alone, so a wrong size ends the test here
        // instead of failing each of them.
        ASSERT_EQ (dialog.getBounds(), juce::Rectangle<int> (0, 0, 314, 322));

        EXPECT_EQ (dialog.getHardwareDots(), (Points { { { 99, 97 }, { 99, 141 } } }));
        EXPECT_EQ (dialog.getVirtualDots(), (Points { { { 99, 205 }, { 99, 249 } } }));
        EXPECT_EQ (dialog.getRecordingDots(), (Points { { { 267, 203 }, { 267, 248 } } }));
        EXPECT_EQ (dialog.getHardwareCurveControls(), (Points { { { 124, 270 }, { 96, 298 } } }));
        EXPECT_EQ (dialog.getVirtualCurveControls(), (Points { { { 182, 237 }, { 182, 282 } } }));

        // 98 / 322 in single precision times 322 truncates to 97: the button sits
        // one pixel higher than drawn, and its faces are cut from there too.
        EXPECT_EQ (dialog.upperButton.getBounds(), juce::Rectangle<int> (15, 97, 42, 42));
        EXPECT_EQ (dialog.lowerButton.getBounds(), juce::Rectangle<int> (15, 206, 42, 42));
    }

    TEST_F (PatchwayLoopbackDialogTest, StartsWithNeitherModeAndDrawsOnlyThePicture)
    {
        // -1 stands for neither button being on, which is distinct from mode 0, the lower button.
        EXPECT_EQ (dialog.getLoopbackState(), -1);
        EXPECT_EQ (countDifferentPixels (snapshot(), unlitPicture (314, 322)), 0);
    }

    // The lower button is asked first, so it wins if both were ever on.
    TEST_F (PatchwayLoopbackDialogTest, LowerButtonIsReadFirst)
    {
        // Without a notification the click handling that switches the other button off does not
        // run, which is how both can be on at once here.
        dialog.upperButton.setToggleState (true, juce::dontSendNotification);
        dialog.lowerButton.setToggleState (true, juce::dontSendNotification);

        EXPECT_EQ (dialog.getLoopbackState(), 0);
    }

    //==============================================================================
    struct ClickSequence
    {
        // The vector lists the clicks in order, true for the upper button and false for the lower.
        // The mode expected at the end is that of the last click, 1 for upper and 0 for lower: {
        // true, false } ends in 0.
        const char* name;
        std::vector<bool> clicksOnUpper;
        int expectedMode;
    };

    // Lets GoogleTest print the case by name in failure messages instead of dumping its bytes. It
    // must stay in the namespace of the type to be found.
    std::ostream& operator<< (std::ostream& os, const ClickSequence& c) { return os << c.name; }

    class PatchwayLoopbackDialogClicks : public PatchwayLoopbackDialogTest,
                                         public ::testing::WithParamInterface<ClickSequence>
    {
    };

    // Every click posts, even on the button that is already on: the panel then
    // sends the same mode to the device again.
    TEST_P (PatchwayLoopbackDialogClicks, EveryClickSelectsItsModeAndPostsOneUpdate)
    {
        const auto& sequence = GetParam();
        putOnDesktop();

        for (auto upper : sequence.clicksOnUpper)
        {
            // The count is taken afresh for each click, so a missing message and a doubled one
            // both fail at the click that caused them.
            const auto before = recorder.messages.size();
            click (upper ? dialog.upperButton : dialog.lowerButton);

            EXPECT_EQ (recorder.messages.size(), before) << "the update must be posted, not delivered inside the click";
            UserInput::pumpMessages();
            EXPECT_EQ (recorder.messages.size(), before + 1);
        }

        EXPECT_EQ (dialog.getLoopbackState(), sequence.expectedMode);
        // Unequal states mean exactly one button is on, which getLoopbackState() alone would not
        // show: it gives 0 for both on as well.
        EXPECT_NE (dialog.upperButton.getToggleState(), dialog.lowerButton.getToggleState());

        for (const auto& message : recorder.messages)
            EXPECT_EQ (message, "loopback_update");
    }

    // The generator makes the case name part of the test name, so names must be unique within the
    // suite and use only letters, digits or underscores.
    INSTANTIATE_TEST_SUITE_P (
        Sequences,
        PatchwayLoopbackDialogClicks,
        ::testing::Values (ClickSequence { "upper", { true }, 1 },
                           ClickSequence { "lower", { false }, 0 },
                           ClickSequence { "upperThenLower", { true, false }, 0 },
                           ClickSequence { "lowerThenUpper", { false, true }, 1 },
                           ClickSequence { "upperAgain", { true, true }, 1 },
                           ClickSequence { "lowerAgain", { false, false }, 0 }),
        [] (const auto& testInfo)
        { return std::string (testInfo.param.name); });

    //==============================================================================
    TEST_F (PatchwayLoopbackDialogTest, ToggleStateWithoutClickNotificationPostsNothing)
    {
        dialog.upperButton.setToggleState (true, juce::dontSendNotification);
        UserInput::pumpMessages();
        EXPECT_EQ (dialog.getLoopbackState(), 1);

        // The upper button is switched off by hand because a silent change of the lower one does
        // not do it.
        dialog.upperButton.setToggleState (false, juce::dontSendNotification);
        dialog.lowerButton.setToggleState (true, juce::dontSendNotification);
        UserInput::pumpMessages();
        EXPECT_EQ (dialog.getLoopbackState(), 0);

        EXPECT_TRUE (recorder.messages.isEmpty());
    }

    // The menu commands switch a mode this way; it must behave as a click does.
    TEST_F (PatchwayLoopbackDialogTest, ToggleStateWithSyncNotificationActsAsAClick)
    {
        dialog.upperButton.setToggleState (true, juce::dontSendNotification);

        // The synchronous notification runs the button's handling before setToggleState() returns,
        // but the update is still posted, so the queue has to be pumped before the recorder is
        // read.
        dialog.lowerButton.setToggleState (true, juce::sendNotificationSync);
        UserInput::pumpMessages();

        EXPECT_FALSE (dialog.upperButton.getToggleState());
        EXPECT_EQ (dialog.getLoopbackState(), 0);
        // Comparing with a list of one also proves that switching the upper button off did not
        // post an update of its own.
        EXPECT_EQ (recorder.messages, juce::StringArray ("loopback_update"));
    }

    //==============================================================================
    struct ModeCase
    {
        // The upper button stands for the hardware mode, 1, and the lower for the virtual mode, 0.
        const char* name;
        bool upper;
        int mode;
    };

    std::ostream& operator<< (std::ostream& os, const ModeCase& c) { return os << c.name; }

    class PatchwayLoopbackDialogModes : public PatchwayLoopbackDialogTest,
                                        public ::testing::WithParamInterface<ModeCase>
    {
    };

    TEST_P (PatchwayLoopbackDialogModes, SelectedModeShowsLitButtonAndGreenCables)
    {
        const auto& c = GetParam();
        putOnDesktop();

        auto& on = c.upper ? dialog.upperButton : dialog.lowerButton;
        auto& off = c.upper ? dialog.lowerButton : dialog.upperButton;
        click (on);
        UserInput::pumpMessages();
        ASSERT_EQ (dialog.getLoopbackState(), c.mode);

        const auto shot = snapshot();
        const auto unlit = unlitPicture (314, 322);
        const auto lit = litPicture (314, 322);

        // Mode 1 runs its cable from the hardware dots and mode 0 from the virtual ones. The
        // recording dots are an end of the cable in both modes and are therefore checked apart
        // from this choice.
        const auto& cabled = c.upper ? dialog.getHardwareDots() : dialog.getVirtualDots();
        const auto& idle = c.upper ? dialog.getVirtualDots() : dialog.getHardwareDots();

        for (auto dot : cabled)
            EXPECT_EQ (pixelAt (shot, dot), cableGreen) << "playback dot " << dot.toString();

        for (auto dot : dialog.getRecordingDots())
            EXPECT_EQ (pixelAt (shot, dot), cableGreen) << "recording dot " << dot.toString();

        // Idle dots are compared with the unlit picture rather than with a fixed colour, so the
        // check is that nothing was painted over them.
        for (auto dot : idle)
            EXPECT_EQ (pixelAt (shot, dot), pixelAt (unlit, dot)) << "idle dot " << dot.toString();

        // The button faces are cut from the full pictures at the button's own place, so the same
        // coordinates can be read in the snapshot and in the reference picture.
        const auto onCentre = on.getBounds().getCentre().toFloat();
        const auto offCentre = off.getBounds().getCentre().toFloat();
        EXPECT_EQ (pixelAt (shot, onCentre), pixelAt (lit, onCentre));
        EXPECT_EQ (pixelAt (shot, offCentre), pixelAt (unlit, offCentre));
    }

    INSTANTIATE_TEST_SUITE_P (Modes,
                              PatchwayLoopbackDialogModes,
                              ::testing::Values (ModeCase { "hardware", true, 1 }, ModeCase { "virtual", false, 0 }),
                              [] (const auto& testInfo)
                              { return std::string (testInfo.param.name); });

    //==============================================================================
    struct SizeCase
    {
        // The two offsets bracket the dot's edge and stay clear of its blended border pixels. A
        // radius of 7.85 is probed at 7 and 9; 5.35 and 5.0 are probed at 4 and 7.
        int width, height;
        float radius, thickness;
        int insideOffset, outsideOffset; // whole-pixel distances left of a dot centre
    };

    std::ostream& operator<< (std::ostream& os, const SizeCase& c) { return os << c.width << "x" << c.height; }

    class PatchwayLoopbackDialogSizes : public PatchwayLoopbackDialogTest,
                                        public ::testing::WithParamInterface<SizeCase>
    {
    };

    // The radius is a fortieth of the width but at least 5, and the thickness is half the radius.
    // Width 314 gives 7.85 and 3.925, and 214 gives 5.35 and 2.675. Width 160 would give 4, so the
    // minimum applies: 5.0 and 2.5.
    TEST_P (PatchwayLoopbackDialogSizes, DotRadiusAndCableThicknessFollowTheWidth)
    {
        const auto& c = GetParam();

        EXPECT_FLOAT_EQ (PatchwayLoopbackDialog::getDotRadius (c.width), c.radius);
        EXPECT_FLOAT_EQ (PatchwayLoopbackDialog::getCableThickness (c.width), c.thickness);
    }

    // A resize rescales picture, button faces, dots and cables together.
    TEST_P (PatchwayLoopbackDialogSizes, ResizedDialogScalesEverythingTogether)
    {
        const auto& c = GetParam();
        dialog.setSize (c.width, c.height);

        const auto sx = (float) c.width / 314.0f;
        const auto sy = (float) c.height / 322.0f;
        // Button bounds are whole pixels cut from fractional positions, so each may be off by up
        // to one. The limit is inclusive because the native size needs it: the upper button is
        // expected at y = 98 and sits at 97.
        const auto near = [] (juce::Rectangle<int> actual, juce::Rectangle<float> expected)
        {
            return std::abs ((float) actual.getX() - expected.getX()) <= 1.0f
                   && std::abs ((float) actual.getY() - expected.getY()) <= 1.0f
                   && std::abs ((float) actual.getWidth() - expected.getWidth()) <= 1.0f
                   && std::abs ((float) actual.getHeight() - expected.getHeight()) <= 1.0f;
        };
        EXPECT_TRUE (near (dialog.upperButton.getBounds(), { 15 * sx, 98 * sy, 42 * sx, 42 * sy }))
            << dialog.upperButton.getBounds().toString();
        EXPECT_TRUE (near (dialog.lowerButton.getBounds(), { 15 * sx, 206 * sy, 42 * sx, 42 * sy }))
            << dialog.lowerButton.getBounds().toString();
        EXPECT_NEAR (dialog.getHardwareDots()[0].x, 99 * sx, 1.0f);
        EXPECT_NEAR (dialog.getRecordingDots()[1].y, 248 * sy, 1.0f);

        // Faces cut at the old size would show as a seam around the buttons.
        EXPECT_EQ (countDifferentPixels (snapshot(), unlitPicture (c.width, c.height), 8), 0);
    }

    TEST_P (PatchwayLoopbackDialogSizes, DotsArePaintedAtTheRadiusForTheWidth)
    {
        const auto& c = GetParam();
        dialog.setSize (c.width, c.height);
        // Switched on silently: the cables and dots follow the toggle state when painting, so
        // neither a click nor a message is needed before the snapshot.
        dialog.upperButton.setToggleState (true, juce::dontSendNotification);

        const auto shot = snapshot();
        const auto unlit = unlitPicture (c.width, c.height);

        // Left of a hardware dot nothing but the dot itself is drawn.
        for (auto dot : dialog.getHardwareDots())
        {
            // At width 314 the first dot is at x = 99 and its left edge at 99 - 7.85 = 91.15.
            // Column 92 lies wholly inside and column 90 wholly outside, while column 91 is
            // blended and is skipped.
            const auto inside = dot.translated ((float) -c.insideOffset, 0.0f);
            const auto outside = dot.translated ((float) -c.outsideOffset, 0.0f);
            EXPECT_EQ (pixelAt (shot, dot), cableGreen);
            EXPECT_EQ (pixelAt (shot, inside), cableGreen) << inside.toString();
            EXPECT_EQ (pixelAt (shot, outside), pixelAt (unlit, outside)) << outside.toString();
        }
    }

    // The native size, a reduced size where the radius still follows the width, and one small
    // enough to reach the minimum radius.
    INSTANTIATE_TEST_SUITE_P (Widths,
                              PatchwayLoopbackDialogSizes,
                              ::testing::Values (SizeCase { 314, 322, 7.85f, 3.925f, 7, 9 },
                                                 SizeCase { 214, 219, 5.35f, 2.675f, 4, 7 },
                                                 SizeCase { 160, 164, 5.0f, 2.5f, 4, 7 }),
                              [] (const auto& testInfo)
                              { return std::to_string (testInfo.param.width) + "x" + std::to_string (testInfo.param.height); });

    //==============================================================================
    // The panel's dialog, hidden nearly all the time, holds its pictures only
    // while it is on the screen.
    class PatchwayLoopbackDialogOnScreenOnly : public ::testing::Test
    {
    protected:
        juce::Image snapshot()
        {
            return dialog.createComponentSnapshot (dialog.getLocalBounds(), true, 1.0f);
        }

        // A snapshot of a component that is not opaque starts out transparent, so a count of 0
        // means that painting left nothing at all. Even a faint pixel counts.
        static int drawnPixels (const juce::Image& image)
        {
            int count = 0;

            for (int y = 0; y < image.getHeight(); ++y)
                for (int x = 0; x < image.getWidth(); ++x)
                    if (image.getPixelAt (x, y).getAlpha() != 0)
                        ++count;

            return count;
        }

        GuiTestSupport::ForgivingXErrors xErrors;
        juce::ScopedJuceInitialiser_GUI gui;
        PatchwayLoopbackDialog dialog { PatchwayLoopbackDialog::Pictures::onlyOnScreen };
    };

    TEST_F (PatchwayLoopbackDialogOnScreenOnly, MadeOnTheScreenAtTheCurrentSizeAndLetGoOffIt)
    {
        EXPECT_EQ (dialog.getBounds(), juce::Rectangle<int> (0, 0, 314, 322));
        EXPECT_EQ (drawnPixels (snapshot()), 0);

        // Laid out while hidden: the geometry follows, the pictures do not.
        dialog.setSize (214, 219);
        // The fractions are dropped: 15 * 214 / 314 = 10.2 gives 10, 98 * 219 / 322 = 66.7 gives
        // 66, and 42 scales to 28.6 across and down, which gives 28.
        EXPECT_EQ (dialog.upperButton.getBounds(), juce::Rectangle<int> (10, 66, 28, 28));
        EXPECT_EQ (drawnPixels (snapshot()), 0);

        // The second round shows that the pictures come back after having been let go, not just
        // that they are made once.
        for (int round = 0; round < 2; ++round)
        {
            dialog.setVisible (true);
            dialog.addToDesktop (0);
            ASSERT_TRUE (dialog.isShowing());
            EXPECT_EQ (countDifferentPixels (snapshot(), unlitPicture (214, 219), 8), 0) << round;

            // The lit face is there too.
            dialog.upperButton.setToggleState (true, juce::dontSendNotification);
            const auto lit = litPicture (214, 219);
            const auto centre = dialog.upperButton.getBounds().getCentre().toFloat();
            EXPECT_EQ (pixelAt (snapshot(), centre), pixelAt (lit, centre)) << round;
            // Back to off, or the next round's comparison with the unlit picture would meet a lit
            // button and cables.
            dialog.upperButton.setToggleState (false, juce::dontSendNotification);

            // The blank snapshot is taken before removeFromDesktop(), so hiding by itself must be
            // enough to release the pictures.
            dialog.setVisible (false);
            EXPECT_EQ (drawnPixels (snapshot()), 0) << round;
            dialog.removeFromDesktop();
        }
    }

    TEST_F (PatchwayLoopbackDialogOnScreenOnly, InAWindowItFollowsTheWindowShownAndHidden)
    {
        juce::DocumentWindow window ("Loopback", juce::Colours::lightgrey, 0, false);
        // The dialog belongs to the fixture, so the window must not delete it. Passing true fits
        // the window to its content, which keeps the dialog at 314 x 322 for the comparison below.
        window.setContentNonOwned (&dialog, true);
        EXPECT_EQ (drawnPixels (snapshot()), 0);

        for (int round = 0; round < 2; ++round)
        {
            window.addToDesktop();
            window.setVisible (true);
            // The dialog's own visibility does not change in these rounds. It starts and stops
            // showing because its parent window does, and it has to notice that.
            ASSERT_TRUE (dialog.isShowing());
            EXPECT_EQ (countDifferentPixels (snapshot(), unlitPicture (314, 322), 8), 0) << round;

            // Hidden, the window stays on the desktop: only its hiding says so.
            window.setVisible (false);
            EXPECT_EQ (drawnPixels (snapshot()), 0) << round;
            window.removeFromDesktop();
        }

        // Detaches the dialog before the window, a local, is destroyed; the dialog itself lives on
        // until the fixture goes.
        window.clearContentComponent();
    }
} // namespace
