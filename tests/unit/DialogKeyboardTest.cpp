// The two dialogs from the keyboard, in their windows as the panel shows
// them: the window hands the keyboard to its first control, Tab goes round,
// Space and Return press, Escape closes; and what assistive technology is
// told of each.

#include "dialogs/AboutWindow.h"
#include "dialogs/OnDemandDialogWindow.h"
#include "dialogs/PatchwayLoopbackDialog.h"

#include "KeyboardTestSupport.h"
#include "WidgetTestSupport.h"

#include <gmock/gmock.h>

namespace
{
    using namespace KeyboardTest;
    using ::testing::ElementsAre;
    using widget_test::GuiTest;

    // Keeps the messages in order of arrival and never clears them, so a later check in the same
    // test sees the earlier ones too.
    class MessageCounter : public juce::ActionListener
    {
    public:
        void actionListenerCallback (const juce::String& message) override { messages.push_back (message.toStdString()); }
        std::vector<std::string> messages;
    };

    class LoopbackDialogKeyboardTest : public GuiTest
    {
    protected:
        LoopbackDialogKeyboardTest()
        {
            // The call needs no object of this fixture, so what it sets can outlast a test. The
            // destructor repeats it to give the next test the same start.
            KeyboardFocusMark::pointerUsed();
            dialog = new PatchwayLoopbackDialog();
            dialog->addActionListener (&counter);
            window = std::make_unique<OnDemandDialogWindow> ("Loopback", juce::Colours::lightgrey, true, dialog, true);
            window->setTopLeftPosition (60, 60);
            // JUCE gives the keyboard only to a component that is showing, so the window must be
            // visible before a test asks for focus.
            window->setVisible (true);
        }

        ~LoopbackDialogKeyboardTest() override { KeyboardFocusMark::pointerUsed(); }

        bool press (const juce::KeyPress& k)
        {
            // The namespace has to be spelled out, because this method's own name hides the
            // helper's.
            const auto taken = KeyboardTest::press (*window, k);
            // JUCE's action broadcaster posts its messages instead of calling listeners at once,
            // so the message loop has to run before a test looks at the counter.
            widget_test::pumpMessages (50);
            return taken;
        }

        // Declared before the window so that it is destroyed after it: members go in reverse
        // order, and the listener must outlive what the window holds.
        MessageCounter counter;
        // Handed to the window in the constructor and not deleted here; the tests use it to reach
        // the buttons and the state.
        PatchwayLoopbackDialog* dialog = nullptr;
        std::unique_ptr<OnDemandDialogWindow> window;
    };

    class AboutBoxKeyboardTest : public GuiTest
    {
    protected:
        AboutBoxKeyboardTest()
        {
            // Also handed to the window and kept only as a plain pointer for looking at its
            // children.
            about = new AboutWindow ("VT-R4 v" VTR4_VERSION);
            window = std::make_unique<OnDemandDialogWindow> ("About VT-R4", juce::Colours::lightgrey, true, about, false);
            window->setTopLeftPosition (60, 60);
            window->setVisible (true);
        }

        AboutWindow* about = nullptr;
        std::unique_ptr<OnDemandDialogWindow> window;
    };
} // namespace

//==============================================================================
TEST_F (LoopbackDialogKeyboardTest, TheKeyboardGoesToTheUpperButtonAndTabGoesRound)
{
    // The window system gives the window the keyboard; the window passes it on.
    ASSERT_TRUE (focusOn (*window));
    EXPECT_EQ (focused(), &dialog->upperButton);

    press (key (juce::KeyPress::tabKey));
    EXPECT_EQ (focused(), &dialog->lowerButton);
    // There are only two stops, so Tab from the lower button wraps to the upper one, and Shift+Tab
    // from there wraps back to the lower.
    press (key (juce::KeyPress::tabKey));
    EXPECT_EQ (focused(), &dialog->upperButton);
    press (key (juce::KeyPress::tabKey, shift));
    EXPECT_EQ (focused(), &dialog->lowerButton);
}

TEST_F (LoopbackDialogKeyboardTest, SpaceAndReturnSelectTheFocusedButtonsMode)
{
    ASSERT_TRUE (focusOn (dialog->lowerButton));
    EXPECT_TRUE (press (key (juce::KeyPress::spaceKey)));
    // The lower button stands for state 0 and the upper for 1. The message is the same text for
    // both, so a listener has to ask the dialog which one is on.
    EXPECT_EQ (dialog->getLoopbackState(), 0);
    EXPECT_THAT (counter.messages, ElementsAre ("loopback_update"));

    ASSERT_TRUE (focusOn (dialog->upperButton));
    EXPECT_TRUE (press (key (juce::KeyPress::returnKey)));
    EXPECT_EQ (dialog->getLoopbackState(), 1);
    EXPECT_THAT (counter.messages, ElementsAre ("loopback_update", "loopback_update"));
}

TEST_F (LoopbackDialogKeyboardTest, EscapeClosesTheWindowFromEitherButton)
{
    for (auto* button : { &dialog->upperButton, &dialog->lowerButton })
    {
        // Escape hid the window in the previous round, so it has to be shown again before the
        // second button can take the focus.
        window->setVisible (true);
        ASSERT_TRUE (focusOn (*button));

        EXPECT_TRUE (press (key (juce::KeyPress::escapeKey)));
        EXPECT_FALSE (window->isVisible());
    }

    // Closing with Escape must not count as choosing a route, so no update message may have been
    // sent in either round.
    EXPECT_TRUE (counter.messages.empty());
}

TEST_F (LoopbackDialogKeyboardTest, TheTreeNamesBothRoutesAndWhichIsOn)
{
    // Before any choice neither button is on, so the tree must not report a default route.
    // Children are indented by two spaces under their window.
    const std::vector<std::string> neither { "dialogWindow \"Loopback\"",
                                             "  radioButton \"Physical playback 1-2 to recording 3-4\" = off",
                                             "  radioButton \"Virtual playback 3-4 to recording 3-4\" = off" };
    EXPECT_EQ (treeOf (*window), neither);

    dialog->lowerButton.setToggleState (true, juce::sendNotificationSync);
    EXPECT_THAT (treeOf (*window), ElementsAre ("dialogWindow \"Loopback\"", "  radioButton \"Physical playback 1-2 to recording 3-4\" = off", "  radioButton \"Virtual playback 3-4 to recording 3-4\" = on (checked)"));
}

//==============================================================================
TEST_F (AboutBoxKeyboardTest, OpensOnCloseAndTabGoesToTheLinkAndBack)
{
    window->enterModalState (true);
    ASSERT_TRUE (focusOn (*window));
    // Focus was given to the window itself, so this shows that the window passed it on to its
    // first child.
    EXPECT_EQ (focused(), about->getChildComponent (0));
    EXPECT_EQ (about->getChildComponent (0)->getTitle(), "Close");

    KeyboardTest::press (*window, key (juce::KeyPress::tabKey));
    EXPECT_EQ (focused()->getTitle(), "Product web page");
    KeyboardTest::press (*window, key (juce::KeyPress::tabKey));
    EXPECT_EQ (focused()->getTitle(), "Close");
    KeyboardTest::press (*window, key (juce::KeyPress::tabKey, shift));
    EXPECT_EQ (focused()->getTitle(), "Product web page");

    // Ends the modal state started above, so that it does not stay in force after the test.
    window->exitModalState (0);
}

TEST_F (AboutBoxKeyboardTest, SpaceOrReturnOnCloseEndsTheModalLoop)
{
    for (const auto code : { juce::KeyPress::spaceKey, juce::KeyPress::returnKey })
    {
        // Starts empty in each round, so has_value tells whether the callback ran, whatever number
        // it was given, even 0.
        std::optional<int> result;
        // Both rounds share one window, so it is shown and made modal afresh for each key.
        window->setVisible (true);
        window->enterModalState (true, juce::ModalCallbackFunction::create ([&result] (int r)
                                                                            { result = r; }));
        ASSERT_TRUE (focusOn (*window));
        ASSERT_EQ (focused()->getTitle(), "Close");

        EXPECT_TRUE (KeyboardTest::press (*window, key (code)));
        // JUCE calls modal callbacks from the message loop, not from inside the key press, so the
        // test pumps messages until the callback has run or the time limit is reached.
        EXPECT_TRUE (KeyboardTest::pumpUntil ([&result]
                                              { return result.has_value(); },
                                              2000));
        EXPECT_FALSE (window->isCurrentlyModal());
    }
}

TEST_F (AboutBoxKeyboardTest, TheTreeNamesThePrintedControls)
{
    EXPECT_THAT (treeOf (*window), ElementsAre ("dialogWindow \"About VT-R4\"", "  button \"Close\"", "  hyperlink \"Product web page\""));
}
