// The loopback routing from the panel: the Loopback and Reset commands and
// clicks in the dialog reach the device as control requests and the settings
// file as the stored mode; a failed send; where the dialog opens.

#include "PanelTestFixture.h"

#include "platform/UserNotice.h"

using namespace vtr4;
using namespace vtr4::test;

namespace
{
    class LoopbackCommandTest : public PanelTest
    {
    protected:
        /** The Loopback command, then the action message it may post. */
        void chooseLoopback()
        {
            // The command may only post a message, so the loop runs briefly to have it handled
            // before the caller looks at the result.
            panel->menuItemSelected (MainComponent::loopbackItem, 2);
            pumpFor (50);
        }

        // Looks at the first item of the menu only; an empty menu counts as not ticked.
        bool loopbackItemTicked()
        {
            // The iterator keeps a reference: the menu must outlive it.
            const auto menu = panel->getMenuForIndex (2, {});
            juce::PopupMenu::MenuItemIterator it (menu);
            return it.next() && it.getItem().isTicked;
        }
    };

    class StoredModeTest : public LoopbackCommandTest,
                           public ::testing::WithParamInterface<int>
    {
    protected:
        // Puts the mode under test into the settings, so that the panel comes up with it.
        void writeSettings() override { storeSetting ("loopback", GetParam()); }
    };

    //==============================================================================
    struct PlacementCase
    {
        const char* name;
        int panelX, panelWidth, dialogWidth, monitorWidth;
        // The dialog's left edge: the panel's right edge when it opens on the right, panelX -
        // dialogWidth when on the left.
        int expectedX;
    };

    // The middle cases pin the tie. At panelX 571 the dialog would start at 571 - 314 = 257 on the
    // left, and 1280 - (571 + 452) = 257 pixels remain on the right: equal, so left. At 570 it is
    // 256 against 258 and the dialog goes right, to 570 + 452 = 1022; at 572 it is 258 against 256
    // and it goes left.
    const PlacementCase placementCases[] = {
        { "panelAtLeftEdgeGoesRight", 0, 452, 314, 1280, 452 },
        { "panelAtRightEdgeGoesLeft", 828, 452, 314, 1280, 514 },
        { "equalRoomGoesLeft", 571, 452, 314, 1280, 257 },
        { "oneMoreOnTheRightGoesRight", 570, 452, 314, 1280, 1022 },
        { "oneMoreOnTheLeftGoesLeft", 572, 452, 314, 1280, 258 },
        { "panelOverTheRightEdgeCountsAWholeMonitorMore", 1000, 452, 314, 1280, 1452 },
        { "smallestDialog", 400, 226, 214, 1024, 626 },
    };

    void PrintTo (const PlacementCase& c, std::ostream* os) { *os << c.name; }

    class PlacementTest : public ::testing::TestWithParam<PlacementCase>
    {
    };

    std::string placementName (const ::testing::TestParamInfo<PlacementCase>& info)
    {
        return info.param.name;
    }
} // namespace

//==============================================================================
TEST_P (StoredModeTest, LoopbackCommandTurnsOnTheStoredModesButtonAndSendsIt)
{
    const auto mode = GetParam();
    // The stored mode has to be loaded before the command is given, or the test would run on a
    // default.
    ASSERT_EQ (panel->loopbackMode, mode);
    // Drops the requests recorded so far, so that received() holds only what the command causes.
    hardware().clearUsbRequests (interface());

    chooseLoopback();

    auto& dialog = *panel->loopbackDialog;
    EXPECT_EQ (dialog.getLoopbackState(), mode);
    EXPECT_TRUE (panel->loopbackDialogWindow->isVisible());
    // The wait ends with the third request; the comparison after it covers the complete list, so a
    // wrong request fails.
    ASSERT_TRUE (pumpUntil ([this]
                            { return received().size() >= 3; }));
    // Mode 0 routes the virtual playback and mode 1 the physical one.
    EXPECT_EQ (received(), mode == 0 ? selectsVirtualPlayback : selectsPhysicalPlayback);
    EXPECT_EQ (hardware().getLoopbackMode (interface()), mode);
    EXPECT_EQ (settingOnDisk ("loopback"), juce::String (mode));

    // Its button is on now: the command only shows the dialog again.
    hardware().clearUsbRequests (interface());
    chooseLoopback();
    // Gives a wrongly repeated send time to arrive before the list is checked for being empty.
    pumpFor (100);
    EXPECT_TRUE (received().empty());
    EXPECT_EQ (dialog.getLoopbackState(), mode);
}

INSTANTIATE_TEST_SUITE_P (Modes, StoredModeTest, ::testing::Values (0, 1));

TEST_F (LoopbackCommandTest, ClickingTheUpperButtonSelectsPhysicalPlaybackAndStoresIt)
{
    // Nothing is stored here, so the command turns on the lower button, mode 0. Its requests are
    // awaited and cleared so that those of the click can be told apart.
    chooseLoopback();
    ASSERT_TRUE (pumpUntil ([this]
                            { return received().size() >= 3; }));
    hardware().clearUsbRequests (interface());

    click (panel->loopbackDialog->upperButton);

    ASSERT_TRUE (pumpUntil ([this]
                            { return received().size() >= 3; }));
    EXPECT_EQ (received(), selectsPhysicalPlayback);
    EXPECT_EQ (panel->loopbackMode, 1);
    EXPECT_EQ (settingOnDisk ("loopback"), "1");
    EXPECT_FALSE (panel->loopbackDialog->lowerButton.getToggleState());
    // The menu item is ticked for the virtual routing only, so choosing the physical one takes the
    // tick away.
    EXPECT_FALSE (loopbackItemTicked());
}

TEST_F (LoopbackCommandTest, QuickClicksSendWhatTheDialogShowsOnceAndTheFileFollowsTheFirstAnswer)
{
    chooseLoopback();
    ASSERT_TRUE (pumpUntil ([this]
                            { return received().size() >= 3; }));
    hardware().clearUsbRequests (interface());

    // Both clicks land before either message is handled: each message reads
    // the dialog as the second click left it.
    click (panel->loopbackDialog->lowerButton);
    click (panel->loopbackDialog->upperButton);
    ASSERT_TRUE (pumpUntil ([this]
                            { return panel->loopbackMode == 1; }));
    EXPECT_EQ (settingOnDisk ("loopback"), "1");

    // The mode already changes with the first answer. The extra time lets a second send, if there
    // were one, show up in the list compared next.
    pumpFor (150);
    EXPECT_EQ (received(), selectsPhysicalPlayback);
    EXPECT_EQ (hardware().getLoopbackMode (interface()), 1);
    EXPECT_FALSE (IsLoopbackSendInFlight());
}

TEST_F (LoopbackCommandTest, FailedSendKeepsTheModeAndTheChannelStaysClosedUntilARePlug)
{
    chooseLoopback();
    ASSERT_TRUE (pumpUntil ([this]
                            { return received().size() >= 3; }));
    hardware().clearUsbRequests (interface());

    // The fault has to be in place before the click, as the click starts the send.
    ASSERT_TRUE (hardware().failCall ("DeviceRequest", {}, 1));
    click (panel->loopbackDialog->upperButton);
    pumpFor (100);

    // A request that fails is not recorded as received, and neither the panel's mode nor the file
    // may run ahead of the device.
    EXPECT_TRUE (received().empty());
    EXPECT_EQ (panel->loopbackMode, 0);
    EXPECT_EQ (settingOnDisk ("loopback"), "0");
    EXPECT_EQ (hardware().getLoopbackMode (interface()), 0);

    // The channel closed on the failure: nothing gets through any more.
    click (panel->loopbackDialog->lowerButton);
    pumpFor (100);
    click (panel->loopbackDialog->upperButton);
    pumpFor (100);
    EXPECT_TRUE (received().empty());
    EXPECT_EQ (panel->loopbackMode, 0);
    // Asked directly, without the dialog, the channel gives the same answer: it is the channel
    // that is closed, not the panel holding back.
    EXPECT_EQ (ubs_hw_toggleLoopbackMode (1), kVtr4IOReturnNoDevice);

    // A re-plug opens it again.
    ASSERT_TRUE (hardware().unplug (interface()));
    // Lets the panel notice the removal before the interface returns; otherwise both changes could
    // be handled as one.
    pumpFor (100);
    ASSERT_TRUE (hardware().plug (interface(), 0));
    // The visible fader group is the sign that the panel has taken the interface up again; only
    // then is a click worth sending.
    ASSERT_TRUE (pumpUntil ([this]
                            { return panel->sliderInGroup->isVisible(); }));

    click (panel->loopbackDialog->lowerButton);
    // The last click decides: the messages read the dialog as it stands when they are handled, so
    // the mode becomes 1.
    click (panel->loopbackDialog->upperButton);
    ASSERT_TRUE (pumpUntil ([this]
                            { return panel->loopbackMode == 1; }));
    EXPECT_EQ (hardware().getLoopbackMode (interface()), 1);
    EXPECT_EQ (settingOnDisk ("loopback"), "1");
}

TEST_F (LoopbackCommandTest, ResetSelectsPhysicalPlaybackOnceAndThenNothing)
{
    chooseLoopback();
    ASSERT_TRUE (pumpUntil ([this]
                            { return received().size() >= 3; }));
    hardware().clearUsbRequests (interface());

    panel->menuItemSelected (MainComponent::loopbackResetItem, 2);
    // The buttons change within the command itself, before the message loop runs; the requests
    // follow later.
    EXPECT_TRUE (panel->loopbackDialog->upperButton.getToggleState());
    EXPECT_FALSE (panel->loopbackDialog->lowerButton.getToggleState());
    ASSERT_TRUE (pumpUntil ([this]
                            { return received().size() >= 3; }));
    EXPECT_EQ (received(), selectsPhysicalPlayback);
    EXPECT_EQ (panel->loopbackMode, 1);

    hardware().clearUsbRequests (interface());
    // The upper button is already on, so a second Reset has nothing to change and must not send.
    panel->menuItemSelected (MainComponent::loopbackResetItem, 2);
    pumpFor (150);
    EXPECT_TRUE (received().empty());
    EXPECT_EQ (panel->loopbackMode, 1);
}

TEST_F (LoopbackCommandTest, LoopbackDialogOpensBesideThePanelAtItsTop)
{
    auto& dialogWindow = *panel->loopbackDialogWindow;

    // Read before the window manager, if any, moves the window by its frame.
    const auto placedBy = [&] (juce::Point<int> panelPosition)
    {
        window->setTopLeftPosition (panelPosition);
        pumpFor (50);
        // Not chooseLoopback(), which runs the message loop before it returns: by then the window
        // manager could have moved the dialog.
        panel->menuItemSelected (MainComponent::loopbackItem, 2);
        const auto placed = dialogWindow.getBounds();
        EXPECT_TRUE (dialogWindow.isVisible());
        EXPECT_FALSE (dialogWindow.isAlwaysOnTop());
        pumpFor (50);
        return placed;
    };

    // Room on the right of the panel.
    auto placed = placedBy ({ 40, 40 });
    auto panelScreen = panel->getScreenBounds();
    // The panel's own screen bounds count, not the window's, so the dialog lines up with the
    // content below any title bar.
    EXPECT_EQ (placed, juce::Rectangle<int> (panelScreen.getRight(), panelScreen.getY(), 314, 322));

    // Against the monitor's right edge the dialog goes to the left.
    const auto monitor = panel->getParentMonitorArea();
    // Puts the window's right edge on the monitor's, which leaves no room on that side.
    placed = placedBy ({ monitor.getRight() - window->getWidth(), 60 });
    panelScreen = panel->getScreenBounds();
    // The dialog is 314 wide, so starting 314 to the left makes its right edge touch the panel.
    EXPECT_EQ (placed, juce::Rectangle<int> (panelScreen.getX() - 314, panelScreen.getY(), 314, 322));
}

TEST_P (PlacementTest, DialogGoesToTheSideWithMoreRoom)
{
    const auto& c = GetParam();
    // The choice of side is a static calculation on four numbers, so it can be tested for monitors
    // of any width without opening a window.
    EXPECT_EQ (MainComponent::loopbackDialogX (c.panelX, c.panelWidth, c.dialogWidth, c.monitorWidth), c.expectedX);
}

INSTANTIATE_TEST_SUITE_P (Table, PlacementTest, ::testing::ValuesIn (placementCases), placementName);

//==============================================================================
// A send that fails: the dialog and the menu show the mode the device kept,
// and the user is told once, in words, why the routing did not change.
namespace
{
    struct FailedSendCase
    {
        // Used as the test's name as well, hence the underscores instead of spaces.
        const char* label;
        std::int32_t status;
        const char* told; // none when the platform says it itself
    };

    // Each status has its own wording except kIOReturnIOError, which stands for the rest: there
    // the user gets the status in hexadecimal, e00002ca. The nullptr row expects no notice at all
    // after the failed send.
    const FailedSendCase failedSendCases[] = {
        { "stall", kIOUSBPipeStalled, "the interface refused the request" },
        { "timeout", kIOReturnTimeout, "the interface did not answer in time" },
        { "taken_by_another_program", kIOReturnExclusiveAccess, "another program is using the interface's control channel" },
        { "other_error", kIOReturnIOError, "the request failed (error e00002ca)" },
        { "no_permission", kIOReturnNotPrivileged, nullptr },
    };

    class FailedSendTest : public LoopbackCommandTest,
                           public ::testing::WithParamInterface<FailedSendCase>
    {
    protected:
        void SetUp() override
        {
            // The base is set up first; the handler is put in place after it and collects the
            // notices of the test body.
            LoopbackCommandTest::SetUp();
            vtr4::setUserNoticeHandler ([this] (const juce::String& title, const juce::String& text)
                                        { notices.add (title + ": " + text); });
        }

        void TearDown() override
        {
            // The handler holds a pointer to this fixture and is not owned by it, so it has to go
            // before the fixture does. Removing it ahead of the base's TearDown also keeps notices
            // raised there out of the list.
            vtr4::setUserNoticeHandler (nullptr);
            LoopbackCommandTest::TearDown();
        }

        /** Until the send's result is in, and what it told reached the handler. */
        void finishSend()
        {
            // The send runs on after the click returns. Once it is no longer in flight its notice
            // may still be queued, so the loop runs a little longer.
            ASSERT_TRUE (pumpUntil ([]
                                    { return ! IsLoopbackSendInFlight(); }));
            pumpFor (50);
        }

        // One entry per notice, as "title: text".
        juce::StringArray notices;
    };
} // namespace

TEST_P (FailedSendTest, TheDialogShowsTheDevicesModeAndTheUserIsToldWhyOnce)
{
    const auto& c = GetParam();
    chooseLoopback();
    ASSERT_TRUE (pumpUntil ([this]
                            { return received().size() >= 3; }));
    // The device has to start in mode 0, or a failed change to mode 1 could not be told from a
    // successful one.
    ASSERT_EQ (hardware().getLoopbackMode (interface()), 0);
    hardware().clearUsbRequests (interface());
    auto& dialog = *panel->loopbackDialog;

    ASSERT_TRUE (hardware().failCall ("DeviceRequest", c.status, 1, {}, 1));
    click (dialog.upperButton);
    finishSend();

    EXPECT_EQ (hardware().getLoopbackMode (interface()), 0);
    // The click had turned the upper button on. The failure has to turn it back, so that dialog,
    // menu item, panel and file all agree with the device.
    EXPECT_EQ (dialog.getLoopbackState(), 0);
    EXPECT_TRUE (dialog.lowerButton.getToggleState());
    EXPECT_FALSE (dialog.upperButton.getToggleState());
    EXPECT_TRUE (loopbackItemTicked());
    EXPECT_EQ (panel->loopbackMode, 0);
    EXPECT_EQ (settingOnDisk ("loopback"), "0");

    if (c.told == nullptr)
    {
        EXPECT_TRUE (notices.isEmpty()) << notices.joinIntoString ("\n");
    }
    else
    {
        // ASSERT, because the lines below read notices[0], and because a second notice for the
        // same failure would be wrong.
        ASSERT_EQ (notices.size(), 1) << notices.joinIntoString ("\n");
        // Beginning, reason and end are checked separately, as only the reason differs between the
        // cases.
        EXPECT_TRUE (notices[0].startsWith ("Loopback: The loopback routing could not be changed: ")) << notices[0];
        EXPECT_TRUE (notices[0].contains (c.told)) << notices[0];
        EXPECT_TRUE (notices[0].endsWith (" Unplug the interface and plug it in again, then choose the routing again.")) << notices[0];
    }

    // The channel stays closed until a re-plug, and a click says so.
    notices.clear();
    click (dialog.upperButton);
    finishSend();
    EXPECT_EQ (dialog.getLoopbackState(), 0);
    // Holds for every status, also for the one that gave no notice the first time: the closed
    // channel is a new reason, told in its own words.
    ASSERT_EQ (notices.size(), 1) << notices.joinIntoString ("\n");
    EXPECT_TRUE (notices[0].contains ("the interface's control channel is not open")) << notices[0];
}

INSTANTIATE_TEST_SUITE_P (Statuses, FailedSendTest, ::testing::ValuesIn (failedSendCases), [] (const auto& testInfo)
                          { return std::string (testInfo.param.label); });
