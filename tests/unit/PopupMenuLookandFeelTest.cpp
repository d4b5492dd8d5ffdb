/*
 * Paints menu bar parts into small off-screen images and reads the pixels back to pin down
 * colours, centring and the underline, and compares item widths, fonts and access letters
 * directly. The fixture shares one look and feel and one menu bar between its helper and the
 * tests, and drawnItem() gives the text tests a white canvas on which dark pixels can only come
 * from the item.
 */
#include "widgets/PopupMenuLookandFeel.h"

#include "WidgetTestSupport.h"

namespace
{
    using widget_test::GuiTest;

    class PopupMenuLookandFeelTest : public GuiTest
    {
    protected:
        PopupMenuLookandFeelTest()
        {
            // The bar's height sets the font: 24 gives 24 * 0.7 = 16.8, the height that the width
            // and typeface tests expect.
            menuBar.setSize (300, 24);
        }

        juce::Image drawnItem (const juce::String& text, bool mouseOverItem, bool menuOpen, bool mouseOverBar)
        {
            juce::Image image (juce::Image::ARGB, 80, 24, true);
            juce::Graphics g (image);
            // A cleared ARGB image is transparent black, whose brightness of 0 would count as dark
            // in the pixel scans, so white has to go underneath first.
            g.fillAll (juce::Colours::white);
            lookAndFeel.drawMenuBarItem (g, 80, 24, 0, text, mouseOverItem, menuOpen, mouseOverBar, menuBar);
            return image;
        }

        PopupMenuLookandFeel lookAndFeel;
        juce::MenuBarComponent menuBar;
    };

    TEST_F (PopupMenuLookandFeelTest, BackgroundIsLightGreyWhereverThePointerIs)
    {
        for (const auto overBar : { false, true })
        {
            juce::Image image (juce::Image::ARGB, 120, 24, true);
            juce::Graphics g (image);
            lookAndFeel.drawMenuBarBackground (g, 120, 24, overBar, menuBar);

            // Two opposite corners and the middle: (119, 23) is the last pixel of a 120 by 24
            // image, so a fill that stops one pixel short is noticed.
            for (const auto& p : { juce::Point<int> (0, 0), juce::Point<int> (119, 23), juce::Point<int> (60, 12) })
                EXPECT_EQ (image.getPixelAt (p.x, p.y), juce::Colour (0xffd3d3d3)) << "over bar " << overBar << " at " << p.toString();
        }
    }

    TEST_F (PopupMenuLookandFeelTest, ItemsAreBlackTextCentredAndNeverHighlighted)
    {
        const auto reference = drawnItem ("Config", false, false, false);

        // The three bits run through all eight combinations of pointer over the item, menu open
        // and pointer over the bar. For example, flags 5 is binary 101: over the item and over the
        // bar, with the menu closed.
        for (auto flags = 0; flags < 8; ++flags)
        {
            const auto image = drawnItem ("Config", (flags & 1) != 0, (flags & 2) != 0, (flags & 4) != 0);

            auto dark = 0;
            // Both start outside the image on the far side, so the first dark pixel replaces them.
            auto leftmost = image.getWidth();
            auto rightmost = -1;

            for (auto y = 0; y < image.getHeight(); ++y)
            {
                for (auto x = 0; x < image.getWidth(); ++x)
                {
                    const auto pixel = image.getPixelAt (x, y);
                    // An ASSERT leaves the test at the first differing pixel, where an EXPECT
                    // could print up to 80 * 24 = 1920 failures per pass.
                    ASSERT_EQ (pixel, reference.getPixelAt (x, y)) << "flags " << flags << " at " << x << "," << y;

                    // Black text antialiased over white: only greys.
                    ASSERT_TRUE (pixel.getRed() == pixel.getGreen() && pixel.getGreen() == pixel.getBlue()) << "flags " << flags;

                    if (pixel.getBrightness() < 0.5f)
                    {
                        ++dark;
                        leftmost = juce::jmin (leftmost, x);
                        rightmost = juce::jmax (rightmost, x);
                    }
                }
            }

            EXPECT_GT (dark, 0) << "flags " << flags;
            // Compares the left margin with the right one. Dark columns 18 to 60 in an image 80
            // wide leave 18 on the left and 79 - 60 = 19 on the right, a difference of 1, which
            // passes.
            EXPECT_LE (std::abs (leftmost - (image.getWidth() - 1 - rightmost)), 2) << "text centred, flags " << flags;
        }
    }

    TEST_F (PopupMenuLookandFeelTest, ItemWidthIsTheTextWidthInTheBarsFontPlusTen)
    {
        EXPECT_EQ (lookAndFeel.getMenuBarItemWidth (menuBar, 0, {}), 10);

        // The font follows the bar's height, so a taller bar gives wider items.
        const auto atHeight24 = lookAndFeel.getMenuBarItemWidth (menuBar, 0, "Loopback");
        menuBar.setSize (300, 48);
        const auto atHeight48 = lookAndFeel.getMenuBarItemWidth (menuBar, 0, "Loopback");

        EXPECT_EQ (atHeight24, juce::Font().withHeight (24.0f * 0.7f).getStringWidth ("Loopback") + 10);
        // Doubling the bar's height takes the font from 16.8 to 33.6, so the text part roughly
        // doubles while the padding of 10 stays. The margin of 20 asks for far more growth than
        // rounding could give.
        EXPECT_GT (atHeight48, atHeight24 + 20);
    }

    TEST_F (PopupMenuLookandFeelTest, TitlesAreMeasuredInTheTypefaceTheyAreDrawnIn)
    {
        // Items are drawn in the context's default font; one typeface object
        // for both means each glyph is loaded once.
        juce::Image image (juce::Image::ARGB, 80, 24, true);
        juce::Graphics g (image);
        const auto measured = lookAndFeel.getMenuBarFont (menuBar, 0, "File");

        // The pointers are compared, not the names: an equal typeface held in a second object
        // would fail.
        EXPECT_EQ (measured.getTypefacePtr().get(), g.getCurrentFont().getTypefacePtr().get());
        EXPECT_EQ (measured.getHeight(), 24.0f * 0.7f);
    }
    // Alt with a title's first letter opens its menu; the letter is underlined.
    TEST_F (PopupMenuLookandFeelTest, TheAccessLetterIsUnderlined)
    {
        // A title without descenders: its lowest dark row is the underline.
        const auto image = drawnItem ("File", false, false, false);
        const auto isDark = [&image] (int x, int y)
        { return image.getPixelAt (x, y).getBrightness() < 0.5f; };

        int textLeft = image.getWidth(), textRight = -1, lowest = -1;

        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                if (isDark (x, y))
                {
                    textLeft = juce::jmin (textLeft, x);
                    textRight = juce::jmax (textRight, x);
                    // Rows are visited from top to bottom, so the last assignment leaves the
                    // lowest dark row without a maximum.
                    lowest = y;
                }

        // Still -1 if nothing dark was drawn, and then there is no row to measure.
        ASSERT_GE (lowest, 0);
        int underlineLeft = image.getWidth(), underlineRight = -1;

        for (int x = 0; x < image.getWidth(); ++x)
            if (isDark (x, lowest))
            {
                underlineLeft = juce::jmin (underlineLeft, x);
                underlineRight = juce::jmax (underlineRight, x);
            }

        // Under the F alone: it starts with the text and covers about a quarter of it.
        const auto textWidth = textRight - textLeft + 1;
        const auto underlineWidth = underlineRight - underlineLeft + 1;
        EXPECT_LE (std::abs (underlineLeft - textLeft), 1);
        EXPECT_GE (underlineWidth, 4);
        // Without an underline the lowest dark row would be the feet of the letters, spread over
        // nearly the whole word, and this limit would fail.
        EXPECT_LT (underlineWidth, textWidth / 2);
    }

    TEST_F (PopupMenuLookandFeelTest, TheAccessLetterIsTheFirstInUpperCase)
    {
        EXPECT_EQ (PopupMenuLookandFeel::getAccessLetter ("File"), (juce::juce_wchar) 'F');
        EXPECT_EQ (PopupMenuLookandFeel::getAccessLetter ("loopback"), (juce::juce_wchar) 'L');
        EXPECT_EQ (PopupMenuLookandFeel::getAccessLetter (""), (juce::juce_wchar) 0);
    }
} // namespace
