// The panel's menus: names, items, ids, ticks and enablement as the menu bar
// builds them, the popup colours, and the commands that act on the window and
// the device's rate; unknown ids only rebuild.

#include "PanelTestFixture.h"

using namespace vtr4;
using namespace vtr4::test;

namespace
{
    // Entries are copied out by value because the juce::PopupMenu they come from is often a
    // temporary, gone by the time a test looks at them.
    struct Item
    {
        juce::String text;
        int id = 0;
        bool enabled = false;
        bool ticked = false;
        bool separator = false;
        bool subMenu = false;
    };

    std::vector<Item> itemsOf (const juce::PopupMenu& menu)
    {
        std::vector<Item> items;

        // The iterator starts before the first entry, so next() has to come before getItem(). It
        // does not descend into sub menus: Config counts as five entries with its separators, and
        // the six rates are listed separately.
        for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
        {
            const auto& i = it.getItem();
            // The values go in by position, so their order has to match the fields of Item.
            items.push_back ({ i.text, i.itemID, i.isEnabled, i.isTicked, i.isSeparator, i.subMenu != nullptr });
        }

        return items;
    }

    // The returned pointer belongs to the menu passed in, so a caller keeps that menu in a local
    // for as long as it uses the sub menu. The result is null when no entry has the text, or when
    // the entry has no sub menu.
    const juce::PopupMenu* subMenuOf (const juce::PopupMenu& menu, const juce::String& text)
    {
        for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
            if (it.getItem().text == text)
                return it.getItem().subMenu.get();

        return nullptr;
    }

    class PanelMenusTest : public PanelTest
    {
    protected:
        // Asks the panel for the menu anew at each call, so calls on either side of a command show
        // the state before and after it.
        std::vector<Item> menu (int index) { return itemsOf (panel->getMenuForIndex (index, {})); }
    };

    class MenusWithoutWindowTest : public PanelMenusTest
    {
    protected:
        // Set in the constructor because googletest calls SetUp() only after it. The base
        // constructors have already run by then and cannot see this value.
        MenusWithoutWindowTest() { inWindow = false; }
    };

    //==============================================================================
    struct RateItem
    {
        const char* text;
        int id;
        double rate;
    };

    // Order counts: ConfigMenu compares row i with entry i. The five-digit rates have two spaces
    // before the unit, which makes every text nine characters long. The ids run without a gap from
    // 0x2100 to 0x2105.
    const RateItem rateItems[] = {
        { "44100  Hz", 0x2100, 44100.0 },
        { "48000  Hz", 0x2101, 48000.0 },
        { "88200  Hz", 0x2102, 88200.0 },
        { "96000  Hz", 0x2103, 96000.0 },
        { "176400 Hz", 0x2104, 176400.0 },
        { "192000 Hz", 0x2105, 192000.0 },
    };

    // googletest finds this overload through the namespace of the type and prints the menu text in
    // failure messages instead of raw bytes.
    void PrintTo (const RateItem& r, std::ostream* os) { *os << r.text; }

    // Takes a bare rate and not a table row, because two of the rates tried have no row.
    class RateTickTest : public PanelMenusTest,
                         public ::testing::WithParamInterface<double>
    {
    };

    class RateCommandTest : public PanelMenusTest,
                            public ::testing::WithParamInterface<RateItem>
    {
    };

    //==============================================================================
    enum class DialogState
    {
        // The enumerators count from 0 and index the name arrays in PrintTo and dialogStateName,
        // so a new or moved state has to be changed in all three places.
        neither,
        lower,
        upper
    };

    void PrintTo (DialogState s, std::ostream* os)
    {
        const char* states[] = { "neither", "lower", "upper" };
        *os << states[(int) s];
    }

    class LoopbackTickTest : public PanelMenusTest,
                             public ::testing::WithParamInterface<std::tuple<DialogState, bool>>
    {
    };

    std::string rateItemName (const ::testing::TestParamInfo<RateItem>& info)
    {
        // A googletest name may hold only letters, digits and underscores, which rules out the
        // menu text with its spaces. 44100.0 becomes hz44100; the rates are whole numbers, so the
        // cast loses nothing.
        return "hz" + std::to_string ((int) info.param.rate);
    }

    std::string dialogStateName (const ::testing::TestParamInfo<std::tuple<DialogState, bool>>& info)
    {
        const char* states[] = { "neither", "lower", "upper" };
        // Both parameters go into the name because names within a suite must be unique: upper with
        // false gives upperInDisabledWindow.
        return std::string (states[(int) std::get<0> (info.param)]) + (std::get<1> (info.param) ? "Enabled" : "InDisabledWindow");
    }
} // namespace

//==============================================================================
TEST_F (PanelMenusTest, FourMenusInTheBar)
{
    EXPECT_EQ (panel->getMenuBarNames(), juce::StringArray ({ "File", "Config", "Loopback", "Help" }));
    // The bar's model is the panel itself, so tests that call getMenuForIndex and menuItemSelected
    // directly use the same entry points as the bar.
    EXPECT_EQ (panel->menuBar->getModel(), panel.get());
}

TEST_F (PanelMenusTest, FileMenu)
{
    const auto items = menu (0);
    // Three commands and two separators. Asserted, since the fixed indexes below would otherwise
    // run past the end of a shorter list.
    ASSERT_EQ (items.size(), 5u);

    EXPECT_EQ (items[0].text, "Always on top");
    // The ids are written as numbers, so renumbering an enumerator fails here. 8192 is 0x2000, and
    // the other two commands follow it directly.
    EXPECT_EQ (items[0].id, 8192);
    EXPECT_TRUE (items[0].enabled);
    EXPECT_FALSE (items[0].ticked);
    EXPECT_TRUE (items[1].separator);
    EXPECT_EQ (items[2].text, "Audio Settings");
    EXPECT_EQ (items[2].id, 8193);
    EXPECT_TRUE (items[2].enabled);
    EXPECT_FALSE (items[2].ticked);
    EXPECT_TRUE (items[3].separator);
    EXPECT_EQ (items[4].text, "Close");
    EXPECT_EQ (items[4].id, 8194);
    EXPECT_TRUE (items[4].enabled);
    EXPECT_FALSE (items[4].ticked);
}

TEST_F (PanelMenusTest, AlwaysOnTopTickFollowsTheWindow)
{
    // One command works both ways: the first call sets the window's flag and the second clears it.
    // The tick is read from a new build each time.
    panel->menuItemSelected (MainComponent::alwaysOnTopItem, 0);
    EXPECT_TRUE (window->isAlwaysOnTop());
    EXPECT_TRUE (menu (0)[0].ticked);

    panel->menuItemSelected (MainComponent::alwaysOnTopItem, 0);
    EXPECT_FALSE (window->isAlwaysOnTop());
    EXPECT_FALSE (menu (0)[0].ticked);

    // Set elsewhere, still seen at the next build.
    window->setAlwaysOnTop (true);
    EXPECT_TRUE (menu (0)[0].ticked);
}

TEST_F (MenusWithoutWindowTest, AlwaysOnTopWithoutAWindowDoesNothing)
{
    panel->menuItemSelected (MainComponent::alwaysOnTopItem, 0);
    // With no window to act on, the command must not fall back to setting the flag on the panel
    // itself.
    EXPECT_FALSE (panel->isAlwaysOnTop());
    EXPECT_FALSE (menu (0)[0].ticked);
}

TEST_F (PanelMenusTest, ConfigMenu)
{
    const auto config = panel->getMenuForIndex (1, {});
    const auto items = itemsOf (config);
    ASSERT_EQ (items.size(), 5u);

    EXPECT_EQ (items[0].text, "Factory Defaults");
    EXPECT_EQ (items[0].id, 8195);
    EXPECT_TRUE (items[0].enabled);
    EXPECT_FALSE (items[0].ticked);
    EXPECT_TRUE (items[1].separator);
    EXPECT_EQ (items[2].text, "Sample rate");
    EXPECT_TRUE (items[2].subMenu);
    EXPECT_TRUE (items[2].enabled);
    EXPECT_TRUE (items[3].separator);
    EXPECT_EQ (items[4].text, "Level meters");
    EXPECT_EQ (items[4].id, MainComponent::levelMetersItem);
    EXPECT_TRUE (items[4].enabled);
    EXPECT_TRUE (items[4].ticked) << "on by default";

    const auto* rates = subMenuOf (config, "Sample rate");
    ASSERT_NE (rates, nullptr);
    const auto rateEntries = itemsOf (*rates);
    // Asserted before the loop, which uses one index for both the entries and the table.
    ASSERT_EQ (rateEntries.size(), std::size (rateItems));

    for (size_t i = 0; i < rateEntries.size(); ++i)
    {
        EXPECT_EQ (rateEntries[i].text, rateItems[i].text);
        EXPECT_EQ (rateEntries[i].id, rateItems[i].id);
        EXPECT_TRUE (rateEntries[i].enabled);
    }
}

TEST_P (RateTickTest, TickIsTheDevicesRateExactly)
{
    const auto rate = GetParam();
    // The rate changes on the device with no settling before the build, so a menu drawn from a
    // rate remembered earlier would tick the wrong entry.
    ASSERT_TRUE (hardware().setNominalRate (interface(), AudioSide::output, rate));

    const auto config = panel->getMenuForIndex (1, {});
    const auto* rates = subMenuOf (config, "Sample rate");
    ASSERT_NE (rates, nullptr);

    for (const auto& entry : itemsOf (*rates))
    {
        const auto& item = *std::find_if (std::begin (rateItems), std::end (rateItems), [&] (const RateItem& r)
                                          { return r.id == entry.id; });
        // The comparison is exact, without rounding: 48000.0 ticks one entry, while 48000.5 and
        // 32000.0 tick none.
        EXPECT_EQ (entry.ticked, item.rate == rate) << entry.text;
    }

    // The panel keeps the rate as it was read even when no entry matches it, 48000.5 for instance.
    EXPECT_EQ (panel->menuSampleRate, rate);
}

// 32000 Hz is a rate the device runs at but the menu does not offer; 48000.5
// is a rate another program may force.
INSTANTIATE_TEST_SUITE_P (DeviceRates, RateTickTest, ::testing::Values (44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0, 32000.0, 48000.5));

TEST_F (PanelMenusTest, RateIsReadAgainAtEachBuild)
{
    const auto tickedRate = [this]
    {
        const auto config = panel->getMenuForIndex (1, {});

        for (const auto& entry : itemsOf (*subMenuOf (config, "Sample rate")))
            if (entry.ticked)
                return entry.text;

        return juce::String();
    };

    EXPECT_EQ (tickedRate(), "48000  Hz");

    ASSERT_TRUE (hardware().setNominalRate (interface(), AudioSide::output, 88200.0));
    EXPECT_EQ (tickedRate(), "88200  Hz");

    ASSERT_TRUE (hardware().setNominalRate (interface(), AudioSide::output, 32000.0));
    // The lambda returns an empty string when nothing is ticked. A tick left over from the build
    // before would give "88200  Hz" here.
    EXPECT_EQ (tickedRate(), "");
}

TEST_P (RateCommandTest, ChoosingARateSetsItOnTheDevice)
{
    const auto& item = GetParam();

    panel->menuItemSelected (item.id, 1);

    // Both sides are read although the command names only a rate: input and output have to end up
    // at the same one.
    EXPECT_EQ (hardware().getNominalRate (interface(), AudioSide::input), item.rate);
    EXPECT_EQ (hardware().getNominalRate (interface(), AudioSide::output), item.rate);
}

INSTANTIATE_TEST_SUITE_P (EachRate, RateCommandTest, ::testing::ValuesIn (rateItems), rateItemName);

TEST_F (PanelMenusTest, ChoosingTheRateAlreadySetStillSetsIt)
{
    // Another program left the device at 48000 Hz in its two-channel format;
    // only a rate setting brings back the four-channel one.
    const auto object = gOutAudioObjectID.load();
    const AudioObjectPropertyAddress format { kAudioStreamPropertyPhysicalFormat, kAudioObjectPropertyScopeWildcard, kAudioObjectPropertyElementMain };
    // In field order: two channels of 16 bits make 4 bytes a frame, and with one frame to a packet
    // the packet is 4 bytes too.
    AudioStreamBasicDescription twoChannels { 48000.0, kAudioFormatLinearPCM, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked, 4, 1, 4, 2, 16, 0 };
    ASSERT_EQ (AudioObjectSetPropertyData (object, &format, 0, nullptr, sizeof (twoChannels), &twoChannels), kAudioHardwareNoError);
    settle();
    // The rate must still be 48000 Hz at this point, or the command below would be an ordinary
    // change of rate and show nothing about choosing the current one.
    ASSERT_EQ (hw_getSampleRate(), 48000.0);

    panel->menuItemSelected (0x2101, 1);

    AudioStreamBasicDescription now {};
    UInt32 size = sizeof (now);
    ASSERT_EQ (AudioObjectGetPropertyData (object, &format, 0, nullptr, &size, &now), kAudioHardwareNoError);
    EXPECT_EQ (now.mChannelsPerFrame, 4u);
    EXPECT_EQ (now.mSampleRate, 48000.0);
}

//==============================================================================
TEST_P (LoopbackTickTest, LoopbackIsTickedUnlessTheUpperButtonIsOn)
{
    const auto [state, panelEnabled] = GetParam();
    auto& dialog = *panel->loopbackDialog;
    // dontSendNotification changes the button states alone, so no listener acts on them before the
    // menu is built.
    dialog.upperButton.setToggleState (state == DialogState::upper, juce::dontSendNotification);
    dialog.lowerButton.setToggleState (state == DialogState::lower, juce::dontSendNotification);
    // A JUCE component counts as enabled only while its parents are, so disabling the window
    // reaches the panel without touching the panel's own flag.
    window->setEnabled (panelEnabled);

    const auto items = menu (2);
    ASSERT_EQ (items.size(), 2u);

    EXPECT_EQ (items[0].text, "Loopback");
    EXPECT_EQ (items[0].id, 8197);
    EXPECT_EQ (items[0].ticked, state != DialogState::upper);
    EXPECT_EQ (items[0].enabled, panelEnabled);

    EXPECT_EQ (items[1].text, "Reset");
    EXPECT_EQ (items[1].id, 9218);
    EXPECT_FALSE (items[1].ticked);
    EXPECT_EQ (items[1].enabled, panelEnabled);
}

INSTANTIATE_TEST_SUITE_P (DialogStates,
                          LoopbackTickTest,
                          ::testing::Combine (::testing::Values (DialogState::neither, DialogState::lower, DialogState::upper),
                                              ::testing::Bool()),
                          dialogStateName);

TEST_F (PanelMenusTest, HelpMenuOffersAbout)
{
    const auto items = menu (3);
    ASSERT_EQ (items.size(), 1u);
    EXPECT_EQ (items[0].text, "About");
    EXPECT_EQ (items[0].id, 8198);
    EXPECT_TRUE (items[0].enabled);
    EXPECT_FALSE (items[0].ticked);
}

TEST_F (PanelMenusTest, EveryBuildSetsThePopupColoursAndOtherIndexesAreEmpty)
{
    auto& lookAndFeel = *panel->menuLookAndFeel;

    // The four menus, then the index just past the last, one far past it and a negative one.
    for (const auto index : { 0, 1, 2, 3, 4, 9, -1 })
    {
        // Wrong colours go in before each build, so finding black and lightgrey afterwards shows
        // that this very build set them, even for an index that has no menu.
        lookAndFeel.setColour (juce::PopupMenu::textColourId, juce::Colours::red);
        lookAndFeel.setColour (juce::PopupMenu::backgroundColourId, juce::Colours::blue);

        // The name stays "File" for every index, so the contents have to depend on the index
        // alone.
        const auto built = panel->getMenuForIndex (index, "File");

        EXPECT_EQ (built.getNumItems() == 0, index < 0 || index > 3) << index;
        EXPECT_EQ (lookAndFeel.findColour (juce::PopupMenu::textColourId), juce::Colours::black) << index;
        EXPECT_EQ (lookAndFeel.findColour (juce::PopupMenu::backgroundColourId), juce::Colours::lightgrey) << index;
    }
}

TEST_F (PanelMenusTest, UnknownIdsOnlyRebuildTheMenus)
{
    MenuRebuilds rebuilds (*panel);
    const auto bounds = window->getBounds();
    hardware().clearUsbRequests (interface());

    // Most of these ids border on known ones: 0x2004 (8196) lies between Factory Defaults and
    // Loopback, 0x2007 follows About, 0x20FF and 0x2106 enclose the rates, and 0x2401 comes just
    // before Reset (9218, or 0x2402).
    for (const auto id : { 0, 0x2004, 0x2007, 0x20FF, 0x2106, 0x2401, 12345 })
    {
        // Counted per id, so one rebuild cannot stand in for another. The message loop is pumped
        // before the comparison because JUCE passes menu changes on asynchronously.
        const auto before = rebuilds.count;
        panel->menuItemSelected (id, 0);
        pumpFor (20);
        EXPECT_GT (rebuilds.count, before) << id;
    }

    // Settling first lets a delayed effect of any of the ids arrive before the checks that nothing
    // changed.
    settle();
    EXPECT_TRUE (received().empty());
    EXPECT_EQ (hardware().getNominalRate (interface(), AudioSide::output), 48000.0);
    EXPECT_EQ (volumeOf (AudioSide::input, 1), 0.0f);
    EXPECT_FALSE (mutedOn (AudioSide::output, 1));
    EXPECT_EQ (window->getBounds(), bounds);
    EXPECT_FALSE (window->isAlwaysOnTop());
    EXPECT_FALSE (panel->loopbackDialogWindow->isVisible());
    EXPECT_FALSE (panel->aboutDialogWindow->isVisible());
    // Hidden, they keep no native window (each would run a display-rate timer).
    EXPECT_FALSE (panel->loopbackDialogWindow->isOnDesktop());
    EXPECT_FALSE (panel->aboutDialogWindow->isOnDesktop());
    EXPECT_FALSE (panel->loopbackDialog->upperButton.getToggleState());
}
