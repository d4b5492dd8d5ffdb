// Where a window restored from the settings may come up: its title bar and
// menu strip on a screen, smaller within the size rules when the screen is.

#include "dialogs/ReachableBounds.h"

#include <gtest/gtest.h>

namespace
{
    using Rect = juce::Rectangle<int>;

    struct WithinCase
    {
        const char* name;
        Rect content;
        Rect area;
        Rect expected;
    };

    // The main window's rules: the picture area 226 x 290 to 452 x 580 in its
    // proportions, a 24 px menu strip above it; a frame with a 20 px title bar.
    const juce::BorderSize<int> frame { 20, 1, 5, 1 };
    constexpr int strip = 24;
    const Rect screen { 0, 0, 1280, 1024 };

    const WithinCase withinCases[] = {
        { "alreadyReachable", { 100, 100, 316, 429 }, screen, { 100, 100, 316, 429 } },
        { "offRightAndBottom", { 1245, 990, 316, 429 }, screen, { 963, 990, 316, 429 } },
        { "offTopAndLeft", { -407, -546, 316, 429 }, screen, { 1, 20, 316, 429 } },
        { "farBelow", { 300, 5000, 316, 429 }, screen, { 300, 1000, 316, 429 } },
        { "onASecondScreen", { 3500, -80, 316, 429 }, { 1280, 0, 1920, 1080 }, { 2883, 20, 316, 429 } },
        { "screenTooSmallShrinks", { 50, 50, 452, 604 }, { 0, 0, 640, 480 }, { 50, 21, 335, 454 } },
        { "screenBelowTheSmallestSize", { 50, 50, 452, 604 }, { 0, 0, 200, 200 }, { 1, 20, 226, 314 } },
    };

    class ReachableWithinTest : public ::testing::TestWithParam<WithinCase>
    {
    };
} // namespace

TEST_P (ReachableWithinTest, TitleBarAndStripEndOnTheArea)
{
    const auto& c = GetParam();
    juce::ComponentBoundsConstrainer rules;
    rules.setFixedAspectRatio (226.0 / 290.0);
    rules.setSizeLimits (226, 290, 452, 580);

    const auto result = ReachableBounds::within (c.content, frame, strip, c.area, rules);

    EXPECT_EQ (result, c.expected) << result.toString();
}

INSTANTIATE_TEST_SUITE_P (Places, ReachableWithinTest, ::testing::ValuesIn (withinCases), [] (const auto& testInfo)
                          { return std::string (testInfo.param.name); });

TEST (ReachableBoundsTest, OnlyNumbersAScreenCanHaveArePlausible)
{
    struct Case
    {
        const char* state;
        bool plausible;
    };

    const Case cases[] = {
        { "1245 990 316 429", true },
        { "fs 0 0 452 604", true },
        { "100 100 316 429 frame 22 1 5 1", true },
        { "-407 -546 316 429", true },
        { "", true },
        { "not a position", true },
        { "99999999999 99999999999 99999999999 99999999999", false },
        { "100 100 316 429 frame 99999999999 1 5 1", false },
        { "-2000000 0 316 429", false },
        { "2147483647 0 316 429", false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (ReachableBounds::hasPlausibleNumbers (c.state), c.plausible) << c.state;
}
