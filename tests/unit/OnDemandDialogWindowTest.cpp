/*
 * Checks a dialog that has a native window only while it is shown. Showing it creates the native
 * window at once, but hiding it leaves the removal to a later message, so the tests pump messages
 * before they expect it to be gone. In that gap the dialog may be shown again or deleted, and both
 * are tested. The content records the sizes it is laid out at, which shows that building the
 * dialog doesn't resize it on the way.
 */
#include "dialogs/OnDemandDialogWindow.h"
#include "unit/GuiTestSupport.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
    // Records every size it is laid out at: a rescaling dialog pays for each.
    struct Content : public juce::Component
    {
        // Calls resized() from the constructor, so the first recorded size is the content's own,
        // 240 by 180.
        Content() { setSize (240, 180); }

        void resized() override
        {
            const juce::Point<int> size (getWidth(), getHeight());

            // Repeats in a row count once, but a return to an earlier size after a different one
            // is recorded again. A detour during construction would therefore leave more than one
            // entry.
            if (sizesLaidOut.empty() || sizesLaidOut.back() != size)
                sizesLaidOut.push_back (size);
        }

        std::vector<juce::Point<int>> sizesLaidOut;
    };

    enum class Hide
    {
        setVisible,
        closeButton,
        escapeKey,
        modalEnded
    };

    // Gives each parameterised test a readable ending, such as closeButton, in place of a number.
    std::string hideName (const ::testing::TestParamInfo<Hide>& info)
    {
        switch (info.param)
        {
            case Hide::setVisible: return "setVisible";
            case Hide::closeButton: return "closeButton";
            case Hide::escapeKey: return "escapeKey";
            case Hide::modalEnded: return "modalEnded";
        }

        return "unknown";
    }

    class OnDemandDialogWindowTest : public ::testing::Test
    {
    protected:
        OnDemandDialogWindowTest()
            : window ("Dialog", juce::Colours::lightgrey, true, new Content(), true)
        {
        }

        void showAndCheck()
        {
            window.setVisible (true);
            // Checked before any messages are pumped: the native window must exist as soon as
            // setVisible() returns.
            ASSERT_TRUE (window.isOnDesktop());
            ASSERT_NE (window.getPeer(), nullptr);
            UserInput::pumpMessages();
        }

        // The order matters: members are destroyed from the last to the first, so the window goes
        // while JUCE is still running, and the X error handling outlasts both.
        GuiTestSupport::ForgivingXErrors xErrors;
        juce::ScopedJuceInitialiser_GUI gui;
        OnDemandDialogWindow window;
    };

    class OnDemandDialogWindowHideTest : public OnDemandDialogWindowTest,
                                         public ::testing::WithParamInterface<Hide>
    {
    };
} // namespace

//==============================================================================
TEST_F (OnDemandDialogWindowTest, ExactlyItsContentWhichIsNeverLaidOutAtAnotherSize)
{
    for (const auto resizable : { true, false })
    {
        auto* content = new Content();
        const OnDemandDialogWindow dialog ("Other", juce::Colours::lightgrey, true, content, resizable);

        // The native title bar lies outside the component, so the dialog's own area is exactly
        // that of its content, with nothing added for a bar or border.
        EXPECT_EQ (dialog.getLocalBounds(), juce::Rectangle<int> (240, 180)) << resizable;
        EXPECT_EQ (content->getBounds(), juce::Rectangle<int> (240, 180)) << resizable;
        const std::vector<juce::Point<int>> onlyItsOwnSize { { 240, 180 } };
        EXPECT_EQ (content->sizesLaidOut, onlyItsOwnSize) << resizable;
        EXPECT_EQ (dialog.isResizable(), resizable);
        EXPECT_TRUE (dialog.isUsingNativeTitleBar());

        EXPECT_FALSE (dialog.isVisible());
        EXPECT_FALSE (dialog.isOnDesktop());
        EXPECT_EQ (dialog.getPeer(), nullptr);
    }
}

TEST_F (OnDemandDialogWindowTest, SettingsWhileHiddenMakeNoNativeWindow)
{
    juce::ComponentBoundsConstrainer constrainer;
    // Title bar, resizing and always-on-top are settings of the native window, so changing them is
    // a likely moment for one to be created. Each is switched both ways so that a real change
    // takes place.
    window.setResizable (false, false);
    window.setResizable (true, false);
    window.setConstrainer (&constrainer);
    window.setUsingNativeTitleBar (false);
    window.setUsingNativeTitleBar (true);
    window.setAlwaysOnTop (true);
    window.setAlwaysOnTop (false);
    window.setSize (300, 200);
    UserInput::pumpMessages();

    EXPECT_FALSE (window.isOnDesktop());
    // The constrainer is local to this test while the window belongs to the fixture, so the
    // pointer must be cleared before the constrainer goes.
    window.setConstrainer (nullptr);
}

TEST_P (OnDemandDialogWindowHideTest, ShownItHasANativeWindowAndHiddenItLetsItGo)
{
    // The second round shows that a dialog whose native window has gone can get a new one and lose
    // it again.
    for (int round = 0; round < 2; ++round)
    {
        if (GetParam() == Hide::modalEnded)
        {
            // The modal path doesn't call setVisible(true): entering the modal state has to show
            // the dialog and create its native window by itself.
            window.enterModalState (true, nullptr, false);
            ASSERT_TRUE (window.isOnDesktop()) << round;
            ASSERT_NE (window.getPeer(), nullptr) << round;
            UserInput::pumpMessages();
        }
        else
        {
            showAndCheck();
        }

        EXPECT_TRUE (window.isShowing()) << round;

        switch (GetParam())
        {
            case Hide::setVisible: window.setVisible (false); break;
            case Hide::closeButton: window.closeButtonPressed(); break;
            case Hide::escapeKey: ASSERT_TRUE (UserInput::pressKey (window, juce::KeyPress (juce::KeyPress::escapeKey))); break;
            case Hide::modalEnded:
                // Ending the modal state is followed by an explicit hide, and the pair must leave
                // the dialog as the other ways do.
                window.exitModalState (0);
                window.setVisible (false);
                break;
        }

        // The dialog is invisible at once, whereas the native window is only checked after the
        // messages have been pumped.
        EXPECT_FALSE (window.isVisible()) << round;
        UserInput::pumpMessages();
        EXPECT_FALSE (window.isOnDesktop()) << round;
        EXPECT_EQ (window.getPeer(), nullptr) << round;
    }
}

INSTANTIATE_TEST_SUITE_P (Ways, OnDemandDialogWindowHideTest,
                          ::testing::Values (Hide::setVisible, Hide::closeButton, Hide::escapeKey, Hide::modalEnded),
                          hideName);

TEST_F (OnDemandDialogWindowTest, ShownAgainBeforeTheNativeWindowWentItKeepsIt)
{
    showAndCheck();
    auto* peer = window.getPeer();

    // No messages are pumped between the two calls, so the removal is still pending when the
    // dialog becomes visible again and must then leave the window alone. The unchanged peer shows
    // that it was kept, not replaced.
    window.setVisible (false);
    window.setVisible (true);
    UserInput::pumpMessages();

    EXPECT_TRUE (window.isOnDesktop());
    EXPECT_EQ (window.getPeer(), peer);
    EXPECT_TRUE (window.isShowing());
}

TEST_F (OnDemandDialogWindowTest, DeletedWhileTheNativeWindowIsGoing)
{
    // Held by a pointer so that the test can delete it at an exact moment, after the hide and
    // before the pending removal is handled.
    auto other = std::make_unique<OnDemandDialogWindow> ("Other", juce::Colours::lightgrey, true, new Content(), false);
    other->setVisible (true);
    other->setVisible (false);
    other.reset();

    // The pending removal finds the window gone and does nothing (a crash or,
    // in the sanitizer build, a use after free otherwise).
    UserInput::pumpMessages();
}
