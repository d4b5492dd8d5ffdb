// Which sound card the device layer drives on the Linux backend: the device
// layer as the panel registers it, udev's side a umockdev testbed (every USB
// device below a root hub, as in sysfs) and the cards' control devices fake
// cards.

#include "FakeAlsaCards.h"
#include "MessagePump.h"
#include "PlatformQueries.h"
#include "backends/linux/LinuxBackend.h"
#include "device/DeviceCallbacks.h"
#include "device/DeviceLayer.h"
#include "platform/PlatformState.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>
#include <umockdev.h>

#include <functional>
#include <mutex>
#include <vector>

using vtr4::LinuxBackend;
using vtr4::test::FakeAlsaCard;
using vtr4::test::FakeAlsaCards;
using vtr4::test::deliverPosted;
using vtr4::test::pumpUntil;

namespace
{
    // Guards heardEvents. The recording callback and the two helpers below take it for each
    // access, so an event may arrive on another thread while a test polls.
    std::mutex eventsLock;
    std::vector<OLVA_CallbackEvent> heardEvents;

    // Appends in the order of the calls, so a test can compare whole sequences, such as a removal
    // followed by an arrival.
    void recordEvent (void*, void*, OLVA_CallbackEvent event)
    {
        const std::lock_guard<std::mutex> guard (eventsLock);
        heardEvents.push_back (event);
    }

    // Returns a copy made under the lock, so the caller can compare or count without holding up
    // the callback.
    std::vector<OLVA_CallbackEvent> events()
    {
        const std::lock_guard<std::mutex> guard (eventsLock);
        return heardEvents;
    }

    // The vector outlives a single test, so SetUp empties it. A test also does so midway, to count
    // from a known point.
    void clearEvents()
    {
        const std::lock_guard<std::mutex> guard (eventsLock);
        heardEvents.clear();
    }

    // Tells that the backend has seen a USB device, whether or not it is driven. Waiting for this
    // first gives a later "not driven" its meaning: the device was known and still not taken.
    bool isPublished (int vendorId, int productId)
    {
        auto& state = vtr4::PlatformState::get();
        const std::lock_guard<std::mutex> guard (state.lock);

        for (auto& entry : state.usbEntries)
            if (entry.second->spec.vendorId == vendorId && entry.second->spec.productId == productId)
                return true;

        return false;
    }

    // Two interfaces share the same ids, so presence alone can't show that one of them came or
    // went. The count can: it goes from 1 to 2 and back.
    int countPublished (int vendorId, int productId)
    {
        auto& state = vtr4::PlatformState::get();
        const std::lock_guard<std::mutex> guard (state.lock);
        int count = 0;

        for (auto& entry : state.usbEntries)
            count += entry.second->spec.vendorId == vendorId && entry.second->spec.productId == productId ? 1 : 0;

        return count;
    }

    class LinuxDiscoveryTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // Checks just that some library is preloaded. Without umockdev's, libudev would look
            // at the machine's real devices instead of the testbed's.
            ASSERT_NE (std::getenv ("LD_PRELOAD"), nullptr) << "run this with umockdev's preload library";
            testbed = umockdev_testbed_new();
            hub = addUsbDevice ("usb1", {}, "1d6b", "0002", "Linux Foundation", "xHCI Host Controller");

            clearEvents();
            // These globals keep their values from one test to the next. Zeroed here, they make
            // driven() start out false.
            gInAudioObjectID = 0;
            gOutAudioObjectID = 0;

            // As the panel fills it.
            mydeviceStruct = {};
            mydeviceStruct.owner = this;
            // The same ids as the strings "17c8" and "700f" given to plug(), there in the hex form
            // of sysfs. The two must stay in step, or no plugged card counts as the interface.
            mydeviceStruct.vendorID = 0x17C8;
            mydeviceStruct.productID = 0x700F;
            mydeviceStruct.usbProductName = "Vantrel R4";
            mydeviceStruct.audioDeviceName = "Vantrel R4";
            mydeviceStruct.vendorName = "Vantrel";
            mydeviceStruct.callback = recordEvent;
            AcceptDeviceOwner();
        }

        // Takes things down from the top: the owner first, then the hardware backend, and the
        // testbed last, so that the backend has stopped before its devices disappear.
        void TearDown() override
        {
            UnregisterDeviceOwner();
            vtr4::setHardwareBackend (nullptr);
            LinuxBackend::get().stop();
            g_object_unref (testbed);
        }

        std::string addUsbDevice (const char* name, const std::string& parent, const char* vendorId, const char* productId, const char* vendorName, const char* productName)
        {
            // Two lists follow the parent, each ended by its own nullptr: first the sysfs
            // attributes, then the udev properties. A missing nullptr would make the call read on
            // past its arguments. An empty parent puts the device at the top of the tree.
            auto* path = umockdev_testbed_add_device (testbed, "usb", name, parent.empty() ? nullptr : parent.c_str(), "idVendor", vendorId, "idProduct", productId, "bcdDevice", "0100", "manufacturer", vendorName, "product", productName, "bNumConfigurations", "1", "bConfigurationValue", "1", nullptr, "DEVTYPE", "usb_device", nullptr);
            std::string result (path);
            g_free (path);
            return result;
        }

        struct Plugged
        {
            // The sysfs paths of both devices. The card's path is also what the tests expect as
            // the UID of the driven objects.
            std::string usb, card;
            int number = 0;
        };

        /** A USB audio device below the hub with its card, ready; announced
            with uevents once the panel runs. */
        Plugged plug (const char* port, int number, const char* vendorId, const char* productId, bool announce)
        {
            // The fake card comes before its sysfs entry, so its control device is there by the
            // time the backend can find the card.
            cards.addCard (number, FakeAlsaCard::interface());
            Plugged p;
            p.number = number;
            p.usb = addUsbDevice (port, hub, vendorId, productId, "Vantrel", "Vantrel R4");

            // Without uevents the device has to be in place before start(), which finds what is
            // already plugged in. Later arrivals need the announcement.
            if (announce)
                umockdev_testbed_uevent (testbed, p.usb.c_str(), "add");

            const auto name = "card" + std::to_string (number);
            // The card hangs below the USB device, which is where the vendor and product ids are.
            // The card itself carries just its number and id, so number 21 becomes "card21" with
            // id "R4".
            auto* path = umockdev_testbed_add_device (testbed, "sound", name.c_str(), p.usb.c_str(), "number", std::to_string (number).c_str(), "id", "R4", nullptr, "SOUND_INITIALIZED", "1", nullptr);
            p.card = path;
            g_free (path);

            if (announce)
                umockdev_testbed_uevent (testbed, p.card.c_str(), "add");

            return p;
        }

        // Works from the child up, as removing a USB device from the testbed takes the devices
        // below it along. Each uevent goes out while its device still has an entry, from which
        // umockdev makes the event.
        void unplug (const Plugged& p)
        {
            umockdev_testbed_uevent (testbed, p.card.c_str(), "remove");
            umockdev_testbed_remove_device (testbed, p.card.c_str());
            cards.removeCard (p.number);
            umockdev_testbed_uevent (testbed, p.usb.c_str(), "remove");
            umockdev_testbed_remove_device (testbed, p.usb.c_str());
        }

        // Cards plugged without an announcement must be there before this call. The backend runs
        // before it is set as the hardware, and the notifications are registered last, on top of
        // it.
        void start()
        {
            juce::String error;
            ASSERT_TRUE (LinuxBackend::get().start (error)) << error;
            vtr4::setHardwareBackend (&LinuxBackend::get());
            RegisterDeviceNotifications();
        }

        /** The sysfs path of the card behind an object (its UID). */
        static juce::String cardOf (AudioObjectID object) { return vtr4::test::textOf (object, kAudioDevicePropertyDeviceUID); }

        // Both directions must have an object. With just one of them set, the card doesn't count
        // as driven yet.
        static bool driven() { return gInAudioObjectID != 0 && gOutAudioObjectID != 0; }

        // Element 1 is the first channel, which the tests read back as value [0] of the ALSA
        // control.
        static OSStatus writeOutputVolume (Float32 db)
        {
            const AudioObjectPropertyAddress address { kAudioDevicePropertyVolumeDecibels, kAudioObjectPropertyScopeOutput, 1 };
            return AudioObjectSetPropertyData (gOutAudioObjectID, &address, 0, nullptr, sizeof (db), &db);
        }

        static OSStatus writeInputMute (UInt32 muted)
        {
            const AudioObjectPropertyAddress address { kAudioDevicePropertyMute, kAudioObjectPropertyScopeInput, 1 };
            return AudioObjectSetPropertyData (gInAudioObjectID, &address, 0, nullptr, sizeof (muted), &muted);
        }

        // Declared first and so destroyed last, after the fake cards. The cards in turn outlast
        // TearDown, where the backend stops.
        juce::ScopedJuceInitialiser_GUI juceInitialiser;
        FakeAlsaCards cards;
        UMockdevTestbed* testbed = nullptr;
        std::string hub;
    };

    //==============================================================================
    // Another USB audio device whose card has the interface's names, but
    // other USB ids: its card is never driven, whichever card comes first
    // and whether the interface is there at start or plugged in later.
    struct ImpostorCase
    {
        const char* label;
        int interfaceCard, impostorCard;
        // When true, the interface is plugged with uevents after the start, once the impostor
        // alone has been seen and left undriven.
        bool interfaceLater;
    };

    // googletest finds this by the argument's type and prints the label in failures instead of the
    // raw bytes of the struct.
    void PrintTo (const ImpostorCase& c, std::ostream* os) { *os << c.label; }

    class ImpostorTest : public LinuxDiscoveryTest,
                         public ::testing::WithParamInterface<ImpostorCase>
    {
    };

    TEST_P (ImpostorTest, OnlyTheInterfacesCardIsDriven)
    {
        const auto& c = GetParam();
        // plug() gives both devices the same vendor name, product name and card id, so the USB ids
        // are the difference that has to decide.
        const auto impostor = plug ("1-3", c.impostorCard, "1234", "5678", false);
        Plugged interface;

        if (! c.interfaceLater)
            interface = plug ("1-2", c.interfaceCard, "17c8", "700f", false);

        start();

        if (c.interfaceLater)
        {
            ASSERT_TRUE (pumpUntil ([]
                                    { return isPublished (0x1234, 0x5678); }));
            deliverPosted();
            EXPECT_FALSE (driven()) << "the impostor alone is never taken";
            interface = plug ("1-2", c.interfaceCard, "17c8", "700f", true);
        }

        ASSERT_TRUE (pumpUntil (driven));
        deliverPosted();
        // Compared after the posted messages are delivered, so a second arrival, for the impostor,
        // would show up here.
        EXPECT_EQ (events(), std::vector<OLVA_CallbackEvent> { DeviceArrived });
        EXPECT_EQ (cardOf (gInAudioObjectID), juce::String (interface.card));
        EXPECT_EQ (cardOf (gOutAudioObjectID), juce::String (interface.card));

        // What the panel writes reaches the interface's card only.
        const auto impostorBefore = cards.readCard (impostor.number).controls;
        ASSERT_EQ (writeOutputVolume (-12.0f), 0);
        ASSERT_EQ (writeInputMute (1), 0);
        EXPECT_EQ (cards.readControl (interface.number, "Speaker Playback Volume")[0], 230); // (127 - 12) * 2
        // The sense is reversed: ALSA's capture switch is 1 while sound passes, so a mute of 1 is
        // written as 0.
        EXPECT_EQ (cards.readControl (interface.number, "Mic Capture Switch")[0], 0);
        // The count catches a write that leaves a value as it was, which the comparison of the
        // values below can't see.
        EXPECT_EQ (cards.writeCount (impostor.number), 0u);

        const auto impostorAfter = cards.readCard (impostor.number).controls;
        // Must hold before the loop, which uses one index for both lists.
        ASSERT_EQ (impostorAfter.size(), impostorBefore.size());

        for (size_t i = 0; i < impostorAfter.size(); ++i)
            EXPECT_EQ (impostorAfter[i].values, impostorBefore[i].values) << impostorAfter[i].name;
    }

    // Test names may hold letters and digits but no spaces, so the labels won't do. interfaceLater
    // is looked at first: with cards 22 and 21 that case would otherwise also be named
    // ImpostorCardFirst, and names must be unique.
    INSTANTIATE_TEST_SUITE_P (BothOrders,
                              ImpostorTest,
                              ::testing::Values (ImpostorCase { "impostor card first", 22, 21, false },
                                                 ImpostorCase { "interface card first", 21, 22, false },
                                                 ImpostorCase { "interface plugged in later", 22, 21, true }),
                              [] (const auto& testInfo)
                              { return std::string (testInfo.param.interfaceLater ? "InterfaceLater" : testInfo.param.interfaceCard < testInfo.param.impostorCard ? "InterfaceCardFirst"
                                                                                                                                                                  : "ImpostorCardFirst"); });

    //==============================================================================
    TEST_F (LinuxDiscoveryTest, OfTwoInterfacesOneIsDrivenAndTheOtherTakesOverWhenItGoes)
    {
        const auto first = plug ("1-2", 21, "17c8", "700f", false);
        start();
        ASSERT_TRUE (pumpUntil (driven));
        EXPECT_EQ (cardOf (gOutAudioObjectID), juce::String (first.card));

        // A second interface comes: the first stays driven.
        auto second = plug ("1-4", 22, "17c8", "700f", true);
        // Waits until the second interface is known. Checked earlier, the unchanged events would
        // prove nothing.
        ASSERT_TRUE (pumpUntil ([]
                                { return countPublished (0x17c8, 0x700f) == 2; }));
        deliverPosted();
        EXPECT_EQ (events(), std::vector<OLVA_CallbackEvent> { DeviceArrived });
        EXPECT_EQ (cardOf (gOutAudioObjectID), juce::String (first.card));

        // The one not driven goes: nothing changes.
        unplug (second);
        ASSERT_TRUE (pumpUntil ([]
                                { return countPublished (0x17c8, 0x700f) == 1; }));
        deliverPosted();
        EXPECT_EQ (events(), std::vector<OLVA_CallbackEvent> { DeviceArrived });
        EXPECT_EQ (cardOf (gOutAudioObjectID), juce::String (first.card));

        // Back again, and then the driven one goes: the other takes over.
        second = plug ("1-4", 22, "17c8", "700f", true);
        ASSERT_TRUE (pumpUntil ([]
                                { return countPublished (0x17c8, 0x700f) == 2; }));
        deliverPosted();
        // Drops the first arrival, so the wait for two events below counts from the unplugging.
        clearEvents();

        unplug (first);
        ASSERT_TRUE (pumpUntil ([]
                                { return events().size() >= 2; }));
        deliverPosted();
        // The removal must be reported before the new arrival. The extra parentheses keep the
        // preprocessor from splitting the macro's argument at the comma.
        EXPECT_EQ (events(), (std::vector<OLVA_CallbackEvent> { DeviceRemoved, DeviceArrived }));
        ASSERT_TRUE (driven());
        EXPECT_EQ (cardOf (gInAudioObjectID), juce::String (second.card));
        EXPECT_EQ (cardOf (gOutAudioObjectID), juce::String (second.card));

        ASSERT_EQ (writeOutputVolume (-6.0f), 0);
        // Read from card 22, the second one: writes follow the takeover and don't go to the old
        // card.
        EXPECT_EQ (cards.readControl (22, "Speaker Playback Volume")[0], 242); // (127 - 6) * 2
    }
} // namespace
