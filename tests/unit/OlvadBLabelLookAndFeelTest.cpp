/*
 * Checks the font height chosen for a decibel read-out: the largest from 20 down to 1 at which one
 * fixed reference text fits the label's width. The label's own text and font must not matter, so
 * that read-outs of equal width look alike. The look-and-feel keeps a working font between calls,
 * which shows when a thread that was asked to stop gets that font back without a new fitting. For
 * this reason some tests use a new look-and-feel for each case, and requests from another thread
 * are answered while the test's thread pumps messages.
 */
#include "widgets/OlvadBLabelLookAndFeel.h"

#include "WidgetTestSupport.h"

#include <atomic>
#include <cmath>

namespace
{
    using widget_test::GuiTest;

    const juce::String referenceText ("-63.5 dB");

    int ceilingWidthOfReferenceAt (int height)
    {
        // Rounded up to the smallest whole width that holds the text at this height. One pixel
        // less is narrower than the text, so the next lower height must then be chosen.
        return (int) std::ceil (juce::Font().withHeight ((float) height).getStringWidthFloat (referenceText));
    }

    class OlvadBLabelLookAndFeelTest : public GuiTest
    {
    protected:
        int heightForLabel (int width, const juce::String& text = {}, juce::Font labelsOwnFont = {})
        {
            // A new label for each call, so only lookAndFeel can carry anything from one fitting
            // to the next.
            juce::Label label;
            label.setSize (width, 31);
            label.setText (text, juce::dontSendNotification);
            label.setFont (labelsOwnFont);
            return (int) lookAndFeel.getLabelFont (label).getHeight();
        }

        OlvadBLabelLookAndFeel lookAndFeel;
    };

    //==============================================================================
    TEST_F (OlvadBLabelLookAndFeelTest, PicksTheLargestHeightFromTwentyDownAtWhichTheReferenceFits)
    {
        struct Case
        {
            int width;
            int height;
        };

        // Widths right at and one pixel under the reference text's width at a
        // few heights, so an off-by-one in the search or the comparison shows.
        const Case cases[] = {
            { 1000, 20 },
            { ceilingWidthOfReferenceAt (20), 20 },
            { ceilingWidthOfReferenceAt (20) - 1, 19 },
            { ceilingWidthOfReferenceAt (12), 12 },
            { ceilingWidthOfReferenceAt (12) - 1, 11 },
            { ceilingWidthOfReferenceAt (2), 2 },
            { ceilingWidthOfReferenceAt (2) - 1, 1 },
        };

        for (const auto& c : cases)
            EXPECT_EQ (heightForLabel (c.width), c.height) << "width " << c.width;
    }

    TEST_F (OlvadBLabelLookAndFeelTest, StopsAtHeightOneForLabelsTooNarrowForAnyHeight)
    {
        // Height 1 is the floor of the search and is returned even when the text doesn't fit at
        // that height either.
        for (const auto width : { 0, 1, 2 })
            EXPECT_EQ (heightForLabel (width), 1) << "width " << width;
    }

    TEST_F (OlvadBLabelLookAndFeelTest, TheReadOutWidthsOfThePanelGetTheLargestFittingHeight)
    {
        // The read-outs at the smallest, default and native window sizes.
        for (const auto width : { 40, 56, 81 })
        {
            // The widths grow while the look-and-feel stays the same, so a search that went on
            // down from the last height, instead of starting at 20 again, would give too small a
            // font.
            const auto height = heightForLabel (width);

            EXPECT_LE (juce::Font().withHeight ((float) height).getStringWidthFloat (referenceText), (float) width) << "width " << width;

            // Together with the check above this brackets the answer: the text fits at this height
            // but not at the next. At 20, the upper limit, a larger height might fit and proves
            // nothing.
            if (height < 20)
            {
                EXPECT_GT (juce::Font().withHeight ((float) (height + 1)).getStringWidthFloat (referenceText), (float) width) << "width " << width;
            }
        }
    }

    TEST_F (OlvadBLabelLookAndFeelTest, EqualWidthsGetEqualHeightsWhateverTheText)
    {
        const juce::String texts[] = { "", "0 dB", "-63.5 dB", "-7.33333 dB", "a read-out far longer than the reference text" };

        for (const auto width : { 40, 81 })
        {
            const auto expected = heightForLabel (width);

            for (const auto& text : texts)
            {
                EXPECT_EQ (heightForLabel (width, text), expected) << "width " << width << ", text " << text;
                // A font twice the upper limit, and bold, so any influence of the label's own font
                // on the result would show.
                EXPECT_EQ (heightForLabel (width, text, juce::Font (40.0f, juce::Font::bold)), expected)
                    << "width " << width << ", text " << text << ", label's own font 40 bold";
            }
        }
    }

    TEST_F (OlvadBLabelLookAndFeelTest, GivesAPlainFontOfTheDefaultTypeface)
    {
        juce::Label label;
        label.setSize (1000, 31);
        // Differs from the expected font in typeface, height and style, so nothing of it can pass
        // unnoticed.
        label.setFont (juce::Font ("Serif", 12.0f, juce::Font::bold | juce::Font::italic));

        const auto font = lookAndFeel.getLabelFont (label);

        EXPECT_EQ (font.getTypefaceName(), juce::Font::getDefaultSansSerifFontName());
        EXPECT_EQ (font.getStyleFlags(), juce::Font::plain);
        // The very typeface object of the default font, which the menu bar's
        // text also uses: its glyphs are loaded once for all of them.
        EXPECT_EQ (font.getTypefacePtr().get(), juce::Font().getTypefacePtr().get());
    }

    //==============================================================================
    /** Asks for the label font from its own thread, optionally asked to stop first. */
    class LabelFontRequest : public juce::Thread
    {
    public:
        LabelFontRequest (OlvadBLabelLookAndFeel& lookAndFeelToAsk, juce::Label& labelToMeasure, bool stopBeforeAsking)
            : juce::Thread ("label font request"),
              lookAndFeel (lookAndFeelToAsk),
              label (labelToMeasure),
              stopFirst (stopBeforeAsking)
        {
        }

        ~LabelFontRequest() override
        {
            // Waits for run() to end before the members it uses are destroyed. In the tests the
            // label is declared before the request, so it outlives the thread too.
            stopThread (5000);
        }

        void run() override
        {
            // The thread sets its own exit flag, so the flag is certain to be up before the font
            // is asked for.
            if (stopFirst)
                signalThreadShouldExit();

            // Stored before done is set, so a waiter that sees done also sees the height.
            height = lookAndFeel.getLabelFont (label).getHeight();
            done = true;
        }

        float waitForHeight()
        {
            // The test's thread has to keep handling messages, because JUCE grants the message
            // manager lock to another thread only while it does; a plain join could block both.
            // After 1000 rounds of 10 ms it gives up, and the height is still -1 if no answer
            // came.
            for (auto i = 0; i < 1000 && ! done; ++i)
                widget_test::pumpMessages (10);

            return height;
        }

        std::atomic<float> height { -1.0f };
        std::atomic<bool> done { false };

    private:
        OlvadBLabelLookAndFeel& lookAndFeel;
        juce::Label& label;
        const bool stopFirst;
    };

    TEST_F (OlvadBLabelLookAndFeelTest, FromAnotherThreadWorksUnderTheMessageManagerLock)
    {
        juce::Label label;
        label.setSize (ceilingWidthOfReferenceAt (12), 31);

        LabelFontRequest request (lookAndFeel, label, false);
        request.startThread();

        EXPECT_EQ (request.waitForHeight(), 12.0f);
    }

    TEST_F (OlvadBLabelLookAndFeelTest, AThreadAskedToStopGetsTheWorkingFontAsItWas)
    {
        struct Case
        {
            int earlierWidth; // < 0: no earlier fitting
            float height;
        };

        // The working font starts at 8 and keeps the last height tried.
        const Case cases[] = { { -1, 8.0f }, { 1000, 20.0f }, { 0, 1.0f } };

        // Each case needs a new look-and-feel, since the working font would otherwise keep the
        // height from the case before.
        for (const auto& c : cases)
        {
            OlvadBLabelLookAndFeel fresh;
            juce::Label label;

            if (c.earlierWidth >= 0)
            {
                label.setSize (c.earlierWidth, 31);
                // Called for its effect on the working font only: width 1000 fits at once and
                // leaves 20, while width 0 goes all the way down and leaves 1.
                fresh.getLabelFont (label);
            }

            // A real fitting at this width would give 20, so the answers 8 and 1 show that none
            // took place.
            label.setSize (1000, 31);
            LabelFontRequest request (fresh, label, true);
            request.startThread();

            EXPECT_EQ (request.waitForHeight(), c.height) << "earlier width " << c.earlierWidth;
        }
    }
} // namespace
