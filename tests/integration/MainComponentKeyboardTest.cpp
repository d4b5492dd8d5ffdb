// The panel from the keyboard, as a user meets it: Tab's round of the
// controls, the fader keys written to the device and read back as a drag is,
// Shift moving a pair, Space and Return on the mute buttons, F10 and Alt
// with a title's letter for the menus, the focus mark; and what assistive
// technology is told of every control, before and after the device changes.

#include "PanelTestFixture.h"
#include "unit/KeyboardTestSupport.h"

#include <gmock/gmock.h>

using namespace vtr4;
using namespace vtr4::test;
using namespace KeyboardTest;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace
{
    // Each test starts with the keyboard in the panel itself, no control focused and the focus
    // mark off. Tests that need a certain control call focusOn() or press Tab from there.
    class PanelKeyboardTest : public PanelTest
    {
    protected:
        void SetUp() override
        {
            PanelTest::SetUp();
            // Whether the mark shows is kept in static state that outlives a panel. It is set to
            // the pointer's side before and after each test, so that one test's key presses do not
            // decide what the next one sees.
            KeyboardFocusMark::pointerUsed();

            // The window system gives the window the keyboard; the window
            // hands it to the panel.
            ASSERT_TRUE (focusOn (*window));
        }

        void TearDown() override
        {
            KeyboardFocusMark::pointerUsed();
            PanelTest::TearDown();
        }

        bool press (const juce::KeyPress& k) { return KeyboardTest::press (*panel, k); }

        /** Tab's round, as the user meets it. */
        std::vector<juce::Component*> tabOrder() const
        {
            // The position in this list matters to the tests: the mute buttons stand at 2 and 5,
            // and the per-fader test skips the first of them when it turns a channel's index into
            // a place in the round.
            return { panel->inLeftSlider.get(), panel->inRightSlider.get(), panel->muteInButton.get(), panel->outLeftSlider.get(), panel->outRightSlider.get(), panel->muteOutButton.get() };
        }

        void setDeviceVolume (AudioSide side, int channel, float db)
        {
            changeFromOutside ([=]
                               { hardware().setVolumeDb (interface(), side, channel, db); });
        }

        /** How many of the fader's pixels are the focus mark's amber. */
        static int markPixels (juce::Component& c)
        {
            // Colours within a tolerance of 8 count as amber, so the number is approximate. The
            // tests therefore compare it with 0 or ask for more than 20, not for an exact count.
            const auto shot = widget_test::snapshotOf (c);
            int count = 0;

            for (int y = 0; y < shot.getHeight(); ++y)
                for (int x = 0; x < shot.getWidth(); ++x)
                    if (widget_test::isNear (shot.getPixelAt (x, y), juce::Colour (KeyboardFocusMark::ringColour), 8))
                        ++count;

            return count;
        }
    };

    class PanelKeyboardWithoutDeviceTest : public PanelKeyboardTest
    {
    protected:
        // Set in the constructor because GoogleTest runs it before SetUp(), where the base
        // fixture's preparation takes place.
        PanelKeyboardWithoutDeviceTest() { startPlugged = false; }
    };

    //==============================================================================
    struct FaderKeyCase
    {
        const char* name;
        juce::KeyPress key;
        float deviceDb; // where the device stands before the key
        float expected; // what the key writes
    };

    // GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
    // the type. Without it a failing case would be shown as raw bytes instead of by its name.
    void PrintTo (const FaderKeyCase& c, std::ostream* os) { *os << c.name; }

    // The arrows move by 0.5 dB, the page keys by 6 dB, and Home and End go to 0 and -60. From off
    // the grid, -7.333333 is shown as -7.5 and one step up gives -7. The expected values are
    // multiples of 0.5, which a float holds exactly, so the test can compare them with EXPECT_EQ.
    const FaderKeyCase faderKeyCases[] = {
        { "up", key (juce::KeyPress::upKey), -12.0f, -11.5f },
        { "right", key (juce::KeyPress::rightKey), -12.0f, -11.5f },
        { "down", key (juce::KeyPress::downKey), -12.0f, -12.5f },
        { "left", key (juce::KeyPress::leftKey), -12.0f, -12.5f },
        { "pageUp", key (juce::KeyPress::pageUpKey), -12.0f, -6.0f },
        { "pageDown", key (juce::KeyPress::pageDownKey), -12.0f, -18.0f },
        { "home", key (juce::KeyPress::homeKey), -12.0f, 0.0f },
        { "end", key (juce::KeyPress::endKey), -12.0f, -60.0f },
        { "pageUpStopsAtTheTop", key (juce::KeyPress::pageUpKey), -3.0f, 0.0f },
        { "pageDownStopsAtTheBottom", key (juce::KeyPress::pageDownKey), -57.0f, -60.0f },
        // The fader shows an off-grid device value on the grid; the step goes from there.
        { "upFromOffTheGrid", key (juce::KeyPress::upKey), -7.333333f, -7.0f },
        // Below the scale the fader stands at its bottom; Up goes one step up from it.
        { "upFromBelowTheScale", key (juce::KeyPress::upKey), -70.0f, -59.5f },
    };

    class FaderKeyboardTest : public PanelKeyboardTest,
                              public ::testing::WithParamInterface<FaderKeyCase>
    {
    };

    // One expected value serves both channels, because a Shift move leaves the pair level even
    // when the two stood apart before it.
    struct PairKeyCase
    {
        const char* name;
        juce::KeyPress key;
        bool onRightFader;
        float left, right; // where the device stands before the key
        float expected; // both channels after it
    };

    void PrintTo (const PairKeyCase& c, std::ostream* os) { *os << c.name; }

    // The move starts from the lower of the two channels, whichever fader has the focus. With -10
    // and -20, Page Up on the right fader gives -20 + 6 = -14 for both; with -30 on the left and
    // -6 on the right, Down gives -30.5.
    const PairKeyCase pairKeyCases[] = {
        { "upFromTheLowerOfTheTwo", key (juce::KeyPress::upKey, shift), false, -10.0f, -20.0f, -19.5f },
        { "pageUpOnTheRightFader", key (juce::KeyPress::pageUpKey, shift), true, -10.0f, -20.0f, -14.0f },
        { "downWhenTheRightIsHigher", key (juce::KeyPress::downKey, shift), false, -30.0f, -6.0f, -30.5f },
        { "home", key (juce::KeyPress::homeKey, shift), true, -10.0f, -20.0f, 0.0f },
        { "end", key (juce::KeyPress::endKey, shift), false, -10.0f, -20.0f, -60.0f },
    };

    class PairKeyboardTest : public PanelKeyboardTest,
                             public ::testing::WithParamInterface<PairKeyCase>
    {
    };

    struct MuteKeyCase
    {
        const char* name;
        int keyCode;
        // Chooses the button that gets the focus and the direction expected to be muted; the
        // opposite direction must stay as it was.
        bool output;
    };

    void PrintTo (const MuteKeyCase& c, std::ostream* os) { *os << c.name; }

    const MuteKeyCase muteKeyCases[] = {
        { "spaceOnInputMute", juce::KeyPress::spaceKey, false },
        { "returnOnInputMute", juce::KeyPress::returnKey, false },
        { "spaceOnOutputMute", juce::KeyPress::spaceKey, true },
        { "returnOnOutputMute", juce::KeyPress::returnKey, true },
    };

    class MuteKeyboardTest : public PanelKeyboardTest,
                             public ::testing::WithParamInterface<MuteKeyCase>
    {
    };

    /** Whether the menu bar has a menu open, as the bar tells its model's listeners. */
    class MenuBarActivity : private juce::MenuBarModel::Listener
    {
    public:
        // The model is held by reference and the destructor unregisters from it, so the model must
        // outlive this object.
        explicit MenuBarActivity (juce::MenuBarModel& m) : model (m) { model.addListener (this); }
        ~MenuBarActivity() override { model.removeListener (this); }

        // Starts as false and changes only when the bar reports it, so the object has to be
        // created before the menu is opened.
        bool active = false;

    private:
        void menuBarItemsChanged (juce::MenuBarModel*) override {}
        void menuCommandInvoked (juce::MenuBarModel*, const juce::ApplicationCommandTarget::InvocationInfo&) override {}
        void menuBarActivated (juce::MenuBarModel*, bool isActive) override { active = isActive; }

        juce::MenuBarModel& model;
    };

    struct MenuKeyCase
    {
        const char* name;
        juce::KeyPress key;
        // The texts the open menu has to list, compared as a whole, so order and number count as
        // well.
        std::vector<std::string> items;
    };

    void PrintTo (const MenuKeyCase& c, std::ostream* os) { *os << c.name; }

    // F10 opens the first menu, as Alt+F does. The letter is taken in either case, which the two
    // entries for L show.
    const MenuKeyCase menuKeyCases[] = {
        { "f10", key (juce::KeyPress::F10Key), { "Always on top", "Audio Settings", "Close" } },
        { "altF", key ('F', alt), { "Always on top", "Audio Settings", "Close" } },
        { "altC", key ('C', alt), { "Factory Defaults", "Sample rate", "Level meters" } },
        { "altL", key ('L', alt), { "Loopback", "Reset" } },
        { "altH", key ('H', alt), { "About" } },
        { "altLowerCaseL", key ('l', alt), { "Loopback", "Reset" } },
    };

    class MenuKeyboardTest : public PanelKeyboardTest,
                             public ::testing::WithParamInterface<MenuKeyCase>
    {
    };

    // Works for any parameter type with a name member, FaderChannel included. GoogleTest builds
    // test names from the result, so within a suite the names must be unique and made of letters,
    // digits or underscores, without spaces.
    template <typename Case>
    std::string caseName (const ::testing::TestParamInfo<Case>& info)
    {
        return info.param.name;
    }

    class EachFaderKeyboardTest : public PanelKeyboardTest,
                                  public ::testing::WithParamInterface<FaderChannel>
    {
    };
} // namespace

//==============================================================================
TEST_F (PanelKeyboardTest, TabGoesRoundTheControlsAndShiftTabBack)
{
    // The panel holds the keyboard before any control does.
    ASSERT_TRUE (panel->hasKeyboardFocus (false));

    const auto order = tabOrder();

    // Two full rounds, 12 presses for the 6 controls, so that the step from the last control back
    // to the first is covered: press 7 must land on the first again.
    for (size_t i = 0; i < order.size() * 2; ++i)
    {
        EXPECT_TRUE (press (key (juce::KeyPress::tabKey)));
        EXPECT_EQ (focused(), order[i % order.size()]) << "Tab " << i + 1;
    }

    for (size_t i = 1; i <= order.size() * 2; ++i)
    {
        EXPECT_TRUE (press (key (juce::KeyPress::tabKey, shift)));
        // The forward rounds end on index 5. The first step back gives (18 - 1 - 1) % 6 = 4, and
        // the twelfth (18 - 1 - 12) % 6 = 5, where it began. Starting from three times the size
        // keeps the unsigned subtraction from going below zero.
        EXPECT_EQ (focused(), order[(order.size() * 3 - 1 - i) % order.size()]) << "Shift+Tab " << i;
    }
}

TEST_F (PanelKeyboardTest, ShiftTabFromThePanelGoesToTheLastControl)
{
    // With the panel itself focused there is no control to step back from, so the round is entered
    // from its end.
    EXPECT_TRUE (press (key (juce::KeyPress::tabKey, shift)));
    EXPECT_EQ (focused(), panel->muteOutButton.get());
}

TEST_F (PanelKeyboardTest, AFocusedControlThatGoesWithTheDeviceLeavesTheKeyboardToThePanel)
{
    ASSERT_TRUE (focusOn (*panel->outRightSlider));

    // The control that has the focus disappears here. The keyboard must fall back to the panel, or
    // later keys, the menu keys among them, would have no receiver inside it.
    unplugAndWait();
    EXPECT_TRUE (panel->hasKeyboardFocus (false));

    // Nothing to go round until the device is back; then Tab starts afresh.
    EXPECT_TRUE (press (key (juce::KeyPress::tabKey)));
    // The Tab is still taken by the panel although no control can receive the focus.
    EXPECT_TRUE (panel->hasKeyboardFocus (false));

    ASSERT_TRUE (hardware().plug (interface()));
    ASSERT_TRUE (pumpUntil ([this]
                            { return controlsShown(); }));
    EXPECT_TRUE (press (key (juce::KeyPress::tabKey)));
    // The round begins at its first control, not at the output fader that had the focus before the
    // device went.
    EXPECT_EQ (focused(), panel->inLeftSlider.get());
}

//==============================================================================
TEST_P (FaderKeyboardTest, TheKeyIsWrittenAtOnceAndReadBackAsADragIs)
{
    const auto& c = GetParam();
    auto& fader = *panel->outLeftSlider;
    setDeviceVolume (AudioSide::output, 1, c.deviceDb);
    ASSERT_TRUE (focusOn (fader));

    // No messages are pumped before the checks that follow, so the write, the fader and the
    // read-out must all be up to date when the key press returns.
    EXPECT_TRUE (press (c.key));

    EXPECT_EQ (volumeOf (AudioSide::output, 1), c.expected);
    EXPECT_EQ (fader.getValue(), (double) c.expected);
    EXPECT_EQ (panel->outLeftLabel->getText(), juce::String (c.expected) + " dB");
    // The neighbouring channel of the same direction stays at 0: without Shift the key moves a
    // single fader.
    EXPECT_EQ (volumeOf (AudioSide::output, 2), 0.0f);

    // Checked a second time once the read-back has had its chance, as it could still move the
    // fader or the text away from what the key wrote.
    settle();
    EXPECT_EQ (fader.getValue(), (double) c.expected);
    EXPECT_EQ (panel->outLeftLabel->getText(), juce::String (c.expected) + " dB");
}

INSTANTIATE_TEST_SUITE_P (Keys, FaderKeyboardTest, ::testing::ValuesIn (faderKeyCases), caseName<FaderKeyCase>);

TEST_F (PanelKeyboardTest, AKeyPastTheEndWritesNothing)
{
    ASSERT_TRUE (focusOn (*panel->inRightSlider));

    // The fader already stands at 0, the top, so neither key can change it. Both are still
    // reported as taken.
    EXPECT_TRUE (press (key (juce::KeyPress::upKey)));
    EXPECT_TRUE (press (key (juce::KeyPress::homeKey)));

    // Every write comes back as a change, which starts a read-back.
    deliverNotifications();
    // An idle read-back timer is the evidence that no write took place; the volume alone could not
    // tell, since writing 0 over 0 looks the same.
    EXPECT_FALSE (panel->isTimerRunning (MainComponent::readBackTimer));
    EXPECT_EQ (volumeOf (AudioSide::input, 2), 0.0f);
}

TEST_P (EachFaderKeyboardTest, MovesItsOwnChannelOnly)
{
    const auto& c = GetParam();
    // Channels 0 and 1 are at the same places in the round. The output channels 2 and 3 are at 3
    // and 4, because the input mute button comes between the pairs.
    auto* fader = tabOrder()[c.index < 2 ? c.index : c.index + 1];
    ASSERT_TRUE (focusOn (*fader));

    EXPECT_TRUE (press (key (juce::KeyPress::pageDownKey)));

    // From 0 dB, Page Down takes the focused channel to -6; the loop also visits the other three,
    // so a key that reached a second channel would fail here.
    for (const auto& other : faderChannels)
        EXPECT_EQ (volumeOf (other.side, other.channel), other.index == c.index ? -6.0f : 0.0f) << other.name;
}

INSTANTIATE_TEST_SUITE_P (EachFader, EachFaderKeyboardTest, ::testing::ValuesIn (faderChannels), caseName<FaderChannel>);

TEST_F (PanelKeyboardTest, AKeyOnAMutedDirectionUnmutesItAsADragDoes)
{
    // Only channel 2 is muted, which is enough for the button to show the direction as muted. The
    // key then goes to the fader of channel 1, so the test also shows that unmuting covers the
    // whole direction.
    changeFromOutside ([this]
                       { hardware().setMuted (interface(), AudioSide::input, 2, true); });
    ASSERT_TRUE (panel->muteInButton->getToggleState());
    ASSERT_TRUE (focusOn (*panel->inLeftSlider));

    EXPECT_TRUE (press (key (juce::KeyPress::downKey)));

    EXPECT_FALSE (mutedOn (AudioSide::input, 1));
    EXPECT_FALSE (mutedOn (AudioSide::input, 2));
    // The device is unmuted as soon as the key is handled, but the button may follow later, so it
    // is waited for.
    EXPECT_TRUE (pumpUntil ([this]
                            { return ! panel->muteInButton->getToggleState(); },
                            2000));
}

TEST_P (PairKeyboardTest, ShiftMovesBothFadersOfTheFocusedOneAsTheLinkAreaDoes)
{
    const auto& c = GetParam();
    // The two channels are set apart on purpose, so that the expected value shows which of them
    // the move started from.
    setDeviceVolume (AudioSide::output, 1, c.left);
    setDeviceVolume (AudioSide::output, 2, c.right);
    ASSERT_TRUE (focusOn (c.onRightFader ? *panel->outRightSlider : *panel->outLeftSlider));

    EXPECT_TRUE (press (c.key));

    EXPECT_EQ (volumeOf (AudioSide::output, 1), c.expected);
    EXPECT_EQ (volumeOf (AudioSide::output, 2), c.expected);
    EXPECT_EQ (panel->outLeftLabel->getText(), juce::String (c.expected) + " dB");
    EXPECT_EQ (panel->outRightLabel->getText(), juce::String (c.expected) + " dB");

    // The other direction's pair stays where it was.
    EXPECT_EQ (volumeOf (AudioSide::input, 1), 0.0f);
    EXPECT_EQ (volumeOf (AudioSide::input, 2), 0.0f);
}

INSTANTIATE_TEST_SUITE_P (Keys, PairKeyboardTest, ::testing::ValuesIn (pairKeyCases), caseName<PairKeyCase>);

TEST_F (PanelKeyboardTest, KeysWithCtrlOrAltLeaveTheFadersAlone)
{
    setDeviceVolume (AudioSide::input, 1, -20.0f);
    ASSERT_TRUE (focusOn (*panel->inLeftSlider));

    // Each of these keys would visibly move a fader at -20 if it were treated as its plain form:
    // to -19.5, -26 and 0. Whether the press was taken is left unchecked, as the values are what
    // matters here.
    for (const auto& k : { key (juce::KeyPress::upKey, ctrl), key (juce::KeyPress::pageDownKey, alt), key (juce::KeyPress::homeKey, ctrl) })
    {
        press (k);
        EXPECT_EQ (volumeOf (AudioSide::input, 1), -20.0f) << k.getTextDescription();
        EXPECT_EQ (panel->inLeftSlider->getValue(), -20.0) << k.getTextDescription();
    }
}

//==============================================================================
TEST_P (MuteKeyboardTest, PressesTheFocusedMuteButtonAsAClickDoes)
{
    const auto& c = GetParam();
    auto& button = c.output ? *panel->muteOutButton : *panel->muteInButton;
    const auto side = c.output ? AudioSide::output : AudioSide::input;
    const auto other = c.output ? AudioSide::input : AudioSide::output;
    ASSERT_TRUE (focusOn (button));

    EXPECT_TRUE (press (key (c.keyCode)));
    // Unlike a fader key, the button's press may take effect only after messages have run, so the
    // device is polled for up to two seconds. Both channels have to be muted before the button's
    // state is checked.
    ASSERT_TRUE (pumpUntil ([&]
                            { return mutedOn (side, 1) && mutedOn (side, 2); },
                            2000));
    EXPECT_TRUE (button.getToggleState());
    EXPECT_FALSE (mutedOn (other, 1));
    EXPECT_FALSE (mutedOn (other, 2));

    // The first change has to come to rest before the key is pressed again; the second press then
    // takes the mute off both channels.
    settle();
    EXPECT_TRUE (press (key (c.keyCode)));
    EXPECT_TRUE (pumpUntil ([&]
                            { return ! mutedOn (side, 1) && ! mutedOn (side, 2); },
                            2000));
    EXPECT_FALSE (button.getToggleState());
}

INSTANTIATE_TEST_SUITE_P (Keys, MuteKeyboardTest, ::testing::ValuesIn (muteKeyCases), caseName<MuteKeyCase>);

//==============================================================================
TEST_P (MenuKeyboardTest, OpensItsMenu)
{
    const auto& c = GetParam();
    // Created before any key is pressed, so that it hears of the first menu opening.
    MenuBarActivity bar (*panel);

    // From the panel itself and from a control alike.
    for (auto* from : { static_cast<juce::Component*> (panel.get()), static_cast<juce::Component*> (panel->outRightSlider.get()) })
    {
        ASSERT_TRUE (focusOn (*from));
        // The menu is on the screen as soon as the key is taken.
        EXPECT_TRUE (press (c.key));
        EXPECT_EQ (openMenuItems(), c.items);

        // The next round must not start while this menu is closing. An empty screen is not enough:
        // the bar also has to report itself inactive, or the key could meet a bar that still
        // believes a menu is open.
        juce::PopupMenu::dismissAllActiveMenus();
        ASSERT_TRUE (pumpUntil ([&]
                                { return openMenuItems().empty() && ! bar.active; },
                                2000));
    }
}

INSTANTIATE_TEST_SUITE_P (Keys, MenuKeyboardTest, ::testing::ValuesIn (menuKeyCases), caseName<MenuKeyCase>);

// Two near misses: Alt with a letter that belongs to no title, and a title's letter with Ctrl in
// place of Alt. Both must be left untaken, so that the key stays free for others.
TEST_F (PanelKeyboardTest, AltWithALetterOfNoTitleOpensNothing)
{
    // A menu would be on the screen as soon as the key is taken.
    EXPECT_FALSE (press (key ('X', alt)));
    EXPECT_FALSE (press (key ('F', ctrl)));
    EXPECT_THAT (openMenuItems(), IsEmpty());
}

TEST_F (PanelKeyboardWithoutDeviceTest, TheMenusOpenWithoutTheDevice)
{
    // The panel starts without its device and shows no controls, yet it must hold the focus and
    // handle the menu key.
    EXPECT_TRUE (press (key (juce::KeyPress::F10Key)));
    EXPECT_TRUE (pumpUntil ([]
                            { return ! openMenuItems().empty(); },
                            2000));
}

TEST_F (PanelKeyboardTest, TheCloseItemShowsItsShortcut)
{
    // The iterator keeps a reference to the menu: the menu must outlive it.
    const auto menu = panel->getMenuForIndex (0, {});

    for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
    {
        const auto& item = it.getItem();
        // Every other item of the File menu must have an empty shortcut text, so the check catches
        // a shortcut put on the wrong item too.
        EXPECT_EQ (item.shortcutKeyDescription, item.itemID == MainComponent::closeItem ? "Ctrl+Q" : "") << item.text;
    }
}

//==============================================================================
TEST_F (PanelKeyboardTest, TheFocusMarkShowsOnlyWhileTheKeyboardIsInUse)
{
    // The steps build on each other: the mark depends on which input was used last, the focus on
    // where it was left, so their order cannot be changed freely.
    auto& fader = *panel->inLeftSlider;
    EXPECT_EQ (markPixels (fader), 0);

    press (key (juce::KeyPress::tabKey));
    ASSERT_EQ (focused(), &fader);
    EXPECT_GT (markPixels (fader), 20);
    // Only the focused fader carries the mark, not its neighbour in the same group.
    EXPECT_EQ (markPixels (*panel->inRightSlider), 0);

    // A press of the pointer on the picture leaves the focus and takes the mark.
    click (*panel);
    EXPECT_EQ (focused(), &fader);
    EXPECT_EQ (markPixels (fader), 0);

    // The next key brings it back.
    press (key (juce::KeyPress::downKey));
    EXPECT_GT (markPixels (fader), 20);

    // A click on a button gives that button the focus, with no mark.
    click (*panel->muteOutButton);
    // The click moves the focus away from the fader, so the old place must lose its mark while the
    // new one does not gain any.
    EXPECT_EQ (focused(), panel->muteOutButton.get());
    EXPECT_EQ (markPixels (*panel->muteOutButton), 0);
    EXPECT_EQ (markPixels (fader), 0);

    // One step back from the output mute button is the right output fader. The mark appears there
    // because a key was the last input.
    press (key (juce::KeyPress::tabKey, shift));
    EXPECT_EQ (focused(), panel->outRightSlider.get());
    EXPECT_GT (markPixels (*panel->outRightSlider), 20);
}

//==============================================================================
TEST_F (PanelKeyboardTest, TheAccessibilityTreeDescribesEveryControl)
{
    // The list is complete and in order, with two spaces of indentation for each level, so a
    // control that is added, renamed or moved to another parent needs its line changed here.
    // Sliders sit inside their fader group, while read-outs, level bars and mute buttons are
    // direct children of the controls group.
    EXPECT_THAT (treeOf (*window), ElementsAre ("window \"VT-R4 Panel\"", "  group \"VT-R4 controls\"", "    menuItem \"File\"", "    menuItem \"Config\"", "    menuItem \"Loopback\"", "    menuItem \"Help\"", "    group \"Input faders\"", "      slider \"Input left\" = 0 dB", "      slider \"Input right\" = 0 dB", "    label \"Input left read-out\" = 0 dB", "    label \"Input right read-out\" = 0 dB", "    progressBar \"Input left level\" = below -60 dB", "    progressBar \"Input right level\" = below -60 dB", "    toggleButton \"Input mute\" = off", "    group \"Output faders\"", "      slider \"Output left\" = 0 dB", "      slider \"Output right\" = 0 dB", "    label \"Output left read-out\" = 0 dB", "    label \"Output right read-out\" = 0 dB", "    progressBar \"Output left level\" = below -60 dB", "    progressBar \"Output right level\" = below -60 dB", "    toggleButton \"Output mute\" = off"));
}

TEST_F (PanelKeyboardTest, TheValuesFollowTheDevice)
{
    // All four changes are made in one go. Input channel 1 alone is muted, and that must be enough
    // for the input button to read as on.
    changeFromOutside ([this]
                       {
                           hardware().setVolumeDb (interface(), AudioSide::output, 1, -12.0f);
                           hardware().setVolumeDb (interface(), AudioSide::input, 2, -70.0f);
                           hardware().setVolumeDb (interface(), AudioSide::output, 2, -7.333333f);
                           hardware().setMuted (interface(), AudioSide::input, 1, true); });

    const auto tree = treeOf (*window);
    // Compares whole lines, leading spaces included, so a control that moved to another depth in
    // the tree is not found even if its name and value are right.
    const auto has = [&tree] (const std::string& line)
    { return std::find (tree.begin(), tree.end(), line) != tree.end(); };

    EXPECT_TRUE (has ("      slider \"Output left\" = -12 dB"));
    EXPECT_TRUE (has ("    label \"Output left read-out\" = -12 dB"));
    // Below the scale the fader stands at its bottom; the read-out says what the device has.
    EXPECT_TRUE (has ("      slider \"Input right\" = -60 dB"));
    EXPECT_TRUE (has ("    label \"Input right read-out\" = -70 dB"));
    // The fader stands on its 0.5 dB grid, so -7.333333 becomes -7.5, while the read-out below
    // keeps the device's value off the grid.
    EXPECT_TRUE (has ("      slider \"Output right\" = -7.5 dB"));
    EXPECT_TRUE (has ("    label \"Output right read-out\" = -7.33333 dB"));
    EXPECT_TRUE (has ("    toggleButton \"Input mute\" = on (checked)"));
    EXPECT_TRUE (has ("    toggleButton \"Output mute\" = off"));

    // A keyboard move is told as soon as it is made.
    ASSERT_TRUE (focusOn (*panel->outLeftSlider));
    // From -12 one page down is -18. The value is read from the accessibility side right after the
    // press, with nothing pumped, so it must not depend on the read-back.
    press (key (juce::KeyPress::pageDownKey));
    auto* fader = findByTitle (*window, "Output left");
    ASSERT_NE (fader, nullptr);
    EXPECT_EQ (fader->getValueInterface()->getCurrentValueAsString(), "-18 dB");
    EXPECT_TRUE (fader->getCurrentState().isFocused());
}

TEST_F (PanelKeyboardTest, AssistiveTechnologyActsAsTheUserDoes)
{
    auto* fader = findByTitle (*window, "Input right");
    auto* mute = findByTitle (*window, "Output mute");
    ASSERT_NE (fader, nullptr);
    ASSERT_NE (mute, nullptr);

    // A value set on a fader is a fader move: written and shown.
    const auto range = fader->getValueInterface()->getRange();
    // These limits and the 0.5 step are the same ones the fader keys obey, so assistive technology
    // can reach the same values as the keyboard.
    EXPECT_EQ (range.getMinimumValue(), -60.0);
    EXPECT_EQ (range.getMaximumValue(), 0.0);
    EXPECT_EQ (range.getInterval(), 0.5);
    fader->getValueInterface()->setValue (-24.5);
    // The device and the read-out are checked straight after the value is set, without waiting,
    // just as for a key press.
    EXPECT_EQ (volumeOf (AudioSide::input, 2), -24.5f);
    EXPECT_EQ (panel->inRightLabel->getText(), "-24.5 dB");

    // Pressing a mute button is a click.
    ASSERT_NE (mute->getActions().contains (juce::AccessibilityActionType::press), false);
    mute->getActions().invoke (juce::AccessibilityActionType::press);
    EXPECT_TRUE (pumpUntil ([this]
                            { return mutedOn (AudioSide::output, 1) && mutedOn (AudioSide::output, 2); },
                            2000));
}

TEST_F (PanelKeyboardWithoutDeviceTest, WithoutTheDeviceOnlyTheMenusAreDescribed)
{
    // Faders, read-outs, level bars and mute buttons have to be absent from the tree, not merely
    // listed without a value. The comparison is exact, so one control left behind makes it fail.
    EXPECT_THAT (treeOf (*window), ElementsAre ("window \"VT-R4 Panel\"", "  group \"VT-R4 controls\"", "    menuItem \"File\"", "    menuItem \"Config\"", "    menuItem \"Loopback\"", "    menuItem \"Help\""));
}
