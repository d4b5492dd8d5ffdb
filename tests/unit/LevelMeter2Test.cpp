/*
 * Checks a level meter in two stages: how a reading becomes the shown level, and how that level
 * becomes lit rows on the screen. Levels count half decibels up from -60 dBFS, so 120 stands for 0
 * dBFS. The first fixture gives the meter a source and mostly calls its timer callback by hand,
 * which makes the number of ticks exact. The second sets the level directly and looks at pixels in
 * snapshots, with one plain colour for the unlit picture and another for the lit one.
 */
#include "widgets/LevelMeter2.h"

#include "WidgetTestSupport.h"

#include <limits>
#include <vector>

namespace
{
    using widget_test::GuiTest;

    // Both are opaque, so a pixel with alpha 0 can only mean that neither picture was drawn there.
    const auto darkColour = juce::Colour (0xff101830);
    const auto litColour = juce::Colour (0xff30d040);

    class LevelMeter2Test : public GuiTest
    {
    protected:
        LevelMeter2Test()
        {
            // Handed over for the meter's lifetime: the meter deletes it, so a
            // missing or doubled delete shows in the sanitizer build.
            meter.levelSource = new juce::int8 (0);
        }

        // Runs one timer tick by hand and returns the level after it. The level carries over
        // between calls, so tests that need a certain start set displayLevel first. The reading
        // must fit in an int8, from -128 to 127.
        int tickWithReading (int reading)
        {
            *meter.levelSource = static_cast<juce::int8> (reading);
            meter.timerCallback();
            return meter.displayLevel;
        }

        LevelMeter2 meter;
    };

    //==============================================================================
    TEST_F (LevelMeter2Test, StartsIdleAtTenByTenWithTheDocumentedDefaults)
    {
        // A separate meter, because the fixture's own already has a source.
        LevelMeter2 fresh;

        EXPECT_EQ (fresh.getWidth(), 10);
        EXPECT_EQ (fresh.getHeight(), 10);
        EXPECT_EQ (fresh.levelSource, nullptr);
        EXPECT_EQ (fresh.displayLevel, 0);
        EXPECT_EQ (fresh.levelCeiling, LevelMeter2::fullScale);
        EXPECT_TRUE (fresh.isTimerRunning());
        EXPECT_EQ (fresh.getTimerInterval(), 60);
    }

    // The reading is twice the distance from -60 dB, so -12 dB gives 2 * 48 = 96.
    TEST_F (LevelMeter2Test, APeakInDecibelsBecomesHalfDecibelsAboveTheBottom)
    {
        struct Case
        {
            float decibels;
            int reading;
        };

        // -12.26 dB comes to 95.48 and -12.24 dB to 95.52, which pins rounding to the nearest
        // step. Peaks above 0 dBFS keep their value up to 127, the largest int8, while NaN and
        // negative infinity count as silence.
        const Case cases[] = { { 0.0f, 120 },
                               { -12.0f, 96 },
                               { -30.0f, 60 },
                               { -59.5f, 1 },
                               { -59.8f, 0 },
                               { -60.0f, 0 },
                               { -144.0f, 0 },
                               { -std::numeric_limits<float>::infinity(), 0 },
                               { std::numeric_limits<float>::quiet_NaN(), 0 },
                               { -12.26f, 95 },
                               { -12.24f, 96 },
                               { 3.0f, 126 },
                               { std::numeric_limits<float>::infinity(), 127 } };

        for (const auto& c : cases)
            EXPECT_EQ (LevelMeter2::readingFor (c.decibels), c.reading) << "dBFS " << c.decibels;
    }

    TEST_F (LevelMeter2Test, ReadingsAboveFullScaleShowFullScale)
    {
        EXPECT_EQ (tickWithReading (127), LevelMeter2::fullScale);

        meter.levelCeiling = 60;
        // Back to the bottom, so that the next tick is a rise. From full scale the bar would only
        // fall one step towards 60, and the ceiling would not show.
        meter.displayLevel = 0;
        EXPECT_EQ (tickWithReading (100), 60) << "a lower ceiling clamps first";
    }

    // From 120, 59 ticks of two levels reach 2, and the last two ticks go to 1 and then 0, which
    // makes 61.
    TEST_F (LevelMeter2Test, FallsFromTheTopToSilenceInSixtyOneTicks)
    {
        ASSERT_EQ (tickWithReading (120), 120);

        std::vector<int> levels;

        // The limit of 200 ends the loop if the level never reaches the bottom, so the test fails
        // instead of hanging.
        while (meter.displayLevel > 0 && levels.size() < 200)
            levels.push_back (tickWithReading (0));

        // 1 dB a tick of 60 ms: from 0 dBFS to the bottom in about 3.7 s.
        ASSERT_EQ (levels.size(), 61u);
        EXPECT_EQ (levels[0], 118);
        EXPECT_EQ (levels[58], 2);
        EXPECT_EQ (levels[59], 1);
        EXPECT_EQ (levels[60], 0);
    }

    TEST_F (LevelMeter2Test, FallsByOneOnlyBelowThree)
    {
        struct Case
        {
            int from;
            int to;
        };

        // 3 still drops by two, to 1, but 2 drops by one. 0 stays where it is and does not turn
        // negative.
        const Case cases[] = { { 4, 2 }, { 3, 1 }, { 2, 1 }, { 1, 0 }, { 0, 0 } };

        for (const auto& c : cases)
        {
            meter.displayLevel = c.from;
            EXPECT_EQ (tickWithReading (0), c.to) << "from " << c.from;
        }
    }

    // The bar jumps up but sinks gradually: at 100 with a reading of 96 it shows 98 after one
    // tick, not 96.
    TEST_F (LevelMeter2Test, RisesAtOnceButOnlyWhenTheTargetReachesTheBar)
    {
        meter.displayLevel = 100;
        EXPECT_EQ (tickWithReading (96), 98) << "target below the bar: it keeps falling";

        meter.displayLevel = 80;
        EXPECT_EQ (tickWithReading (96), 96) << "target above the bar: it jumps";

        meter.displayLevel = 96;
        EXPECT_EQ (tickWithReading (96), 96) << "target equal to the bar holds it";
    }

    // A negative reading neither freezes the bar nor pulls it below the bottom: 10 falls to 8 as
    // it would in silence, and 0 stays 0.
    TEST_F (LevelMeter2Test, NegativeReadingsCountAsBelowEveryLevel)
    {
        for (const auto reading : { -1, -2, -64, -128 })
        {
            meter.displayLevel = 10;
            EXPECT_EQ (tickWithReading (reading), 8) << "reading " << reading;

            meter.displayLevel = 0;
            EXPECT_EQ (tickWithReading (reading), 0) << "reading " << reading;
        }
    }

    TEST_F (LevelMeter2Test, WithoutASourceTheLevelStays)
    {
        LevelMeter2 idle;
        // Above zero, so that a fall would be noticed if a missing source were taken for silence.
        idle.displayLevel = 40;

        idle.timerCallback();

        EXPECT_EQ (idle.displayLevel, 40);
    }

    TEST_F (LevelMeter2Test, ItsOwnTimerReadsTheSource)
    {
        *meter.levelSource = 18;

        // Waits for up to about five seconds of message pumping, but a single tick is enough, as
        // the bar jumps from 0 straight to 18. Once there, an equal reading holds it.
        for (auto i = 0; i < 500 && meter.displayLevel != 18; ++i)
            widget_test::pumpMessages (10);

        EXPECT_EQ (meter.displayLevel, 18);
    }

    TEST_F (LevelMeter2Test, AScreenReaderReadsTheShownLevelInDecibels)
    {
        // JUCE gives a component an accessibility handler only while it is in a window on the
        // desktop.
        widget_test::TestWindow window ({ 100, 100, 100, 320 });
        meter.setBounds (10, 10, 20, 288);
        meter.setTitle ("Input left level");
        window.addAndMakeVisible (meter);

        auto* handler = meter.getAccessibilityHandler();
        ASSERT_NE (handler, nullptr);
        EXPECT_EQ (handler->getRole(), juce::AccessibilityRole::progressBar);
        EXPECT_EQ (handler->getTitle(), "Input left level");

        auto* value = handler->getValueInterface();
        ASSERT_NE (value, nullptr);
        EXPECT_TRUE (value->isReadOnly());

        // The text is level / 2 - 60, so 96 reads as -12 dB. Level 0 has its own wording, since it
        // stands for everything too quiet to show.
        const std::pair<int, const char*> cases[] = { { 0, "below -60 dB" }, { 1, "-59.5 dB" }, { 96, "-12 dB" }, { 120, "0 dB" } };

        for (const auto& [level, text] : cases)
        {
            // No tick comes between the change and the query, so the value must be worked out from
            // displayLevel when it is asked for.
            meter.displayLevel = level;
            EXPECT_EQ (value->getCurrentValueAsString(), text) << "level " << level;
        }

        meter.displayLevel = 95;
        EXPECT_DOUBLE_EQ (value->getCurrentValue(), -12.5);
        EXPECT_DOUBLE_EQ (value->getRange().getMinimumValue(), -60.0);
        EXPECT_DOUBLE_EQ (value->getRange().getMaximumValue(), 0.0);
    }

    //==============================================================================
    class LevelMeter2PaintTest : public GuiTest
    {
    protected:
        LevelMeter2PaintTest()
        {
            // Half-size sources: what is drawn must be the pictures rescaled to the meter.
            meter.sourceImageOff = widget_test::solidImage (10, 144, darkColour);
            meter.sourceImageOn = widget_test::solidImage (10, 144, litColour);
            // Comes after the pictures are set, because the change of size is what makes the meter
            // scale them.
            meter.setSize (20, 288);
        }

        /** The first row of column 10 that shows the lit picture, or 288. */
        int firstLitRow()
        {
            const auto snapshot = widget_test::snapshotOf (meter);

            for (auto y = 0; y < snapshot.getHeight(); ++y)
                if (widget_test::isNear (snapshot.getPixelAt (10, y), litColour))
                    return y;

            // No lit row at all gives the height, the same number as a bar of no length: 288 for
            // level 0.
            return snapshot.getHeight();
        }

        // Has no source, so a timer tick leaves the levels set by these tests alone.
        LevelMeter2 meter;
    };

    TEST_F (LevelMeter2PaintTest, LightsTheRowsFromTheBarTopToTheBottom)
    {
        struct Case
        {
            int level;
            int top;
        };

        // The whole strip is the scale: 2.4 rows a level.
        const Case cases[] = { { 0, 288 }, { 1, 286 }, { 60, 144 }, { 96, 58 }, { 120, 0 } };

        for (const auto& c : cases)
        {
            meter.displayLevel = c.level;
            const auto snapshot = widget_test::snapshotOf (meter);

            EXPECT_EQ (firstLitRow(), c.top) << "level " << c.level;

            // The outermost columns show that the bar spans the full width; firstLitRow looks at
            // column 10 only.
            for (const auto x : { 0, 19 })
            {
                EXPECT_TRUE (widget_test::isNear (snapshot.getPixelAt (x, 287), c.level > 0 ? litColour : darkColour)) << "level " << c.level;

                // At full level the bar starts on row 0 and there is no row above it to look at.
                if (c.top > 0)
                {
                    EXPECT_TRUE (widget_test::isNear (snapshot.getPixelAt (x, c.top - 1), darkColour)) << "level " << c.level;
                }
            }
        }
    }

    TEST_F (LevelMeter2PaintTest, TheScaleRunsBetweenThePicturesMarks)
    {
        // The panel's strip: 0 dBFS on row 1, -60 dBFS on row 286 of 288.
        meter.topMarkFraction = 1.0f / 288.0f;
        // The marks are fractions of the height. Between rows 1 and 286 a level is 285 / 120 =
        // 2.375 rows, so level 60 starts at 286 - 142.5 = 143.5, rounded to 144, and level 1 at
        // 284 rather than 286.
        meter.bottomMarkFraction = 286.0f / 288.0f;

        const std::pair<int, int> cases[] = { { 120, 1 }, { 96, 58 }, { 60, 144 }, { 1, 284 } };

        for (const auto& [level, top] : cases)
        {
            meter.displayLevel = level;
            EXPECT_EQ (firstLitRow(), top) << "level " << level;
        }
    }

    TEST_F (LevelMeter2PaintTest, PicturesAtAHigherScaleAreDrawnPixelForPixel)
    {
        // Pictures of the physical pixels at scale 2, a stripe every other
        // row: rescaled to the logical size they would blur into one colour.
        juce::Image striped (juce::Image::RGB, 40, 576, false);

        for (auto y = 0; y < 576; ++y)
            for (auto x = 0; x < 40; ++x)
                striped.setPixelAt (x, y, y % 2 == 0 ? litColour : darkColour);

        meter.sourceImageOn = striped;
        meter.pictureScale = 2.0;
        // Called by hand, because the new picture and scale come without a change of size that
        // would trigger it.
        meter.resized();
        // At full level the lit picture fills the meter, so the dark rows checked below are its
        // own stripes and not the unlit picture.
        meter.displayLevel = 120;

        EXPECT_EQ (meter.meterImageOn.getBounds(), juce::Rectangle<int> (0, 0, 40, 576));

        const auto snapshot = meter.createComponentSnapshot (meter.getLocalBounds(), true, 2.0f);
        ASSERT_EQ (snapshot.getHeight(), 576);
        EXPECT_TRUE (widget_test::isNear (snapshot.getPixelAt (10, 300), litColour));
        EXPECT_TRUE (widget_test::isNear (snapshot.getPixelAt (10, 301), darkColour));
    }

    // At half the height a level is 1.2 rows, so level 60 lights everything from row 144 - 72 = 72
    // down.
    TEST_F (LevelMeter2PaintTest, FollowsTheComponentSizeAfterAResize)
    {
        meter.setSize (10, 144);
        meter.displayLevel = 60;

        EXPECT_EQ (meter.meterImageOn.getBounds(), juce::Rectangle<int> (0, 0, 10, 144));
        EXPECT_EQ (meter.meterImageOff.getBounds(), juce::Rectangle<int> (0, 0, 10, 144));

        const auto snapshot = widget_test::snapshotOf (meter);
        EXPECT_TRUE (widget_test::isNear (snapshot.getPixelAt (5, 71), darkColour));
        EXPECT_TRUE (widget_test::isNear (snapshot.getPixelAt (5, 72), litColour));
    }

    TEST_F (LevelMeter2PaintTest, MissingPicturesAreSimplyNotDrawn)
    {
        meter.displayLevel = 64;

        meter.sourceImageOn = {};
        // One row less than before, only so that the size changes and the scaled pictures are made
        // anew. Row 280 lies well inside the bar at level 64, so a bar drawn anyway would show
        // there.
        meter.setSize (20, 287);
        auto snapshot = widget_test::snapshotOf (meter);
        EXPECT_TRUE (widget_test::isNear (snapshot.getPixelAt (10, 280), darkColour)) << "no lit picture: no bar";

        meter.sourceImageOff = {};
        meter.setSize (20, 288);
        snapshot = widget_test::snapshotOf (meter);
        EXPECT_EQ (snapshot.getPixelAt (10, 280).getAlpha(), 0) << "no pictures: nothing drawn";
    }

    // The pictures scaled for the earlier 20 by 288 size must be dropped, not kept, when there is
    // no area left to draw on.
    TEST_F (LevelMeter2PaintTest, AZeroSizeMeterHasNoPictures)
    {
        meter.setSize (0, 288);

        EXPECT_FALSE (meter.meterImageOn.isValid());
        EXPECT_FALSE (meter.meterImageOff.isValid());
    }
} // namespace
