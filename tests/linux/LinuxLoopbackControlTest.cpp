// The loopback routing on a driver that has the card's own routing control:
// the real panel on the Linux backend, udev's side a umockdev testbed (this
// executable runs under its preload library) and the card a fake one with
// "Loopback Source". The dialog, the menu's tick, Reset and factory defaults
// write the control; a change made with amixer shows at once; a write the
// card refuses leaves the routing as it was and says why.

#include "FakeAlsaCards.h"
#include "PlatformQueries.h"
#include "backends/linux/LinuxBackend.h"
#include "integration/PanelTestFixture.h"
#include "platform/UserNotice.h"

#include <gtest/gtest.h>
#include <umockdev.h>

#include <cerrno>
#include <optional>

using vtr4::LinuxBackend;
using vtr4::test::FakeAlsaCard;
using vtr4::test::FakeAlsaCards;

namespace
{
    // This number goes both into the fake ALSA card and into the udev "sound" device (its name and
    // its "number" attribute), so the two fakes describe one card.
    constexpr int interfaceCard = 21;
    const std::string routing = "Loopback Source";

    // The control's items: 0 "Playback 1-2" (the panel's mode 1), 1
    // "Playback 3-4" (mode 0).
    constexpr long playbackOneTwo = 0;
    constexpr long playbackThreeFour = 1;

    /** The interface's card on the USB bus, described by the test, and the
        Linux backend started on it. */
    class InterfaceCardTest : public ::testing::Test
    {
    protected:
        // Builds the fakes before the backend starts, so its first look at the bus finds the card
        // already there. The function returns void because gtest's ASSERT macros leave by a plain
        // return.
        void plug (const FakeAlsaCard& description)
        {
            ASSERT_NE (std::getenv ("LD_PRELOAD"), nullptr) << "run this with umockdev's preload library";
            testbed = umockdev_testbed_new();
            cards.addCard (interfaceCard, description);

            // The argument list holds two null-terminated runs of name and value pairs: sysfs
            // attributes up to the first nullptr, then udev properties up to the second. Dropping
            // either nullptr would make the call read past its arguments.
            auto* usb = umockdev_testbed_add_device (testbed, "usb", "1-2", nullptr, "idVendor", "17c8", "idProduct", "700f", "bcdDevice", "0100", "manufacturer", "Vantrel", "product", "Vantrel R4", "bNumConfigurations", "1", "bConfigurationValue", "1", nullptr, "DEVTYPE", "usb_device", nullptr);
            const auto number = std::to_string (interfaceCard);
            // Passing the USB device's path as the parent hangs the card below it in the fake
            // sysfs tree, which is why usb is freed only after this call.
            auto* card = umockdev_testbed_add_device (testbed, "sound", ("card" + number).c_str(), usb, "number", number.c_str(), "id", "R4", nullptr, "SOUND_INITIALIZED", "1", nullptr);
            g_free (usb);
            g_free (card);

            juce::String error;
            ASSERT_TRUE (LinuxBackend::get().start (error)) << error;
            // The platform calls are pointed at the backend only once start() has succeeded.
            vtr4::setHardwareBackend (&LinuxBackend::get());
        }

        // Takes things down in reverse: the platform calls let go of the backend, the backend
        // stops, and only then does the testbed it watches go away. gtest runs this even after a
        // fatal failure in SetUp, so testbed is still null if the preload check stopped plug().
        void TearDown() override
        {
            vtr4::setHardwareBackend (nullptr);
            LinuxBackend::get().stop();

            if (testbed != nullptr)
                g_object_unref (testbed);
        }

        FakeAlsaCards cards;
        UMockdevTestbed* testbed = nullptr;
    };

    class LinuxLoopbackControlTest : public InterfaceCardTest
    {
    protected:
        // The notice handler is in place before the panel is made, so a notice raised during
        // construction is collected too. SetUp ends only when the panel has taken the card's mode,
        // which gives the tests a settled start.
        void SetUp() override
        {
            plug (FakeAlsaCard::interfaceWithLoopback());
            vtr4::setUserNoticeHandler ([this] (const juce::String& title, const juce::String& text)
                                        { notices.add (title + ": " + text); });

            // These globals outlive a test, so what an earlier test in the same process left in
            // them is cleared before a new panel reads them.
            gInAudioObjectID = 0;
            gOutAudioObjectID = 0;
            mydeviceStruct = {};
            panel = std::make_unique<MainComponent>();
            window = std::make_unique<vtr4::test::PanelWindow> (*panel);

            // The panel takes the routing the card holds ("Playback 1-2").
            ASSERT_TRUE (vtr4::test::pumpUntil ([this]
                                                { return panel->muteOutButton->isVisible() && panel->loopbackMode == 1; }));
        }

        // The window was built on *panel and so goes first. The handler captures this and must be
        // removed before the fixture dies; the base class then stops the backend, when no panel
        // uses it any more.
        void TearDown() override
        {
            juce::PopupMenu::dismissAllActiveMenus();
            window.reset();
            panel.reset();
            vtr4::setUserNoticeHandler (nullptr);
            InterfaceCardTest::TearDown();
        }

        // at() throws if the control has no value, so a missing value fails the test instead of
        // reading past the vector.
        long cardRouting() const { return cards.readControl (interfaceCard, routing).at (0); }

        // Asks the panel for a newly built menu and looks at its first item only, so the loopback
        // command has to stay first in menu 2. An empty menu counts as not ticked.
        bool ticked()
        {
            const auto menu = panel->getMenuForIndex (2, {});
            juce::PopupMenu::MenuItemIterator it (menu);
            return it.next() && it.getItem().isTicked;
        }

        // Flushes pending settings first, then reads the file itself rather than the panel's copy
        // in memory. A missing file or entry gives an empty string, which cannot equal the "0" or
        // "1" that expectShown compares with.
        juce::String settingOnDisk()
        {
            panel->appProperties.saveIfNeeded();
            const auto xml = juce::parseXML (home.getSettingsFile());

            if (xml != nullptr)
                for (auto* value : xml->getChildWithTagNameIterator ("VALUE"))
                    if (value->getStringAttribute ("name") == "loopback")
                        return value->getStringAttribute ("val");

            return {};
        }

        /** The dialog, the menu, the panel's mode and the file all show mode. */
        void expectShown (int mode)
        {
            EXPECT_EQ (panel->loopbackMode, mode);
            EXPECT_EQ (panel->loopbackDialog->getLoopbackState(), mode);
            // The tick marks a departure from mode 1: mode 0 is ticked, mode 1 is not.
            EXPECT_EQ (ticked(), mode != 1);
            EXPECT_EQ (settingOnDisk(), juce::String (mode));
        }

        /** The Loopback command: the dialog on the screen. */
        void showDialog()
        {
            panel->menuItemSelected (MainComponent::loopbackItem, 2);
            ASSERT_TRUE (vtr4::test::pumpUntil ([this]
                                                { return panel->loopbackDialog->isShowing(); }));
        }

        void click (juce::Button& button)
        {
            UserInput::clickAt (button, button.getLocalBounds().getCentre());
        }

        // The card can hold the new item before the panel's send has been reported as done, so
        // tests wait for this as well before they check what is shown. The result is false if the
        // wait runs out.
        bool sendFinished()
        {
            return vtr4::test::pumpUntil ([]
                                          { return ! IsLoopbackSendInFlight(); });
        }

        // Members are destroyed from the bottom up, so the order matters: the window goes before
        // the panel, and both go before JUCE is shut down and the test's home is given up.
        vtr4::test::ScopedTestHome home;
        GuiTestSupport::ForgivingXErrors xErrors;
        juce::ScopedJuceInitialiser_GUI gui;
        std::unique_ptr<MainComponent> panel;
        std::unique_ptr<vtr4::test::PanelWindow> window;
        juce::StringArray notices;
    };

    // Goes once round the routing: item 0 and mode 1 at the start, item 1 and mode 0 after the
    // click, and back again through Reset. Card and panel number the routings in opposite ways, so
    // each wait checks both.
    TEST_F (LinuxLoopbackControlTest, TheDialogTheMenuAndResetWriteTheCardsControl)
    {
        expectShown (1);
        const auto writesBefore = cards.writeCount (interfaceCard);

        // Showing the dialog on the mode the card holds writes nothing.
        showDialog();
        // Gives a write that comes late, through the message loop, 100 ms to show up before the
        // count is compared.
        vtr4::test::pumpFor (100);
        EXPECT_EQ (cards.writeCount (interfaceCard), writesBefore);

        click (panel->loopbackDialog->lowerButton);
        ASSERT_TRUE (vtr4::test::pumpUntil ([this]
                                            { return cardRouting() == playbackThreeFour && panel->loopbackMode == 0; }));
        ASSERT_TRUE (sendFinished());
        expectShown (0);

        panel->menuItemSelected (MainComponent::loopbackResetItem, 2);
        ASSERT_TRUE (vtr4::test::pumpUntil ([this]
                                            { return cardRouting() == playbackOneTwo && panel->loopbackMode == 1; }));
        ASSERT_TRUE (sendFinished());
        expectShown (1);
        EXPECT_TRUE (notices.isEmpty()) << notices.joinIntoString ("\n");
    }

    TEST_F (LinuxLoopbackControlTest, FactoryDefaultsSetPlaybackOneTwoOnTheCard)
    {
        // Moves the card off the default from outside first. Without this the final check would
        // hold even if factory defaults wrote nothing.
        cards.setControl (interfaceCard, routing, { playbackThreeFour });
        ASSERT_TRUE (vtr4::test::pumpUntil ([this]
                                            { return panel->loopbackMode == 0; }));

        panel->menuItemSelected (MainComponent::factoryDefaultsItem, 1);
        ASSERT_TRUE (vtr4::test::pumpUntil ([this]
                                            { return cardRouting() == playbackOneTwo && panel->loopbackMode == 1; }));
        ASSERT_TRUE (sendFinished());
        expectShown (1);
    }

    TEST_F (LinuxLoopbackControlTest, AChangeFromAmixerShowsAtOnceAndIsNotWrittenBack)
    {
        const auto writesBefore = cards.writeCount (interfaceCard);

        // The card starts on "Playback 1-2", so "Playback 3-4" has to come first for both passes
        // to be real changes.
        for (const auto& [item, mode] : { std::pair { "Playback 3-4", 0 }, std::pair { "Playback 1-2", 1 } })
        {
            SCOPED_TRACE (item);
            const auto result = cards.amixer (interfaceCard, { "cset", "name=" + routing, item });
            ASSERT_EQ (result.exitStatus, 0) << result.output;

            // The init-capture gives the lambda a variable of its own, as a structured binding
            // cannot be captured directly before C++20.
            ASSERT_TRUE (vtr4::test::pumpUntil ([this, mode = mode]
                                                { return panel->loopbackDialog->getLoopbackState() == mode; }));
            expectShown (mode);
        }

        // amixer's two writes, none of the panel's.
        vtr4::test::pumpFor (100);
        // An echo from the panel would add to the count, so exactly two more writes means that it
        // only followed the card.
        EXPECT_EQ (cards.writeCount (interfaceCard), writesBefore + 2);
    }

    struct RefusedWriteCase
    {
        const char* label;
        // The errno the fake card answers a write with; setting 0 later lets writes through again.
        int error;
        const char* told;
    };

    // EPIPE and ETIMEDOUT have wordings of their own, while EIO gets the general text with an
    // error code in it.
    const RefusedWriteCase refusedWriteCases[] = {
        { "stall", EPIPE, "the interface refused the request" },
        { "timeout", ETIMEDOUT, "the interface did not answer in time" },
        { "other_error", EIO, "the request failed (error e00002ca)" },
    };

    // gtest finds this by argument-dependent lookup and shows the label for a failing case instead
    // of the struct's raw bytes.
    void PrintTo (const RefusedWriteCase& c, std::ostream* os) { *os << c.label; }

    // The fixture already derives from ::testing::Test, so the parameter comes in through
    // WithParamInterface; TestWithParam would bring in a second Test base.
    class RefusedWriteTest : public LinuxLoopbackControlTest,
                             public ::testing::WithParamInterface<RefusedWriteCase>
    {
    };

    TEST_P (RefusedWriteTest, KeepsTheRoutingShownSaysWhyOnceAndTheNextClickTriesAgain)
    {
        const auto& c = GetParam();
        cards.setWriteError (interfaceCard, routing, c.error);
        showDialog();

        click (panel->loopbackDialog->lowerButton);
        // Waits for the notice and for the end of the send, because either may come first.
        ASSERT_TRUE (vtr4::test::pumpUntil ([this]
                                            { return ! notices.isEmpty() && ! IsLoopbackSendInFlight(); }));
        // Leaves time for a second notice to arrive, so that the count of exactly one below means
        // something.
        vtr4::test::pumpFor (100);

        EXPECT_EQ (cardRouting(), playbackOneTwo);
        expectShown (1);
        ASSERT_EQ (notices.size(), 1) << notices.joinIntoString ("\n");
        EXPECT_TRUE (notices[0].startsWith ("Loopback: The loopback routing could not be changed: ")) << notices[0];
        EXPECT_TRUE (notices[0].contains (c.told)) << notices[0];
        // The card's control stays: no re-plug is needed to try again.
        EXPECT_TRUE (notices[0].endsWith (" Choose the routing again to try once more.")) << notices[0];

        // The driver's control is still there: once the card takes writes
        // again, a click goes through.
        notices.clear();
        // The panel still shows mode 1, so the same button is again a real change, this time to
        // item 1 and mode 0.
        cards.setWriteError (interfaceCard, routing, 0);
        click (panel->loopbackDialog->lowerButton);
        ASSERT_TRUE (vtr4::test::pumpUntil ([this]
                                            { return cardRouting() == playbackThreeFour && panel->loopbackMode == 0; }));
        ASSERT_TRUE (sendFinished());
        expectShown (0);
        EXPECT_TRUE (notices.isEmpty()) << notices.joinIntoString ("\n");
    }

    // The label becomes the end of the test's name, as in Errors/RefusedWriteTest with /stall, so
    // it may hold only letters, digits and underscores.
    INSTANTIATE_TEST_SUITE_P (Errors, RefusedWriteTest, ::testing::ValuesIn (refusedWriteCases), [] (const auto& testInfo)
                              { return std::string (testInfo.param.label); });
} // namespace

namespace
{
    // The routing is known by its items' names, in whatever order the driver
    // lists them; a control without both is not the routing, and the panel
    // keeps to the USB requests.
    struct ShapeCase
    {
        const char* label;
        // An empty list means that the card gets no such control at all.
        std::vector<std::string> items;
        std::optional<UInt32> modeOfItemZero; // none: not the routing control
    };

    const ShapeCase shapeCases[] = {
        { "usual_order", { "Playback 1-2", "Playback 3-4" }, 1u },
        { "other_order", { "Playback 3-4", "Playback 1-2" }, 0u },
        { "one_routing_missing", { "Playback 1-2", "Off" }, std::nullopt },
        { "no_control", {}, std::nullopt },
    };

    void PrintTo (const ShapeCase& c, std::ostream* os) { *os << c.label; }

    // Builds on the plain card fixture, without a panel, because each case has to plug in a card
    // of its own shape.
    class RoutingControlShapeTest : public InterfaceCardTest,
                                    public ::testing::WithParamInterface<ShapeCase>
    {
    };

    TEST_P (RoutingControlShapeTest, TheRoutingIsFoundByItsItemNames)
    {
        const auto& c = GetParam();
        auto description = FakeAlsaCard::interface();

        // The { 0 } selects the first item, so the mode read back below tells how item 0 was
        // understood.
        if (! c.items.empty())
            description.controls.push_back (vtr4::test::FakeAlsaControl::makeEnumerated (routing, c.items, { 0 }));

        plug (description);
        // Must be fatal, since front() on an empty list is undefined.
        ASSERT_FALSE (vtr4::test::audioObjects().empty());
        const auto object = vtr4::test::audioObjects().front();
        const AudioObjectPropertyAddress address { kAudioDevicePropertyLoopbackRouting, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain };
        // 7 is neither mode, so a call that reports success without filling in the value fails the
        // comparison.
        UInt32 mode = 7, size = sizeof (mode);
        const auto status = AudioObjectGetPropertyData (object, &address, 0, nullptr, &size, &mode);

        if (! c.modeOfItemZero.has_value())
        {
            EXPECT_EQ (status, kAudioHardwareUnknownPropertyError);
            return;
        }

        ASSERT_EQ (status, kAudioHardwareNoError);
        EXPECT_EQ (mode, *c.modeOfItemZero);

        // The other mode is written as the other item.
        const UInt32 other = 1 - mode;
        ASSERT_EQ (AudioObjectSetPropertyData (object, &address, 0, nullptr, sizeof (other), &other), kAudioHardwareNoError);
        EXPECT_EQ (cards.readControl (interfaceCard, routing), std::vector<long> { 1 });

        // The first value past the two modes, which must be refused and not mapped to an item.
        const UInt32 outOfRange = 2;
        EXPECT_EQ (AudioObjectSetPropertyData (object, &address, 0, nullptr, sizeof (outOfRange), &outOfRange), kAudioHardwareIllegalOperationError);
    }

    INSTANTIATE_TEST_SUITE_P (Items, RoutingControlShapeTest, ::testing::ValuesIn (shapeCases), [] (const auto& testInfo)
                              { return std::string (testInfo.param.label); });
} // namespace
