/*
 * Checks how BorderBoundsConstrainer limits a window's size by calling checkBounds directly with
 * made-up drags, so no real window is needed. With an empty frame border, the size must match what
 * a plain JUCE constrainer gives under the same rules, while the position must stay as proposed.
 * With a border set, the result is compared with fixed bounds in which the rules limit the content
 * and the frame is added to it. Each test makes its own constrainer, gives it its rules through
 * applyRules and only then calls constrain.
 */
#include "dialogs/BorderBoundsConstrainer.h"

#include <gtest/gtest.h>

namespace
{
    struct WindowRules
    {
        const char* name;
        // Width divided by height, the form setFixedAspectRatio expects.
        double aspectRatio;
        int minWidth, minHeight, maxWidth, maxHeight;
    };

    // GoogleTest finds this through the argument's namespace and prints the name in failure
    // messages; without it the parameter would show as raw bytes.
    std::ostream& operator<< (std::ostream& os, const WindowRules& r) { return os << r.name; }

    const WindowRules mainWindowRules { "mainWindow", 226.0 / 290.0, 226, 290, 452, 580 };
    // The division is done in single precision and only then widened, so the value is not exactly
    // the double 314.0 / 322.0.
    const WindowRules loopbackWindowRules { "loopbackWindow", (double) (314.0f / 322.0f), 214, 229, 314, 322 };

    void applyRules (juce::ComponentBoundsConstrainer& c, const WindowRules& rules)
    {
        c.setFixedAspectRatio (rules.aspectRatio);
        c.setSizeLimits (rules.minWidth, rules.minHeight, rules.maxWidth, rules.maxHeight);
    }

    struct Edges
    {
        // Same order as the last four arguments of checkBounds; the constants below are filled by
        // position, so reordering these fields would silently change which edge is dragged.
        bool top, left, bottom, right;
    };

    constexpr Edges bottomRight { false, false, true, true };
    constexpr Edges leftOnly { false, true, false, false };
    constexpr Edges topOnly { true, false, false, false };
    constexpr Edges rightOnly { false, false, false, true };
    constexpr Edges topLeft { true, true, false, false };

    const juce::Rectangle<int> screen { 0, 0, 1920, 1080 };

    // checkBounds changes the rectangle it is given, so proposed is taken by value: the caller's
    // copy stays as it was and can still be compared with the result.
    juce::Rectangle<int> constrain (juce::ComponentBoundsConstrainer& c,
                                    juce::Rectangle<int> proposed,
                                    juce::Rectangle<int> previous,
                                    Edges edges)
    {
        c.checkBounds (proposed, previous, screen, edges.top, edges.left, edges.bottom, edges.right);
        return proposed;
    }

    //==============================================================================
    struct ZeroBorderCase
    {
        const char* name;
        juce::Rectangle<int> proposed;
        juce::Rectangle<int> previous;
        Edges edges;
    };

    std::ostream& operator<< (std::ostream& os, const ZeroBorderCase& c) { return os << c.name; }

    // Combining the two rule sets with the seven drags gives 14 tests.
    class BorderBoundsConstrainerZeroBorder
        : public ::testing::TestWithParam<std::tuple<WindowRules, ZeroBorderCase>>
    {
    };

    // Without a frame border (also the state before the owner sets one) the size
    // is exactly what the base rules give, but the proposed position is kept.
    TEST_P (BorderBoundsConstrainerZeroBorder, SizeIsTheBaseRulesAndPositionIsKept)
    {
        const auto& [rules, drag] = GetParam();

        BorderBoundsConstrainer constrainer;
        applyRules (constrainer, rules);
        juce::ComponentBoundsConstrainer base;
        applyRules (base, rules);

        // Checks the precondition of the comparison below: with a border already set, the sizes
        // could differ from the base rules for that reason alone.
        ASSERT_EQ (constrainer.frameBorder, juce::BorderSize<int>());

        // Both constrainers get identical input. The base result serves only for its size, because
        // JUCE may move the position when the left or top edge is dragged.
        const auto result = constrain (constrainer, drag.proposed, drag.previous, drag.edges);
        const auto expected = constrain (base, drag.proposed, drag.previous, drag.edges);

        EXPECT_EQ (result.getWidth(), expected.getWidth());
        EXPECT_EQ (result.getHeight(), expected.getHeight());
        EXPECT_EQ (result.getPosition(), drag.proposed.getPosition());
    }

    // The generated names join both parts, as in mainWindow_tooLarge, so the same drag under two
    // rule sets still has a unique name.
    INSTANTIATE_TEST_SUITE_P (
        Drags,
        BorderBoundsConstrainerZeroBorder,
        ::testing::Combine (
            ::testing::Values (mainWindowRules, loopbackWindowRules),
            ::testing::Values (
                ZeroBorderCase { "withinLimits", { 50, 60, 300, 300 }, { 50, 60, 250, 280 }, bottomRight },
                ZeroBorderCase { "tooLarge", { 10, 20, 900, 900 }, { 10, 20, 250, 280 }, bottomRight },
                ZeroBorderCase { "tooSmall", { 10, 20, 50, 50 }, { 10, 20, 250, 280 }, bottomRight },
                ZeroBorderCase { "rightEdge", { 200, 100, 280, 300 }, { 200, 100, 250, 300 }, rightOnly },
                ZeroBorderCase { "leftEdgePastMaximum", { 50, 100, 650, 313 }, { 300, 100, 400, 313 }, leftOnly },
                ZeroBorderCase { "topEdge", { 300, 10, 260, 600 }, { 300, 200, 260, 300 }, topOnly },
                ZeroBorderCase { "topLeftCorner", { 40, 30, 700, 700 }, { 300, 200, 260, 300 }, topLeft })),
        [] (const auto& testInfo)
        {
            return std::string (std::get<0> (testInfo.param).name) + "_" + std::get<1> (testInfo.param).name;
        });

    //==============================================================================
    // The base rules would move x so that the right edge stays put; the position
    // the peer proposed wins, so the window grows to its maximum width from there.
    TEST (BorderBoundsConstrainer, LeftEdgeDraggedPastMaximumKeepsProposedXAtMaximumWidth)
    {
        BorderBoundsConstrainer constrainer;
        applyRules (constrainer, mainWindowRules);

        // The right edge starts at 300 + 400 = 700, so holding it at the maximum width would give
        // x = 700 - 452 = 248 instead of the proposed 50. The height grows from 513 to 580 to fit
        // the ratio, 452 * 290 / 226.
        const auto result = constrain (constrainer, { 50, 100, 650, 513 }, { 300, 100, 400, 513 }, leftOnly);

        EXPECT_EQ (result, juce::Rectangle<int> (50, 100, 452, 580));
    }

    //==============================================================================
    struct BorderCase
    {
        const char* name;
        WindowRules rules;
        // In JUCE's order top, left, bottom, right: { 54, 2, 2, 2 } adds 2 + 2 = 4 to the width
        // and 54 + 2 = 56 to the height.
        juce::BorderSize<int> border;
        juce::Rectangle<int> proposed;
        // Outer bounds with the frame included: the main window's largest content, 452 by 580,
        // becomes 456 by 636, and its smallest, 226 by 290, becomes 230 by 346.
        juce::Rectangle<int> expected;
    };

    std::ostream& operator<< (std::ostream& os, const BorderCase& c) { return os << c.name; }

    class BorderBoundsConstrainerWithBorder : public ::testing::TestWithParam<BorderCase>
    {
    };

    // The limits and the aspect ratio hold for the content; the frame comes on top.
    TEST_P (BorderBoundsConstrainerWithBorder, RulesApplyToTheContentInsideTheFrame)
    {
        const auto& c = GetParam();

        BorderBoundsConstrainer constrainer;
        applyRules (constrainer, c.rules);
        constrainer.frameBorder = c.border;

        const auto result = constrain (constrainer, c.proposed, c.proposed, bottomRight);

        // In loopbackTooSmall the ratio decides the width: the minimum height 229 needs 229 * 314
        // / 322, about 223, which is more than the minimum 214. With the frame that makes 223 + 4
        // = 227 by 229 + 32 = 261.
        EXPECT_EQ (result, c.expected);
    }

    // A native title bar of 30 and a 2-pixel frame; on the main window the menu
    // strip (24) counts as frame too.
    INSTANTIATE_TEST_SUITE_P (
        Sizes,
        BorderBoundsConstrainerWithBorder,
        ::testing::Values (
            BorderCase { "mainTooLarge", mainWindowRules, { 54, 2, 2, 2 }, { 100, 100, 900, 1000 }, { 100, 100, 456, 636 } },
            BorderCase { "mainTooSmall", mainWindowRules, { 54, 2, 2, 2 }, { 100, 100, 100, 100 }, { 100, 100, 230, 346 } },
            BorderCase { "mainAtMaximumContent", mainWindowRules, { 54, 2, 2, 2 }, { 7, 9, 456, 636 }, { 7, 9, 456, 636 } },
            BorderCase { "loopbackTooLarge", loopbackWindowRules, { 30, 2, 2, 2 }, { 0, 0, 800, 800 }, { 0, 0, 318, 354 } },
            BorderCase { "loopbackTooSmall", loopbackWindowRules, { 30, 2, 2, 2 }, { 0, 0, 100, 100 }, { 0, 0, 227, 261 } }),
        [] (const auto& testInfo)
        { return std::string (testInfo.param.name); });
} // namespace
