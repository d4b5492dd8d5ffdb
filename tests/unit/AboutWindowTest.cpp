/*
 * Checks the about box against its own background picture: its size, the clickable rectangles over
 * printed words, and the one text drawn on top. The mouse and keyboard tests put an AboutWindow
 * into a JUCE dialog window, send input, pump messages and then read what the modal state became.
 * The size, no-dialog and drawing tests make an AboutWindow of their own without that dialog.
 * Positions are in the picture's pixels, so a changed picture means new rectangles at the top and
 * new click points further down.
 */
#include "dialogs/AboutWindow.h"
#include "unit/GuiTestSupport.h"

#include "OLVABIN.h"

#include <gtest/gtest.h>

#include <optional>

namespace
{
    // Covers x 109 to 149 and y 166 to 188, since a rectangle's right and bottom edges (150 and
    // 189) lie outside it. The click points of the parameterised tests sit on both sides of these
    // borders.
    const juce::Rectangle<int> closeLabel { 109, 166, 41, 23 };
    const juce::Rectangle<int> webAddress { 59, 140, 138, 20 };
    const juce::Rectangle<int> versionBox { 275, 186, 200, 20 };

    juce::Image aboutPicture()
    {
        return juce::ImageCache::getFromMemory (OLVABIN::about_png, OLVABIN::about_pngSize);
    }

    // Counts of unequal pixels, split by whether they lie in the area where a difference is
    // allowed.
    struct PixelDifferences
    {
        int inside = 0, outside = 0;
    };

    // Walks the pixels of a only, so both images should have the same size: a part of b beyond a
    // would go unnoticed. Colours are compared exactly, alpha included, so a difference of one
    // step in one channel counts.
    PixelDifferences differencesAround (const juce::Image& a, const juce::Image& b, juce::Rectangle<int> area)
    {
        PixelDifferences d;

        // The conditional yields one of the two counters itself, not a copy, so the increment
        // lands in d.
        for (int y = 0; y < a.getHeight(); ++y)
            for (int x = 0; x < a.getWidth(); ++x)
                if (a.getPixelAt (x, y).getARGB() != b.getPixelAt (x, y).getARGB())
                    ++(area.contains (x, y) ? d.inside : d.outside);

        return d;
    }

    // Ends a modal loop that nothing else ended, so a lost click fails the test
    // instead of hanging it.
    struct HangGuard : private juce::Timer
    {
        // The timer fires on the message thread, which a modal loop keeps serving, so it can break
        // in after five seconds. The component must outlive the guard.
        explicit HangGuard (juce::Component& modal) : component (modal) { startTimer (5000); }
        ~HangGuard() override { stopTimer(); }

        void timerCallback() override
        {
            stopTimer();
            // No test expects -2, so a run that ends here fails its check on the loop's result.
            component.exitModalState (-2);
        }

        juce::Component& component;
    };

    //==============================================================================
    // Hosts the about box as the panel does: a hidden dialog window that is shown
    // and run modally on demand.
    class AboutWindowTest : public ::testing::Test
    {
    protected:
        // Builds and shows the window but does not make it modal; a test then calls
        // enterModalState() or runs the modal loop itself.
        void openAboutBox (const juce::String& versionText = "VT-R4 v" VTR4_VERSION)
        {
            about = new AboutWindow (versionText);

            juce::DialogWindow::LaunchOptions options;
            options.dialogTitle = "About VT-R4";
            // From here the box belongs to the options and then to the dialog window made from
            // them. The pointer kept in about is only for looking at it and is valid as long as
            // window is.
            options.content.setOwned (about);
            options.componentToCentreAround = nullptr;
            options.escapeKeyTriggersCloseButton = true;
            options.useNativeTitleBar = true;
            options.resizable = false;
            window.reset (options.create());

            // A fixed place on the screen, instead of the centring that JUCE does when no
            // component is given.
            window->setTopLeftPosition (100, 100);
            window->setVisible (true);
            ASSERT_NE (window->getPeer(), nullptr);
        }

        // Starts the modal state without blocking, so the test itself can click and pump. JUCE
        // calls the callback from the message loop, not from within exitModalState(), so
        // modalResult is filled only after messages were pumped.
        void enterModalState()
        {
            // The last argument keeps JUCE from deleting the window when it is dismissed, as the
            // unique_ptr owns it.
            window->enterModalState (true, juce::ModalCallbackFunction::create ([this] (int r)
                                                                                { modalResult = r; }),
                                     false);
            ASSERT_TRUE (window->isCurrentlyModal());
        }

        GuiTestSupport::ForgivingXErrors xErrors;
        // Stands before the window so that it is destroyed after it: components must be gone
        // before JUCE shuts down.
        juce::ScopedJuceInitialiser_GUI gui;
        std::unique_ptr<juce::DialogWindow> window;
        AboutWindow* about = nullptr;
        // Empty until the modal state has ended, which tells "still open" from the close label's
        // result of 0.
        std::optional<int> modalResult;
    };

    //==============================================================================
    TEST_F (AboutWindowTest, TakesThePictureSize)
    {
        const AboutWindow standalone ("VT-R4 v" VTR4_VERSION);

        const auto picture = aboutPicture();
        ASSERT_TRUE (picture.isValid());
        EXPECT_EQ (standalone.getLocalBounds(), picture.getBounds());
        // Pins the size in numbers too, because the rectangles at the top hold only for a picture
        // of 514 by 212.
        EXPECT_EQ (standalone.getLocalBounds(), juce::Rectangle<int> (0, 0, 514, 212));
    }

    // The panel runs the box with runModalLoop(); the close label must end it.
    TEST_F (AboutWindowTest, CloseLabelEndsTheModalLoop)
    {
        openAboutBox();

        juce::Component::SafePointer<AboutWindow> target (about);
        // Posted before the loop starts, because runModalLoop() does not return until the box is
        // closed; the loop then delivers the click. The safe pointer turns the click into nothing
        // if the box has gone by then.
        juce::MessageManager::callAsync ([target]
                                         {
                                         if (target != nullptr)
                                             UserInput::clickAt (*target, closeLabel.getCentre()); });

        HangGuard guard (*window);

        EXPECT_EQ (window->runModalLoop(), 0);
    }

    struct ClickPoint
    {
        const char* name;
        juce::Point<int> position;
    };

    // Lets GoogleTest print a failing parameter by its name.
    std::ostream& operator<< (std::ostream& os, const ClickPoint& c) { return os << c.name; }

    class AboutWindowCloseLabel : public AboutWindowTest,
                                  public ::testing::WithParamInterface<ClickPoint>
    {
    };

    // Nothing is drawn over the printed label, yet all of its rectangle reacts.
    TEST_P (AboutWindowCloseLabel, ClickInsideEndsModalState)
    {
        openAboutBox();
        enterModalState();

        UserInput::clickAt (*about, GetParam().position);
        UserInput::pumpMessages();

        EXPECT_FALSE (window->isCurrentlyModal());
        EXPECT_EQ (modalResult, 0);
    }

    // The bottom right corner is (150, 189), just outside, so one pixel is taken off each way to
    // reach (149, 188), the last pixel that must react.
    INSTANTIATE_TEST_SUITE_P (Inside,
                              AboutWindowCloseLabel,
                              ::testing::Values (ClickPoint { "topLeft", closeLabel.getTopLeft() },
                                                 ClickPoint { "centre", closeLabel.getCentre() },
                                                 ClickPoint { "bottomRight", closeLabel.getBottomRight() - juce::Point<int> (1, 1) }),
                              [] (const auto& testInfo)
                              { return std::string (testInfo.param.name); });

    // A fixture of its own, because GoogleTest ties a set of parameters to the fixture: points
    // inside and outside must not run through the same test.
    class AboutWindowBesideCloseLabel : public AboutWindowTest,
                                        public ::testing::WithParamInterface<ClickPoint>
    {
    };

    TEST_P (AboutWindowBesideCloseLabel, ClickJustOutsideKeepsTheBoxOpen)
    {
        openAboutBox();
        enterModalState();

        UserInput::clickAt (*about, GetParam().position);
        UserInput::pumpMessages();

        EXPECT_TRUE (window->isCurrentlyModal());
        EXPECT_TRUE (window->isVisible());
        EXPECT_FALSE (modalResult.has_value());

        // The box is still modal at this point, so the test ends that before the fixture destroys
        // the window. The value is not read any more.
        window->exitModalState (1);
    }

    // Points next to the label but clear of the web address, which would open a browser.
    INSTANTIATE_TEST_SUITE_P (Outside,
                              AboutWindowBesideCloseLabel,
                              ::testing::Values (ClickPoint { "left", { 108, 177 } },
                                                 ClickPoint { "right", { 150, 177 } },
                                                 ClickPoint { "above", { 129, 165 } },
                                                 ClickPoint { "below", { 129, 189 } }),
                              [] (const auto& testInfo)
                              { return std::string (testInfo.param.name); });

    // Escape goes another way than the label: it acts as the dialog's close button, which hides
    // the window, and JUCE ends the modal state of a component that no longer shows. So the test
    // asks for some result, not for a certain value.
    TEST_F (AboutWindowTest, EscapeClosesTheBox)
    {
        openAboutBox();
        enterModalState();

        EXPECT_TRUE (UserInput::pressKey (*window, juce::KeyPress (juce::KeyPress::escapeKey)));
        UserInput::pumpMessages();

        EXPECT_FALSE (window->isVisible());
        EXPECT_FALSE (window->isCurrentlyModal());
        EXPECT_TRUE (modalResult.has_value());
    }

    // Outside a dialog window there is no modal loop to end; the click is harmless.
    TEST_F (AboutWindowTest, CloseLabelOutsideADialogWindowDoesNothing)
    {
        AboutWindow standalone ("VT-R4 v" VTR4_VERSION);
        standalone.setVisible (true);
        // Without a dialog the box needs a native window of its own to be showing, which the last
        // check relies on.
        standalone.addToDesktop (0);

        UserInput::clickAt (standalone, closeLabel.getCentre());
        UserInput::pumpMessages();

        EXPECT_TRUE (standalone.isShowing());
    }

    //==============================================================================
    TEST_F (AboutWindowTest, WebLinkCoversThePrintedAddress)
    {
        openAboutBox();

        // If no child lies over the address, getComponentAt() returns the box itself and the cast
        // gives null.
        auto* link = dynamic_cast<juce::HyperlinkButton*> (about->getComponentAt (webAddress.getCentre()));

        ASSERT_NE (link, nullptr);
        EXPECT_EQ (link->getBounds(), webAddress);
        EXPECT_EQ (link->getURL().toString (false), juce::String (VTR4_PRODUCT_URL));
        EXPECT_TRUE (link->getButtonText().isEmpty()) << "the address is printed on the picture";
    }

    //==============================================================================
    class AboutWindowVersionText : public AboutWindowTest,
                                   public ::testing::WithParamInterface<const char*>
    {
    };

    // The version is the only thing drawn over the picture, and it stays on one
    // line inside its box however long it is.
    TEST_P (AboutWindowVersionText, IsDrawnOnlyInsideItsBox)
    {
        AboutWindow standalone (GetParam());

        // Painted into an image at scale 1, with no window on the screen, so each pixel matches
        // one of the picture.
        const auto shot = standalone.createComponentSnapshot (standalone.getLocalBounds(), true, 1.0f);
        const auto d = differencesAround (shot, aboutPicture(), versionBox);

        // Both checks are needed: without the first, a version that is not drawn at all would
        // pass.
        EXPECT_GT (d.inside, 0);
        EXPECT_EQ (d.outside, 0);
    }

    // The names come from the index, since the texts hold spaces and dots, which a GoogleTest name
    // may not.
    INSTANTIATE_TEST_SUITE_P (Texts,
                              AboutWindowVersionText,
                              ::testing::Values ("VT-R4 v" VTR4_VERSION,
                                                 "VT-R4 v" VTR4_VERSION " (a build with a very long and descriptive version name)"),
                              [] (const auto& testInfo)
                              { return testInfo.index == 0 ? std::string ("release") : std::string ("overlong"); });
} // namespace
