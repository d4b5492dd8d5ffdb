/*
 * Feeds WindowPlacementKeeper::frameInWindowState window-state strings, one per parameterised
 * test, and compares the border it reads from each with the expected one.
 */
#include "dialogs/WindowPlacementKeeper.h"

#include <gtest/gtest.h>

namespace
{
    struct FrameCase
    {
        const char* state;
        juce::BorderSize<int> frame;
    };

    class FrameInWindowStateTest : public ::testing::TestWithParam<FrameCase>
    {
    };
} // namespace

TEST_P (FrameInWindowStateTest, ReadsTheFrameAsTheFrameworkDoes)
{
    const auto& c = GetParam();
    // The parameterised tests are told apart by index alone, so a failure prints its string too.
    EXPECT_EQ (WindowPlacementKeeper::frameInWindowState (c.state), c.frame) << c.state;
}

// Extra spaces and a leading fs change nothing, but the word frame must be followed by exactly
// four numbers: with two, five or another word the border is empty.
INSTANTIATE_TEST_SUITE_P (States, FrameInWindowStateTest,
                          ::testing::Values (FrameCase { "300 200 452 604 frame 28 1 1 1", { 28, 1, 1, 1 } },
                                             FrameCase { "fs 300 200 452 604 frame 28 1 1 1", { 28, 1, 1, 1 } },
                                             FrameCase { "  300  200 452 604  frame 22 4 4 4 ", { 22, 4, 4, 4 } },
                                             FrameCase { "300 200 452 604", {} },
                                             FrameCase { "", {} },
                                             FrameCase { "300 200 452 604 frame 28 1", {} },
                                             FrameCase { "300 200 452 604 frame 28 1 1 1 9", {} },
                                             FrameCase { "300 200 452 604 border 28 1 1 1", {} }));
