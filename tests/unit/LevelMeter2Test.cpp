#include "widgets/LevelMeter2.h"

#include "WidgetTestSupport.h"

#include <vector>

namespace
{
    using widget_test::GuiTest;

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
        LevelMeter2 fresh;

        EXPECT_EQ (fresh.getWidth(), 10);
        EXPECT_EQ (fresh.getHeight(), 10);
        EXPECT_EQ (fresh.levelSource, nullptr);
        EXPECT_EQ (fresh.displayLevel, 0);
        EXPECT_EQ (fresh.levelCeiling, 123);
        EXPECT_TRUE (fresh.isTimerRunning());
        EXPECT_EQ (fresh.getTimerInterval(), 60);
    }

    TEST_F (LevelMeter2Test, MapsReadingsOnTheLogarithmicScale)
    {
        struct Case
        {
            int reading;
            int level;
        };

        const Case cases[] = { { 0, 0 }, { 1, 18 }, { 3, 36 }, { 7, 54 }, { 15, 73 }, { 31, 91 }, { 63, 109 }, { 100, 121 }, { 123, 126 }, { 124, 126 }, { 127, 126 } };

        for (const auto& c : cases)
        {
            meter.displayLevel = 0;
            EXPECT_EQ (tickWithReading (c.reading), c.level) << "reading " << c.reading;
        }
    }

    TEST_F (LevelMeter2Test, ALowerCeilingClampsReadingsBeforeTheMapping)
    {
        meter.levelCeiling = 63;

        EXPECT_EQ (tickWithReading (100), 109);
    }

    TEST_F (LevelMeter2Test, FallsFromTheTopToSilenceInSixtyFourTicks)
    {
        ASSERT_EQ (tickWithReading (127), 126);

        std::vector<int> levels;

        while (meter.displayLevel > 0 && levels.size() < 200)
            levels.push_back (tickWithReading (0));

        ASSERT_EQ (levels.size(), 64u);
        EXPECT_EQ (levels[0], 124);
        EXPECT_EQ (levels[1], 122);
        EXPECT_EQ (levels[61], 2);
        EXPECT_EQ (levels[62], 1);
        EXPECT_EQ (levels[63], 0);
    }

    TEST_F (LevelMeter2Test, FallsByOneOnlyBelowThree)
    {
        struct Case
        {
            int from;
            int to;
        };

        const Case cases[] = { { 4, 2 }, { 3, 1 }, { 2, 1 }, { 1, 0 }, { 0, 0 } };

        for (const auto& c : cases)
        {
            meter.displayLevel = c.from;
            EXPECT_EQ (tickWithReading (0), c.to) << "from " << c.from;
        }
    }

    TEST_F (LevelMeter2Test, RisesAtOnceButOnlyWhenTheTargetReachesTheBar)
    {
        meter.displayLevel = 120;
        EXPECT_EQ (tickWithReading (63), 118) << "target 109 is below the bar: it keeps falling";

        meter.displayLevel = 100;
        EXPECT_EQ (tickWithReading (63), 109) << "target 109 is above the bar: it jumps";

        meter.displayLevel = 109;
        EXPECT_EQ (tickWithReading (63), 109) << "target equal to the bar holds it";
    }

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
        idle.displayLevel = 40;

        idle.timerCallback();

        EXPECT_EQ (idle.displayLevel, 40);
    }

    TEST_F (LevelMeter2Test, ItsOwnTimerReadsTheSource)
    {
        *meter.levelSource = 1;

        for (auto i = 0; i < 500 && meter.displayLevel != 18; ++i)
            widget_test::pumpMessages (10);

        EXPECT_EQ (meter.displayLevel, 18);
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
            meter.setSize (20, 288);
        }

        /** The first row of column 10 that shows the lit picture, or 288. */
        int firstLitRow()
        {
            const auto snapshot = widget_test::snapshotOf (meter);

            for (auto y = 0; y < snapshot.getHeight(); ++y)
                if (widget_test::isNear (snapshot.getPixelAt (10, y), litColour))
                    return y;

            return snapshot.getHeight();
        }

        LevelMeter2 meter;
    };

    TEST_F (LevelMeter2PaintTest, LightsTheRowsFromTheBarTopToTheBottom)
    {
        struct Case
        {
            int level;
            int top;
        };

        const Case cases[] = { { 0, 288 }, { 1, 286 }, { 18, 248 }, { 64, 144 }, { 126, 5 } };

        for (const auto& c : cases)
        {
            meter.displayLevel = c.level;
            const auto snapshot = widget_test::snapshotOf (meter);

            EXPECT_EQ (firstLitRow(), c.top) << "level " << c.level;

            for (const auto x : { 0, 19 })
            {
                EXPECT_TRUE (widget_test::isNear (snapshot.getPixelAt (x, 287), c.level > 0 ? litColour : darkColour)) << "level " << c.level;
                EXPECT_TRUE (widget_test::isNear (snapshot.getPixelAt (x, c.top - 1), darkColour)) << "level " << c.level;
            }
        }
    }

    TEST_F (LevelMeter2PaintTest, FollowsTheComponentSizeAfterAResize)
    {
        meter.setSize (10, 144);
        meter.displayLevel = 64;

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
        meter.setSize (20, 287);
        auto snapshot = widget_test::snapshotOf (meter);
        EXPECT_TRUE (widget_test::isNear (snapshot.getPixelAt (10, 280), darkColour)) << "no lit picture: no bar";

        meter.sourceImageOff = {};
        meter.setSize (20, 288);
        snapshot = widget_test::snapshotOf (meter);
        EXPECT_EQ (snapshot.getPixelAt (10, 280).getAlpha(), 0) << "no pictures: nothing drawn";
    }

    TEST_F (LevelMeter2PaintTest, AZeroSizeMeterHasNoPictures)
    {
        meter.setSize (0, 288);

        EXPECT_FALSE (meter.meterImageOn.isValid());
        EXPECT_FALSE (meter.meterImageOff.isValid());
    }
} // namespace
