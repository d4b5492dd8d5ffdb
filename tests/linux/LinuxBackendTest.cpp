// The Linux backend through the platform calls, with udev's side played by a
// umockdev testbed (this executable runs under its preload library) and the
// cards' control devices by fake cards.

#include "backends/linux/LinuxBackend.h"
#include "FakeAlsaCards.h"
#include "HeardChanges.h"
#include "PlatformQueries.h"
#include "platform/AudioHardware.h"
#include "platform/CFInternals.h"
#include "platform/PlatformState.h"

#include <gtest/gtest.h>
#include <umockdev.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include <sys/stat.h>

using vtr4::LinuxBackend;
using vtr4::test::FakeAlsaCard;
using vtr4::test::FakeAlsaCards;
using vtr4::test::Heard;

namespace
{
    // The fake card and its udev device must carry the same number. The expected messages spell 21
    // out as hw:21, so they change with it.
    constexpr int interfaceCard = 21;
    constexpr int onboardCard = 20;

    // Polls every 5 ms for up to 10 s, for states that no listener is told of. The condition is
    // checked before the deadline, so one that already holds returns true without a sleep.
    bool waitUntil (std::function<bool()> condition)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);

        while (! condition())
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;

            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }

        return true;
    }

    // The address the tests listen to on the system object to hear of cards that come or go.
    const AudioObjectPropertyAddress deviceList { kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain };

    // A test first describes the machine with fake cards and udev devices, then calls start, then
    // listens. What is in the testbed before start is found without a uevent; whatever changes
    // later needs one sent by the test, except where a card's control device itself fails or its
    // node changes.
    class LinuxBackendTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // Without the preload library the backend would look at the machine's real devices and
            // not at the testbed.
            ASSERT_NE (std::getenv ("LD_PRELOAD"), nullptr) << "run this with umockdev's preload library";
            testbed = umockdev_testbed_new();
        }

        void TearDown() override
        {
            // Listeners go first, since each holds a pointer to heard. The platform lets go of the
            // backend before it stops, and the testbed goes last because the backend takes its
            // devices from it. Tests that run several cases also call this between them.
            for (auto& [object, address] : listened)
                AudioObjectRemovePropertyListener (object, &address, Heard::listener, &heard);

            vtr4::setHardwareBackend (nullptr);
            LinuxBackend::get().stop();
            g_object_unref (testbed);
        }

        std::string addUsbDevice (const char* name, const char* vendorName, const char* productName)
        {
            // After the null parent come sysfs attributes as name and value pairs up to the first
            // null, then udev properties up to the second. The ids are hexadecimal text, so 17c8
            // is expected back as 0x17c8.
            auto* path = umockdev_testbed_add_device (testbed, "usb", name, nullptr, "idVendor", "17c8", "idProduct", "700f", "bcdDevice", "0100", "manufacturer", vendorName, "product", productName, "bNumConfigurations", "1", "bConfigurationValue", "1", nullptr, "DEVTYPE", "usb_device", nullptr);
            std::string result (path);
            g_free (path);
            return result;
        }

        /** The card's udev device under its parent, ready or not yet. */
        std::string addCardDevice (int number, const std::string& parent, bool ready)
        {
            const auto name = "card" + std::to_string (number);
            const auto numberText = std::to_string (number);
            // The two calls differ only in the SOUND_INITIALIZED property, which is what makes a
            // card ready. An empty parent becomes a null pointer, so the card then hangs under no
            // USB device.
            auto* path = ready ? umockdev_testbed_add_device (testbed, "sound", name.c_str(), parent.empty() ? nullptr : parent.c_str(), "number", numberText.c_str(), "id", "Card", nullptr, "SOUND_INITIALIZED", "1", nullptr)
                               : umockdev_testbed_add_device (testbed, "sound", name.c_str(), parent.empty() ? nullptr : parent.c_str(), "number", numberText.c_str(), "id", "Card", nullptr, nullptr);
            std::string result (path);
            g_free (path);
            return result;
        }

        void start()
        {
            // The backend must have started before the platform is pointed at it. A test that
            // expects messages on stderr has to begin capturing before this call.
            juce::String error;
            ASSERT_TRUE (LinuxBackend::get().start (error)) << error;
            vtr4::setHardwareBackend (&LinuxBackend::get());
        }

        // Remembers what was added, because TearDown has to remove it with the same object,
        // address, function and data.
        void listen (AudioObjectID object, AudioObjectPropertyAddress address)
        {
            ASSERT_EQ (AudioObjectAddPropertyListener (object, &address, Heard::listener, &heard), 0);
            listened.push_back ({ object, address });
        }

        static std::vector<AudioObjectID> objects() { return vtr4::test::audioObjects(); }

        static juce::String text (AudioObjectID object, AudioObjectPropertySelector selector) { return vtr4::test::textOf (object, selector); }

        // Reads the first buffer's channel count; the list on the stack has room for one buffer.
        // An error and an empty list both give 0, so a card whose control device could not be
        // opened counts as 0 channels.
        static UInt32 channels (AudioObjectID object, AudioObjectPropertyScope scope)
        {
            const AudioObjectPropertyAddress address { kAudioDevicePropertyStreamConfiguration, scope, kAudioObjectPropertyElementMain };
            AudioBufferList list {};
            UInt32 size = sizeof (list);

            if (AudioObjectGetPropertyData (object, &address, 0, nullptr, &size, &list) != 0 || list.mNumberBuffers == 0)
                return 0;

            return list.mBuffers[0].mNumberChannels;
        }

        /** The USB location an object answers, or 0 when it answers none. */
        static UInt32 usbLocation (AudioObjectID object)
        {
            const AudioObjectPropertyAddress address { kAudioDevicePropertyUSBLocationID, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain };
            UInt32 location = 0;
            UInt32 size = sizeof (location);

            if (AudioObjectGetPropertyData (object, &address, 0, nullptr, &size, &location) != 0)
                return 0;

            return location;
        }

        // Gives the first object of that name, or 0, which no object has as its id. Two cards of
        // the same name cannot be told apart this way.
        static AudioObjectID findByName (const juce::String& name)
        {
            for (auto id : objects())
                if (text (id, kAudioObjectPropertyName) == name)
                    return id;

            return 0;
        }

        // Returns the platform's status unchanged, so that tests can tell a missing property from
        // an object that is gone. Elements are channels counted from 1.
        static OSStatus readVolume (AudioObjectID object, AudioObjectPropertyScope scope, UInt32 element, Float32& db)
        {
            const AudioObjectPropertyAddress address { kAudioDevicePropertyVolumeDecibels, scope, element };
            UInt32 size = sizeof (db);
            return AudioObjectGetPropertyData (object, &address, 0, nullptr, &size, &db);
        }

        static OSStatus writeVolume (AudioObjectID object, AudioObjectPropertyScope scope, UInt32 element, Float32 db)
        {
            const AudioObjectPropertyAddress address { kAudioDevicePropertyVolumeDecibels, scope, element };
            return AudioObjectSetPropertyData (object, &address, 0, nullptr, sizeof (db), &db);
        }

        /** The USB devices the platform's registry holds now. */
        static std::vector<vtr4::UsbIdentity> publishedUsbDevices()
        {
            // Copies the identities out under the registry's lock, so that callers can compare
            // them without holding it.
            auto& state = vtr4::PlatformState::get();
            const std::lock_guard<std::mutex> guard (state.lock);
            std::vector<vtr4::UsbIdentity> found;

            for (auto& entry : state.usbEntries)
                found.push_back (entry.second->spec);

            return found;
        }

        static bool isPublished (int vendorId, int productId)
        {
            const auto found = publishedUsbDevices();
            return std::any_of (found.begin(), found.end(), [&] (auto& d)
                                { return d.vendorId == vendorId && d.productId == productId; });
        }

        /** Returns once the backend has handled every uevent sent before: a
        card without a USB device comes, and the device list's change is heard. */
        void waitForUdevToCatchUp()
        {
            // Clearing first keeps an earlier change of the device list from ending the wait too
            // soon, but it also discards whatever else was heard. The test must already listen to
            // deviceList. Each call leaves one more card behind, which a count of objects would
            // include.
            heard.clear();
            cards.addCard (onboardCard + markers, FakeAlsaCard::onboard());
            const auto marker = addCardDevice (onboardCard + markers++, {}, true);
            umockdev_testbed_uevent (testbed, marker.c_str(), "add");
            ASSERT_TRUE (heard.waitFor ([] (AudioObjectID object, const AudioObjectPropertyAddress& a)
                                        { return object == kAudioObjectSystemObject && a.mSelector == kAudioHardwarePropertyDevices; }));
        }

        // A USB device that no sound card belongs to, with ids that differ from the interface's.
        std::string addOtherUsbDevice (const char* name)
        {
            auto* path = umockdev_testbed_add_device (testbed, "usb", name, nullptr, "idVendor", "046d", "idProduct", "c31c", "bcdDevice", "6400", "manufacturer", "Logitech", "product", "USB Keyboard", nullptr, "DEVTYPE", "usb_device", nullptr);
            std::string result (path);
            g_free (path);
            return result;
        }

        // Added to onboardCard, so the marker cards are 30, 31 and so on, clear of 20 to 22. It
        // keeps rising for the whole test, so no number comes twice.
        int markers = 10;

        /** The interface on the USB bus with its card, ready. */
        std::pair<std::string, std::string> plugInterface()
        {
            // The fake card is there before its udev device, so that it can be opened as soon as
            // the backend learns of it. No uevent is sent: call this before start. The pair holds
            // the USB device's path, then the card's.
            cards.addCard (interfaceCard, FakeAlsaCard::interface());
            const auto usb = addUsbDevice ("1-2", "Vantrel", "Vantrel R4");
            return { usb, addCardDevice (interfaceCard, usb, true) };
        }

        /** The card's control node in the testbed's /dev, readable by nobody
        yet; returns its path outside the testbed, for the test to change. */
        std::string addControlNode (int number)
        {
            // The testbed's root folder goes in front, so that the test's own chmod reaches the
            // file the backend sees as its /dev/snd node.
            auto* root = umockdev_testbed_get_root_dir (testbed);
            const std::string folder = std::string (root) + "/dev/snd";
            g_free (root);
            const auto node = folder + "/controlC" + std::to_string (number);
            g_mkdir_with_parents (folder.c_str(), 0755);
            // Writes an empty file with default permissions, hence the separate chmod that takes
            // them all away.
            g_file_set_contents (node.c_str(), "", 0, nullptr);
            ::chmod (node.c_str(), 0);
            return node;
        }

        /** The sound card's control element as the card's file holds it. */
        std::vector<long> cardControl (const char* name) const { return cards.readControl (interfaceCard, name); }

        FakeAlsaCards cards;
        UMockdevTestbed* testbed = nullptr;
        Heard heard;
        // TearDown walks this list but does not empty it. A test that calls TearDown itself must
        // clear it, or the next one would remove the same listeners again.
        std::vector<std::pair<AudioObjectID, AudioObjectPropertyAddress>> listened;
    };

    // Three cards stand in udev at start and two become objects, because the third lacks
    // SOUND_INITIALIZED. It has the interface's name, so findByName would be ambiguous if it were
    // offered.
    TEST_F (LinuxBackendTest, EveryReadyCardIsAnObjectNamedAfterItsDevice)
    {
        plugInterface();
        cards.addCard (onboardCard, FakeAlsaCard::onboard());
        addCardDevice (onboardCard, {}, true);

        // Not ready yet: udev has not finished with its device nodes.
        cards.addCard (22, FakeAlsaCard::interface());
        addCardDevice (22, addUsbDevice ("1-3", "Vantrel", "Vantrel R4"), false);

        start();
        ASSERT_EQ (objects().size(), 2u);

        const auto interface = findByName ("Vantrel R4");
        ASSERT_NE (interface, 0u);
        EXPECT_EQ (text (interface, kAudioObjectPropertyManufacturer), "Vantrel");
        EXPECT_EQ (channels (interface, kAudioObjectPropertyScopeInput), 4u);
        EXPECT_EQ (channels (interface, kAudioObjectPropertyScopeOutput), 4u);

        // A card without a USB device goes by its ALSA name.
        const auto onboard = findByName ("HDA Intel PCH");
        ASSERT_NE (onboard, 0u);
        EXPECT_EQ (channels (onboard, kAudioObjectPropertyScopeOutput), 2u);
        EXPECT_NE (text (onboard, kAudioDevicePropertyDeviceUID), text (interface, kAudioDevicePropertyDeviceUID));

        // Only a card on a USB device has a USB location.
        EXPECT_NE (usbLocation (interface), 0u);
        EXPECT_EQ (usbLocation (onboard), 0u);
    }

    TEST_F (LinuxBackendTest, AUsbDeviceThatComesIsPublishedWithItsIdentityOnceItsCardIsReady)
    {
        // The fake card exists from the start, but the backend goes by udev, which has no device
        // for it yet.
        cards.addCard (interfaceCard, FakeAlsaCard::interface());
        start();
        listen (kAudioObjectSystemObject, deviceList);

        const auto usb = addUsbDevice ("1-2", "Vantrel", "Vantrel R4");
        umockdev_testbed_uevent (testbed, usb.c_str(), "add");
        const auto card = addCardDevice (interfaceCard, usb, false);
        umockdev_testbed_uevent (testbed, card.c_str(), "add");
        // Checking that something is absent proves nothing while events are still under way. Once
        // the marker card is heard, the two add events before it have been handled.
        waitForUdevToCatchUp();

        // Discovery on arrival would find no card yet.
        EXPECT_FALSE (isPublished (0x17c8, 0x700f));

        // The property is set before the event goes out, as the backend judges the card's
        // readiness when the change reaches it.
        umockdev_testbed_set_property (testbed, card.c_str(), "SOUND_INITIALIZED", "1");
        umockdev_testbed_uevent (testbed, card.c_str(), "change");
        ASSERT_TRUE (waitUntil ([]
                                { return isPublished (0x17c8, 0x700f); }));
        // Checked without a wait: by the time the USB device is published, its card must already
        // be an object.
        EXPECT_NE (findByName ("Vantrel R4"), 0u);

        const auto published = publishedUsbDevices();
        ASSERT_EQ (published.size(), 1u);
        // The bcdDevice text 0100 is read as hexadecimal, giving 0x0100 and not 100.
        EXPECT_EQ (published[0].releaseNumber, 0x0100);
        EXPECT_EQ (published[0].vendorName, "Vantrel");
        EXPECT_EQ (published[0].productName, "Vantrel R4");

        // Only the USB device's removal is sent; its card's is not. That alone must take the entry
        // out of the registry.
        umockdev_testbed_uevent (testbed, usb.c_str(), "remove");
        ASSERT_TRUE (waitUntil ([]
                                { return publishedUsbDevices().empty(); }));
    }

    TEST_F (LinuxBackendTest, AUsbDeviceWithoutACardIsPublishedAfterAShortWaitAndOneGoneMeanwhileNever)
    {
        start();
        listen (kAudioObjectSystemObject, deviceList);

        // The interface comes and goes before its card was ready.
        const auto usb = addUsbDevice ("1-2", "Vantrel", "Vantrel R4");
        umockdev_testbed_uevent (testbed, usb.c_str(), "add");
        umockdev_testbed_uevent (testbed, usb.c_str(), "remove");

        // A removal of something never seen changes nothing.
        umockdev_testbed_uevent (testbed, "/sys/devices/1-9", "remove");

        // A second device with no card serves as the clock: its publication shows that the short
        // wait has run out.
        const auto keyboard = addOtherUsbDevice ("1-3");
        umockdev_testbed_uevent (testbed, keyboard.c_str(), "add");

        // Held back after the interface, so its wait ends after the interface's would have.
        ASSERT_TRUE (waitUntil ([]
                                { return isPublished (0x046d, 0xc31c); }));

        const auto published = publishedUsbDevices();
        // A single entry proves that the removal ended the interface's wait. Had it gone on, the
        // interface would have been published before the keyboard and there would be two.
        ASSERT_EQ (published.size(), 1u);
        EXPECT_EQ (published[0].vendorName, "Logitech");
        EXPECT_EQ (published[0].productName, "USB Keyboard");
        EXPECT_EQ (published[0].releaseNumber, 0x6400);
    }

    TEST_F (LinuxBackendTest, ACardIsOfferedOnceUdevSaysItIsReady)
    {
        cards.addCard (interfaceCard, FakeAlsaCard::interface());
        const auto card = addCardDevice (interfaceCard, addUsbDevice ("1-2", "Vantrel", "Vantrel R4"), false);

        start();
        listen (kAudioObjectSystemObject, deviceList);
        umockdev_testbed_uevent (testbed, card.c_str(), "add");
        EXPECT_TRUE (objects().empty());

        umockdev_testbed_set_property (testbed, card.c_str(), "SOUND_INITIALIZED", "1");
        umockdev_testbed_uevent (testbed, card.c_str(), "change");

        // Waits on the listener and does not poll the objects, because the notification itself is
        // under test.
        EXPECT_TRUE (heard.waitFor ([] (AudioObjectID object, auto& a)
                                    { return object == kAudioObjectSystemObject && a.mSelector == kAudioHardwarePropertyDevices; }));
        EXPECT_NE (findByName ("Vantrel R4"), 0u);
    }

    TEST_F (LinuxBackendTest, VolumeAndMuteGoToTheCardAndComeBackFromIt)
    {
        plugInterface();
        start();
        const auto interface = findByName ("Vantrel R4");
        ASSERT_NE (interface, 0u);

        Float32 db = 0.0f;
        ASSERT_EQ (readVolume (interface, kAudioObjectPropertyScopeOutput, 2, db), 0);
        // The value the fake interface starts with, read for channel 2; nothing has been written
        // yet.
        EXPECT_FLOAT_EQ (db, -22.0f);

        ASSERT_EQ (writeVolume (interface, kAudioObjectPropertyScopeOutput, 1, -12.0f), 0);
        // The control counts half decibels up from -127 dB, so -12 dB is 230 and 0 dB would be
        // 254. The result is read from the card and not through the platform, which shows that the
        // write got there.
        EXPECT_EQ (cards.readControl (interfaceCard, "Speaker Playback Volume")[0], 230); // (127 - 12) * 2

        const AudioObjectPropertyAddress mute { kAudioDevicePropertyMute, kAudioObjectPropertyScopeInput, 2 };
        const UInt32 on = 1;
        ASSERT_EQ (AudioObjectSetPropertyData (interface, &mute, 0, nullptr, sizeof (on), &on), 0);
        // The card has switches, where 1 lets sound through, so a mute is written as 0. Element 2
        // is the second value, and the other channels must stay as they were.
        EXPECT_EQ (cards.readControl (interfaceCard, "Mic Capture Switch"), (std::vector<long> { 1, 0, 1, 1 }));

        // No such channel, and a card whose volume has no dB scale.
        EXPECT_EQ (readVolume (interface, kAudioObjectPropertyScopeOutput, 7, db), kAudioHardwareUnknownPropertyError);
    }

    TEST_F (LinuxBackendTest, AChangeMadeByAnotherProgramReachesTheListeners)
    {
        plugInterface();
        start();
        const auto interface = findByName ("Vantrel R4");
        ASSERT_NE (interface, 0u);
        // Wildcards for selector, scope and element, so that one listener hears every change of
        // this object.
        listen (interface, { kAudioObjectPropertySelectorWildcard, kAudioObjectPropertyScopeWildcard, kAudioObjectPropertyElementWildcard });

        // Changes the mixer from outside the backend, with different values for the first two
        // channels, so that a mix-up of channels would show.
        const auto result = cards.amixer (interfaceCard, { "sset", "Speaker", "-6dB,-9dB" });
        ASSERT_EQ (result.exitStatus, 0) << result.output;

        // The device layer reads the scalar volume when told of it.
        EXPECT_TRUE (heard.waitFor ([&] (AudioObjectID object, auto& a)
                                    { return object == interface && a.mSelector == kAudioDevicePropertyVolumeScalar
                                             && a.mScope == kAudioObjectPropertyScopeOutput && a.mElement == 2; }));

        Float32 db = 0.0f;
        // Read right after the change was heard: a listener must find the new value at once and
        // not an old one.
        ASSERT_EQ (readVolume (interface, kAudioObjectPropertyScopeOutput, 2, db), 0);
        EXPECT_FLOAT_EQ (db, -9.0f);

        // All four switches go off, so each input channel becomes muted; the wait picks channel 1.
        cards.setControl (interfaceCard, "Mic Capture Switch", { 0, 0, 0, 0 });
        EXPECT_TRUE (heard.waitFor ([&] (AudioObjectID object, auto& a)
                                    { return object == interface && a.mSelector == kAudioDevicePropertyMute
                                             && a.mScope == kAudioObjectPropertyScopeInput && a.mElement == 1; }));
    }

    TEST_F (LinuxBackendTest, APulledCardGoesAndComesBackAsANewObject)
    {
        struct Case
        {
            const char* label;
            bool udevFirst; // else the control device fails first
        };

        // The loss can reach the backend as a udev event or as a failing control device, and
        // either alone must be enough to take the card away.
        for (const auto& c : { Case { "udev first", true }, Case { "control device first", false } })
        {
            SCOPED_TRACE (c.label);
            const auto [usb, card] = plugInterface();
            start();
            const auto before = findByName ("Vantrel R4");
            ASSERT_NE (before, 0u);
            listen (kAudioObjectSystemObject, deviceList);

            if (c.udevFirst)
            {
                umockdev_testbed_uevent (testbed, card.c_str(), "remove");
                umockdev_testbed_remove_device (testbed, card.c_str());
                cards.removeCard (interfaceCard);
            }
            else
            {
                // No uevent is sent here, so udev still lists the card. That is why this case
                // later brings it back with a change event on the same path.
                cards.removeCard (interfaceCard);
            }

            ASSERT_TRUE (waitUntil ([&]
                                    { return objects().empty(); }));
            EXPECT_TRUE (heard.waitFor ([] (AudioObjectID, auto& a)
                                        { return a.mSelector == kAudioHardwarePropertyDevices; }));

            // Its USB device stays on the bus, but whoever drives the
            // interface through its card hears it leave with the card.
            EXPECT_TRUE (waitUntil ([&]
                                    { return ! isPublished (0x17c8, 0x700f); }));

            Float32 db = 0.0f;
            // The old id must be refused as a bad object; it must not answer with the values the
            // card had last.
            EXPECT_EQ (readVolume (before, kAudioObjectPropertyScopeOutput, 1, db), kAudioHardwareBadObjectError);

            // Back again, with its values.
            cards.addCard (interfaceCard, FakeAlsaCard::interface());
            // 254 is 0 dB (254 / 2 - 127), unlike the -22 dB a fresh fake card has on channel 2.
            // Reading 0 dB below shows that the values come from the card after its return.
            cards.setControl (interfaceCard, "Speaker Playback Volume", { 254, 254, 254, 254 });
            // The first case removed the udev device, so it has to be made anew and announced with
            // add. In the second it is still in the testbed.
            const auto again = c.udevFirst ? addCardDevice (interfaceCard, usb, true) : card;
            umockdev_testbed_uevent (testbed, again.c_str(), c.udevFirst ? "add" : "change");

            ASSERT_TRUE (waitUntil ([&]
                                    { return findByName ("Vantrel R4") != 0; }));
            const auto after = findByName ("Vantrel R4");
            EXPECT_NE (after, before) << "an object id is never used twice";
            EXPECT_TRUE (waitUntil ([&]
                                    { return isPublished (0x17c8, 0x700f); }))
                << "the USB device arrives again with its card";
            ASSERT_EQ (readVolume (after, kAudioObjectPropertyScopeOutput, 1, db), 0);
            EXPECT_FLOAT_EQ (db, 0.0f);

            // Ends this case by hand, so that the next starts with a stopped backend and an empty
            // bus. The new testbed is needed even after the last case, since the test framework
            // calls TearDown once more.
            TearDown();
            listened.clear();
            cards.removeCard (interfaceCard);
            testbed = umockdev_testbed_new();
        }
    }

    TEST_F (LinuxBackendTest, AControlDeviceThatCannotBeOpenedIsSaidOnceWithItsReason)
    {
        plugInterface();
        cards.setOpenError (interfaceCard, EACCES);

        // The message is printed while the backend starts, so capturing has to begin before that.
        testing::internal::CaptureStderr();
        start();
        const auto interface = findByName ("Vantrel R4");
        const auto said = testing::internal::GetCapturedStderr();

        // The card is still offered as an object, only without values, so that the user can see it
        // is there.
        EXPECT_NE (interface, 0u);
        const std::string line = "vtr4-panel: cannot open the sound card's control device hw:21 (Vantrel R4): Permission denied\n";
        const auto at = said.find (line);
        EXPECT_NE (at, std::string::npos) << said;
        // The second search begins one character past the first hit, so it finds only a
        // repetition.
        EXPECT_EQ (said.find (line, at + 1), std::string::npos) << "said once: " << said;

        // Nothing to read, and nothing written in its place.
        Float32 db = 0.0f;
        // Only a failure is required here, not a particular code. The write must be refused as
        // well, because it could not reach the card.
        EXPECT_NE (readVolume (interface, kAudioObjectPropertyScopeOutput, 1, db), 0);
        EXPECT_NE (writeVolume (interface, kAudioObjectPropertyScopeOutput, 1, 0.0f), 0);
    }

    TEST_F (LinuxBackendTest, ACardThatCouldNotBeOpenedIsTakenOnceItCanBe)
    {
        struct Case
        {
            const char* label;
            int error; // of the first opens
            bool byAttributes; // else a udev change event says it may open now
            bool userTold; // how to get access
        };

        // A refused open (EACCES) is something the user can put right, so advice on access is
        // expected. A device that has gone (ENODEV) calls for no such advice.
        const Case cases[] = {
            { "refused, then access granted on the node", EACCES, true, true },
            { "refused, then a change event", EACCES, false, true },
            { "gone at the open, then a change event", ENODEV, false, false },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.label);
            const auto [usb, card] = plugInterface();
            const auto node = addControlNode (interfaceCard);
            cards.setOpenError (interfaceCard, c.error);

            // The path is copied under a new name, because before C++20 a lambda cannot capture a
            // structured binding itself. Either kind of nudge makes the backend try the open
            // again.
            const auto nudge = [&, cardPath = card] (mode_t mode)
            {
                if (c.byAttributes)
                    ::chmod (node.c_str(), mode);
                else
                    umockdev_testbed_uevent (testbed, cardPath.c_str(), "change");
            };

            // Captures the whole case, the refused retry included, so that the counts at its end
            // cover every message.
            testing::internal::CaptureStderr();
            start();
            const auto before = findByName ("Vantrel R4");
            EXPECT_NE (before, 0u);
            // The object stands in for a card that could not be opened: it has the name but no
            // channels yet.
            EXPECT_EQ (channels (before, kAudioObjectPropertyScopeOutput), 0u);
            listen (kAudioObjectSystemObject, deviceList);

            // Tried again while still refused: nothing changes and nothing
            // more is said. (Two rounds of udev news: the node's change is
            // seen in the poll round of the first at the latest.)
            nudge (0400);
            waitForUdevToCatchUp();
            waitForUdevToCatchUp();
            EXPECT_EQ (findByName ("Vantrel R4"), before);

            // The error must be lifted before the nudge, since the nudge sets off the retry. The
            // mode goes from 0 to 0400 to 0660, so each chmod is a real change of attributes.
            cards.setOpenError (interfaceCard, 0);
            nudge (0660);

            // The same name under another id shows that the card came as a new object and the old
            // one was not filled in.
            const auto taken = waitUntil ([&]
                                          { const auto id = findByName ("Vantrel R4");
                                            return id != 0 && id != before; });
            // Ends the capture before the assertion below, which may leave the test and prints the
            // text on failure.
            const auto said = testing::internal::GetCapturedStderr();
            ASSERT_TRUE (taken) << said;

            const auto after = findByName ("Vantrel R4");
            EXPECT_EQ (channels (after, kAudioObjectPropertyScopeOutput), 4u);
            Float32 db = 0.0f;
            EXPECT_EQ (readVolume (after, kAudioObjectPropertyScopeOutput, 2, db), 0);
            EXPECT_FLOAT_EQ (db, -22.0f);
            EXPECT_TRUE (waitUntil ([&]
                                    { return isPublished (0x17c8, 0x700f); }))
                << "whoever uses the interface hears it arrive with its card";

            // Counts how often a text occurs in what was captured.
            const auto count = [&said] (const std::string& text)
            {
                size_t n = 0;

                for (auto at = said.find (text); at != std::string::npos; at = said.find (text, at + 1))
                    ++n;

                return n;
            };

            // One message for at least two failed opens, the one at start and the retry after the
            // first nudge.
            EXPECT_EQ (count ("vtr4-panel: cannot open the sound card's control device hw:21 (Vantrel R4): "), 1u) << said;
            // The advice, with its hint at the audio group, comes once where access was refused
            // and not at all where the device had gone.
            EXPECT_EQ (count ("vtr4-panel: The sound card hw:21 (Vantrel R4) cannot be used: "), c.userTold ? 1u : 0u) << said;
            EXPECT_EQ (count ("\"audio\" group"), c.userTold ? 1u : 0u) << said;

            TearDown();
            listened.clear();
            cards.removeCard (interfaceCard);
            testbed = umockdev_testbed_new();
        }
    }

    TEST_F (LinuxBackendTest, ACardWithoutADecibelRangeHasNoDecibelVolumeButItsMutesWork)
    {
        cards.addCard (interfaceCard, FakeAlsaCard::interfaceWithoutDb());
        addCardDevice (interfaceCard, addUsbDevice ("1-2", "Vantrel", "Vantrel R4"), true);
        start();
        const auto interface = findByName ("Vantrel R4");
        ASSERT_NE (interface, 0u);

        struct Side
        {
            AudioObjectPropertyScope scope;
            const char* volume;
            const char* mute;
        };

        for (const auto& side : { Side { kAudioObjectPropertyScopeInput, "Mic Capture Volume", "Mic Capture Switch" },
                                  Side { kAudioObjectPropertyScopeOutput, "Speaker Playback Volume", "Speaker Playback Switch" } })
        {
            SCOPED_TRACE (side.volume);
            // All channels' raw values, taken before the refused writes and compared once both
            // channels have been tried.
            const auto volumeBefore = cardControl (side.volume);

            for (UInt32 element = 1; element <= 2; ++element)
            {
                // No dB: the object says it has no such property, rather than
                // one that fails to read.
                const AudioObjectPropertyAddress decibels { kAudioDevicePropertyVolumeDecibels, side.scope, element };
                // The size query has to fail as well, since callers use it to find out whether a
                // property exists.
                UInt32 size = 0;
                EXPECT_EQ (AudioObjectGetPropertyDataSize (interface, &decibels, 0, nullptr, &size), kAudioHardwareUnknownPropertyError);
                Float32 db = 0.0f;
                EXPECT_EQ (readVolume (interface, side.scope, element, db), kAudioHardwareUnknownPropertyError);
                EXPECT_EQ (writeVolume (interface, side.scope, element, -10.0f), kAudioHardwareUnknownPropertyError);

                // The raw position still reads.
                const AudioObjectPropertyAddress scalar { kAudioDevicePropertyVolumeScalar, side.scope, element };
                // Starts outside the accepted range, so a call that reports success without
                // filling in the value is caught.
                Float32 position = -1.0f;
                size = sizeof (position);
                EXPECT_EQ (AudioObjectGetPropertyData (interface, &scalar, 0, nullptr, &size, &position), 0);
                EXPECT_GE (position, 0.0f);
                EXPECT_LE (position, 1.0f);

                const AudioObjectPropertyAddress mute { kAudioDevicePropertyMute, side.scope, element };
                const UInt32 on = 1;
                EXPECT_EQ (AudioObjectSetPropertyData (interface, &mute, 0, nullptr, sizeof (on), &on), 0);
                // Elements count from 1 and the card's values from 0, so element 2 is checked at
                // index 1.
                EXPECT_EQ (cardControl (side.mute)[element - 1], 0) << "a switch that is off is a mute";
            }

            EXPECT_EQ (cardControl (side.volume), volumeBefore) << "nothing written to the volume";
        }
    }

    TEST_F (LinuxBackendTest, AMachineWithoutCardsHasNoObjects)
    {
        // An empty machine is no error: start must succeed, and the list of objects is simply
        // empty.
        start();
        EXPECT_TRUE (objects().empty());
    }

    TEST_F (LinuxBackendTest, WithoutASystemBusThePanelRunsAndSaysSoOnce)
    {
        const auto* before = std::getenv ("DBUS_SYSTEM_BUS_ADDRESS");
        // Copied, because the pointer from getenv may no longer be valid once the variable is
        // changed. The address set next has to be in place before start, when the bus is looked
        // for.
        const std::string saved = before != nullptr ? before : "";
        ::setenv ("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vtr4-test-bus", 1);
        plugInterface();

        testing::internal::CaptureStderr();
        start();
        const auto said = testing::internal::GetCapturedStderr();

        // Restored before the checks, so that later tests in this process find the environment as
        // it was. A variable that was not set is removed and not left empty.
        if (before != nullptr)
            ::setenv ("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
        else
            ::unsetenv ("DBUS_SYSTEM_BUS_ADDRESS");

        const std::string line = "vtr4-panel: the panel runs without sleep and wake messages: no system bus: ";
        // Searching backwards from position 0 can match only at the very start, so this asks
        // whether the output begins with the line. The reason that follows is left open, as its
        // wording is the bus library's.
        EXPECT_EQ (said.rfind (line, 0), 0u) << said;
        // A single line break means that nothing else was printed, neither a repetition nor
        // another message.
        EXPECT_EQ (std::count (said.begin(), said.end(), '\n'), 1) << said;
        // The lack of a bus costs only the sleep and wake messages; the card must still be found.
        EXPECT_NE (findByName ("Vantrel R4"), 0u);
    }
} // namespace
