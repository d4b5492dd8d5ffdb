/*
 * Checks saved window numbers as text, and fits a window's rectangle to a display.
 * hasPlausibleNumbers works on the string alone, apart from the other two. onScreen picks the
 * display and hands its user area to within, which does the arithmetic. Rectangles go in and come
 * out as content bounds, strip included and frame excluded.
 */
#include "dialogs/ReachableBounds.h"

namespace ReachableBounds
{

    namespace
    {
        // Far beyond any screen, far below where sums of a few such numbers
        // would overflow.
        constexpr juce::int64 largestCoordinate = 1000000;
    } // namespace

    bool hasPlausibleNumbers (const juce::String& windowState)
    {
        juce::StringArray tokens;
        tokens.addTokens (windowState, false);
        tokens.removeEmptyStrings();

        for (const auto& token : tokens)
        {
            // The framework reads the leading number of each token.
            const auto number = token.initialSectionContainingOnly ("+-0123456789");
            const auto digits = number.trimCharactersAtStart ("+-");

            // The length is tested first, so a long run of digits is refused before its conversion
            // could overflow. Seven digits still allow 9999999, which the second test refuses;
            // 1000000 passes. A word such as "frame" yields no digits and passes as 0.
            if (digits.length() > 7 || std::abs (number.getLargeIntValue()) > largestCoordinate)
                return false;
        }

        return true;
    }

    juce::Rectangle<int> within (juce::Rectangle<int> content,
                                 juce::BorderSize<int> frame,
                                 int strip,
                                 juce::Rectangle<int> area,
                                 const juce::ComponentBoundsConstrainer& rules)
    {
        // With no area to fit into, even an oversized window comes back unchanged.
        if (area.isEmpty())
            return content;

        auto width = content.getWidth();
        auto pictureHeight = content.getHeight() - strip;
        const auto fitWidth = area.getWidth() - frame.getLeftAndRight();
        const auto fitPictureHeight = area.getHeight() - frame.getTopAndBottom() - strip;

        const auto shrink = width > fitWidth || pictureHeight > fitPictureHeight;

        if (shrink)
        {
            const auto aspect = rules.getFixedAspectRatio();

            if (aspect > 0.0)
            {
                // The limits have the last word, so a large minimum can leave the window bigger
                // than the area. With aspect 4:3, a 1600 by 1200 picture, strip 40, a frame of 30
                // on top only and an area of 1280 by 800, 730 rows remain: the width becomes 973
                // and the height 730, if the limits allow.
                width = juce::jlimit (rules.getMinimumWidth(),
                                      rules.getMaximumWidth(),
                                      juce::jmin (width, fitWidth, (int) (fitPictureHeight * aspect)));
                pictureHeight = juce::jlimit (rules.getMinimumHeight(), rules.getMaximumHeight(), juce::roundToInt (width / aspect));
            }
            else
            {
                width = juce::jlimit (rules.getMinimumWidth(), rules.getMaximumWidth(), juce::jmin (width, fitWidth));
                pictureHeight = juce::jlimit (rules.getMinimumHeight(), rules.getMaximumHeight(), juce::jmin (pictureHeight, fitPictureHeight));
            }
        }

        // The title bar and the strip below it, as one band across the
        // window; a window made smaller to fit goes on the screen whole.
        const juce::Rectangle<int> band (content.getX() - frame.getLeft(),
                                         content.getY() - frame.getTop(),
                                         width + frame.getLeftAndRight(),
                                         shrink ? frame.getTopAndBottom() + strip + pictureHeight : frame.getTop() + strip);

        // A band wider than the area keeps its left end, where the title is.
        const auto x = juce::jmax (area.getX(), juce::jmin (band.getX(), area.getRight() - band.getWidth()));
        // The outer jmax lets the top edge win when the band is too tall. In an area from 0 to
        // 800, a band 70 high at 790 moves up to 730.
        const auto y = juce::jmax (area.getY(), juce::jmin (band.getY(), area.getBottom() - band.getHeight()));

        return { x + frame.getLeft(), y + frame.getTop(), width, pictureHeight + strip };
    }

    juce::Rectangle<int> onScreen (juce::Rectangle<int> content,
                                   juce::BorderSize<int> frame,
                                   int strip,
                                   const juce::ComponentBoundsConstrainer& rules)
    {
        const auto& displays = juce::Desktop::getInstance().getDisplays();
        const auto whole = frame.addedTo (content);
        const auto* display = displays.getDisplayForRect (whole);

        // The display found for the rectangle need not touch the window; without overlap, the
        // window's centre decides.
        if (display == nullptr || display->totalArea.getIntersection (whole).isEmpty())
            display = displays.getDisplayForPoint (whole.getCentre());

        return display != nullptr ? within (content, frame, strip, display->userArea, rules) : content;
    }

} // namespace ReachableBounds
