// The Linux backend against the kernel's own USB audio driver. This program
// runs inside the virtual machine that tests/vm/run-in-vm.sh boots: the
// interface is a USB Audio Class 2 gadget with its identity, attached through
// the USB/IP loopback, so the card, its controls, udev's events and usbfs are
// the kernel's own. The gadget's own side is a second sound card there.
//
// The tests share one machine and run in the order written: each leaves the
// interface attached with its card, as it found it, but the last, which makes
// the gadget one that takes the loopback requests. The change made elsewhere
// comes before any write of the panel's, whose own change events could
// otherwise still be on their way to a listener.

#include "GuestPlatform.h"
#include "GuestSystem.h"
#include "HeardChanges.h"
#include "PlatformQueries.h"
#include "UsbMonitor.h"
#include "backends/Backends.h"
#include "device/DeviceCallbacks.h"
#include "platform/AudioHardware.h"
#include "platform/PlatformState.h"
#include "platform/UsbServices.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

// Before usbdevice_fs.h, which uses its macros without including it.
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace vtr4::vmtest;
using vtr4::test::audioObjects;
using vtr4::test::Heard;
using vtr4::test::isTerminated;
using vtr4::test::publishedInterface;
using vtr4::test::textOf;

namespace
{
    class RealDriverTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            ASSERT_TRUE (pumpUntil (interfaceAttached)) << "the device layer found the interface when it registered";
            card = interfaceCard();
            object = gOutAudioObjectID;
            owner.clear();
        }

        void TearDown() override
        {
            for (auto& [o, address] : listened)
                AudioObjectRemovePropertyListener (o, &address, Heard::listener, &heard);
        }

        void listen (AudioObjectID o)
        {
            const AudioObjectPropertyAddress any { kAudioObjectPropertySelectorWildcard, kAudioObjectPropertyScopeWildcard, kAudioObjectPropertyElementWildcard };
            ASSERT_EQ (AudioObjectAddPropertyListener (o, &any, Heard::listener, &heard), 0);
            listened.push_back ({ o, any });
        }

        int card = -1;
        AudioObjectID object = 0;
        Heard heard;
        std::vector<std::pair<AudioObjectID, AudioObjectPropertyAddress>> listened;
    };
} // namespace

//==============================================================================
TEST_F (RealDriverTest, TheInterfaceIsFoundByItsIdentityAndNotTheGadgetsOwnCard)
{
    ASSERT_GE (card, 0);
    const auto gadget = gadgetCard();
    ASSERT_GE (gadget, 0) << "the gadget's own side is a card too";
    ASSERT_NE (gadget, card);

    // Both cards are audio objects; only the interface's carries its names.
    const auto named = objectsNamed ("Vantrel R4");
    ASSERT_EQ (named.size(), 1u);
    EXPECT_EQ (audioObjects().size(), 2u);
    EXPECT_EQ (textOf (named[0], kAudioObjectPropertyManufacturer), "Vantrel");

    EXPECT_EQ (gInAudioObjectID, named[0]);
    EXPECT_EQ (gOutAudioObjectID, named[0]);
    EXPECT_TRUE (textOf (named[0], kAudioDevicePropertyDeviceUID).endsWith ("/sound/card" + juce::String (card)))
        << textOf (named[0], kAudioDevicePropertyDeviceUID);
}

TEST_F (RealDriverTest, AChangeMadeWithAmixerArrivesAsAPropertyChange)
{
    const UInt32 mainAndChannels[] = { 0, 1, 2, 3, 4 };
    listen (object);

    auto out = run ("amixer -c " + std::to_string (card) + " cset name='" + playbackVolume + "' 30");
    ASSERT_EQ (out.status, 0) << out.text;

    // The master's change is told on each channel element, as the panel
    // listens there; the device layer passes it on to its owner.
    const auto toldOnEveryChannel = [&]
    {
        const auto told = heard.elements (object, kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput);
        return std::includes (told.begin(), told.end(), std::begin (mainAndChannels), std::end (mainAndChannels));
    };
    EXPECT_TRUE (pumpUntil (toldOnEveryChannel));
    EXPECT_TRUE (pumpUntil ([]
                            { return owner.heard (DevicePropertyChanged); }));

    Float32 db = 0.0f;
    ASSERT_EQ (readDb (object, kAudioObjectPropertyScopeOutput, 1, db), 0);
    EXPECT_FLOAT_EQ (db, -70.0f);

    heard.clear();
    out = run ("amixer -c " + std::to_string (card) + " cset name='" + captureSwitch + "' off");
    ASSERT_EQ (out.status, 0) << out.text;
    EXPECT_TRUE (pumpUntil ([&]
                            { auto e = heard.elements (object, kAudioDevicePropertyMute, kAudioObjectPropertyScopeInput);
                              return std::find (e.begin(), e.end(), 1u) != e.end(); }));

    UInt32 mute = 0;
    ASSERT_EQ (readMute (object, kAudioObjectPropertyScopeInput, 1, mute), 0);
    EXPECT_EQ (mute, 1u);

    // Nothing of this side was told on the other.
    EXPECT_TRUE (heard.elements (object, kAudioDevicePropertyMute, kAudioObjectPropertyScopeOutput).empty()) << heard.describe();

    out = run ("amixer -c " + std::to_string (card) + " cset name='" + captureSwitch + "' on");
    ASSERT_EQ (out.status, 0) << out.text;
}

TEST_F (RealDriverTest, VolumeInDbAndMuteReachTheCardAndAmixerSeesThem)
{
    // The gadget's controls are masters only, 0..100 for -100..0 dB: every
    // channel element of the panel is the master, and so is element 0.
    struct Case
    {
        AudioObjectPropertyScope scope;
        UInt32 element;
        Float32 db;
        const char* raw; // what amixer reads
        Float32 readBack; // the card's nearest step
    };

    const Case cases[] = {
        { kAudioObjectPropertyScopeOutput, 0, -20.0f, "80", -20.0f },
        { kAudioObjectPropertyScopeOutput, 1, -35.4f, "65", -35.0f },
        { kAudioObjectPropertyScopeOutput, 4, -0.4f, "100", 0.0f },
        { kAudioObjectPropertyScopeInput, 2, -50.0f, "50", -50.0f },
        { kAudioObjectPropertyScopeInput, 3, -140.0f, "0", -100.0f }, // kept within the range
        { kAudioObjectPropertyScopeInput, 0, -7.6f, "92", -8.0f },
    };

    for (const auto& c : cases)
    {
        const auto output = c.scope == kAudioObjectPropertyScopeOutput;
        SCOPED_TRACE ((output ? "output element " : "input element ") + std::to_string (c.element));

        ASSERT_EQ (writeDb (object, c.scope, c.element, c.db), 0);
        EXPECT_EQ (amixerValue (card, output ? playbackVolume : captureVolume), c.raw);

        for (UInt32 element = 0; element <= 4; ++element)
        {
            Float32 db = 1.0f;
            ASSERT_EQ (readDb (object, c.scope, element, db), 0) << element;
            EXPECT_FLOAT_EQ (db, c.readBack) << element;
        }
    }

    // amixer's own dB reading of the master.
    const auto simple = run ("amixer -c " + std::to_string (card) + " sget 'Capture Volume'");
    EXPECT_NE (simple.text.find ("[-8.00dB]"), std::string::npos) << simple.text;

    for (auto scope : { kAudioObjectPropertyScopeOutput, kAudioObjectPropertyScopeInput })
    {
        const auto output = scope == kAudioObjectPropertyScopeOutput;
        SCOPED_TRACE (output ? "output" : "input");
        const auto* control = output ? playbackSwitch : captureSwitch;

        // A switch that is off is mute.
        ASSERT_EQ (writeMute (object, scope, 2, 1), 0);
        EXPECT_EQ (amixerValue (card, control), "off");

        for (UInt32 element = 0; element <= 4; ++element)
        {
            UInt32 mute = 0;
            ASSERT_EQ (readMute (object, scope, element, mute), 0);
            EXPECT_EQ (mute, 1u) << element;
        }

        ASSERT_EQ (writeMute (object, scope, 0, 0), 0);
        EXPECT_EQ (amixerValue (card, control), "on");
    }

    // A channel the card cannot have is no element of it.
    Float32 db = 0.0f;
    EXPECT_NE (readDb (object, kAudioObjectPropertyScopeOutput, 9, db), 0);
}

TEST_F (RealDriverTest, RemovalAndReturnAreHeard)
{
    ASSERT_EQ (writeDb (object, kAudioObjectPropertyScopeOutput, 1, -33.0f), 0);
    const auto port = usbipPort();
    ASSERT_FALSE (port.empty()) << run ("usbip port").text;

    auto out = run ("usbip detach -p " + port);
    ASSERT_EQ (out.status, 0) << out.text;

    EXPECT_TRUE (pumpUntil ([]
                            { return owner.heard (DeviceRemoved); }));
    EXPECT_EQ (gInAudioObjectID, 0u);
    EXPECT_EQ (gOutAudioObjectID, 0u);
    EXPECT_TRUE (pumpUntil ([]
                            { return objectsNamed ("Vantrel R4").empty(); }));
    EXPECT_EQ (interfaceCard(), -1);

    // The gadget's own card stays.
    EXPECT_EQ (audioObjects().size(), 1u);

    Float32 db = 0.0f;
    EXPECT_EQ (readDb (object, kAudioObjectPropertyScopeOutput, 1, db), kAudioHardwareBadObjectError);

    out = run ("usbip attach -r 127.0.0.1 -d usbip-vudc.0");
    ASSERT_EQ (out.status, 0) << out.text;

    EXPECT_TRUE (pumpUntil ([]
                            { return owner.heard (DeviceArrived); }));
    ASSERT_TRUE (pumpUntil (interfaceAttached));
    EXPECT_NE (gOutAudioObjectID, object) << "a new object for the card that came";
    EXPECT_EQ (objectsNamed ("Vantrel R4").size(), 1u);

    // The gadget kept its values: the new card reads what was set before.
    ASSERT_EQ (readDb (gOutAudioObjectID, kAudioObjectPropertyScopeOutput, 1, db), 0);
    EXPECT_FLOAT_EQ (db, -33.0f);
    EXPECT_EQ (owner.comings(), (std::vector<OLVA_CallbackEvent> { DeviceRemoved, DeviceArrived }));
}

TEST_F (RealDriverTest, TheRateAndFormatAreWhatTheCardLists)
{
    // No stream runs and no audio server is there: the first rate the card
    // lists, in the format that offers it.
    EXPECT_EQ (hw_getSampleRate(), 48000.0);

    for (auto scope : { kAudioObjectPropertyScopeOutput, kAudioObjectPropertyScopeInput })
    {
        SCOPED_TRACE (scope == kAudioObjectPropertyScopeOutput ? "output" : "input");
        const AudioObjectPropertyAddress address { kAudioStreamPropertyPhysicalFormat, scope, kAudioObjectPropertyElementMain };
        AudioStreamBasicDescription format {};
        UInt32 size = sizeof (format);
        ASSERT_EQ (AudioObjectGetPropertyData (object, &address, 0, nullptr, &size, &format), 0);
        EXPECT_EQ (format.mSampleRate, 48000.0);
        EXPECT_EQ (format.mFormatID, kAudioFormatLinearPCM);
        EXPECT_EQ (format.mChannelsPerFrame, 4u);
        EXPECT_EQ (format.mBitsPerChannel, 16u);
        EXPECT_EQ (format.mBytesPerFrame, 8u);
    }
}

TEST_F (RealDriverTest, TheLoopbackSendTakesInterfaceZeroAndGivesItBackToTheDriver)
{
    ASSERT_EQ (interfaceZeroDriver(), "snd-usb-audio");
    const auto busnum = std::atoi (readFile ("/sys/bus/usb/devices/1-1/busnum").c_str());
    UsbMonitor monitor (busnum);
    ASSERT_TRUE (monitor.isOpen()) << "usbmon on bus " << busnum;

    // While the audio driver holds interface 0 the kernel passes a class
    // request to it to nobody else: the send takes the interface, so the card
    // goes. The gadget has no loopback selector: the device stalls the first
    // request, and that is the send's failure.
    EXPECT_EQ (ubs_hw_toggleLoopbackMode (1), kIOUSBPipeStalled);

    // What went over the wire: the first request, stalled (-EPIPE), and
    // nothing more of the send's.
    const std::vector<std::string> sent { "21 01 2000 0300 0001 = 5a", "-> -32" };
    EXPECT_TRUE (pumpUntil ([&]
                            { return monitor.loopbackRequests().size() >= sent.size(); }));
    EXPECT_EQ (monitor.loopbackRequests(), sent);

    // Given back to its driver at once after the failure: the card returns,
    // and the device layer hears the interface leave and come again, with a
    // new object.
    EXPECT_TRUE (pumpUntil ([]
                            { return owner.comings() == std::vector<OLVA_CallbackEvent> { DeviceRemoved, DeviceArrived } && interfaceAttached(); }))
        << "arrivals and removals heard: " << owner.comings().size();
    EXPECT_EQ (interfaceZeroDriver(), "snd-usb-audio");
    EXPECT_NE (gOutAudioObjectID, object);
    EXPECT_EQ (objectsNamed ("Vantrel R4").size(), 1u);

    // With its streams: the driver claims the streaming interfaces again only
    // if the send let go of them too.
    EXPECT_TRUE (pumpUntil ([]
                            { return hasPcm (interfaceCard(), 'p') && hasPcm (interfaceCard(), 'c'); }))
        << run ("ls /dev/snd; ls -l /sys/bus/usb/devices/1-1:1.*/driver; dmesg | tail -5").text;
    EXPECT_FALSE (juce::File ("/run/user/0/vtr4-panel.detached.1-1").exists());

    Float32 db = 0.0f;
    EXPECT_EQ (readDb (gOutAudioObjectID, kAudioObjectPropertyScopeOutput, 1, db), 0);
}

TEST_F (RealDriverTest, AStartAfterACrashInASendGivesInterfaceZeroBackToItsDriver)
{
    // What a panel that died in the middle of a send leaves: interface 0
    // taken from its driver (the card gone) and the note that says so.
    CloseUSBControlChannel();
    UnregisterDeviceOwner();
    vtr4::stopPlatform();

    char node[32];
    std::snprintf (node, sizeof (node), "/dev/bus/usb/%03d/%03d", std::atoi (readFile ("/sys/bus/usb/devices/1-1/busnum").c_str()), std::atoi (readFile ("/sys/bus/usb/devices/1-1/devnum").c_str()));
    const juce::File marker ("/run/user/0/vtr4-panel.detached.1-1");
    ASSERT_TRUE (marker.replaceWithText (juce::String (node) + "\n"));

    {
        const auto fd = ::open (node, O_RDWR);
        ASSERT_GE (fd, 0) << node;
        usbdevfs_ioctl command { 0, USBDEVFS_DISCONNECT, nullptr };
        EXPECT_EQ (ioctl (fd, USBDEVFS_IOCTL, &command), 0) << std::strerror (errno);
        ::close (fd);
    }

    ASSERT_TRUE (pumpUntil ([]
                            { return interfaceCard() < 0; }));
    EXPECT_EQ (interfaceZeroDriver(), "");

    // The next start gives it back, and the interface is found with its card.
    gInAudioObjectID = 0;
    gOutAudioObjectID = 0;
    juce::String error;
    ASSERT_TRUE (vtr4::startPlatformFromEnvironment (error)) << error;
    registerOwner();

    EXPECT_EQ (interfaceZeroDriver(), "snd-usb-audio");
    EXPECT_FALSE (marker.exists());
    EXPECT_TRUE (pumpUntil ([]
                            { return owner.heard (DeviceArrived); }));
    EXPECT_TRUE (pumpUntil (interfaceAttached));
    EXPECT_TRUE (pumpUntil ([]
                            { return hasPcm (interfaceCard(), 'p') && hasPcm (interfaceCard(), 'c'); }))
        << run ("ls /dev/snd; ls -l /sys/bus/usb/devices/1-1:1.*/driver; dmesg | tail -5").text;
}

TEST_F (RealDriverTest, WithADeviceThatTakesTheRequestsAllThreeGoOutAndItsDriverComesBack)
{
    // The last test: it changes the gadget. With one direction only, entity 3
    // of its audio control interface is a feature unit, which takes a SET_CUR
    // of any selector. The interface itself is gone meanwhile, as unplugged.
    const auto port = usbipPort();
    ASSERT_FALSE (port.empty());
    auto out = run ("usbip detach -p " + port);
    ASSERT_EQ (out.status, 0) << out.text;
    ASSERT_TRUE (pumpUntil ([]
                            { return interfaceCard() < 0; }));

    const std::string gadget = "/sys/kernel/config/usb_gadget/r4";
    out = run ("echo '' > " + gadget + "/UDC && rm " + gadget + "/configs/c.1/uac2.r4 && echo 0 > " + gadget
               + "/functions/uac2.r4/p_chmask && ln -s " + gadget + "/functions/uac2.r4 " + gadget + "/configs/c.1/ && echo usbip-vudc.0 > "
               + gadget + "/UDC && usbip attach -r 127.0.0.1 -d usbip-vudc.0");
    ASSERT_EQ (out.status, 0) << out.text;

    // Published once its card is ready, and the control channel opens it.
    ASSERT_TRUE (pumpUntil ([]
                            { return interfaceCard() >= 0 && gUSBdevice != nullptr; }));

    struct Case
    {
        unsigned int mode;
        const char* commandByte;
    };

    for (const auto& c : { Case { 1, "03" }, Case { 0, "02" } })
    {
        SCOPED_TRACE (c.mode);
        ASSERT_TRUE (pumpUntil ([]
                                { return interfaceCard() >= 0 && interfaceZeroDriver() == "snd-usb-audio" && gUSBdevice != nullptr; }));
        const auto entry = publishedInterface();
        ASSERT_NE (entry, nullptr);
        const auto busnum = std::atoi (readFile ("/sys/bus/usb/devices/1-1/busnum").c_str());
        UsbMonitor monitor (busnum);
        ASSERT_TRUE (monitor.isOpen());

        // The send's own detach takes the card away; its requests still go.
        EXPECT_EQ (ubs_hw_toggleLoopbackMode (c.mode), kIOReturnSuccess);
        const std::vector<std::string> sent { "21 01 2000 0300 0001 = 5a", "-> 0", "21 01 2000 0300 0001 = a5", "-> 0", std::string ("21 01 2000 0300 0001 = ") + c.commandByte, "-> 0" };
        EXPECT_TRUE (pumpUntil ([&]
                                { return monitor.loopbackRequests().size() >= sent.size(); }));
        EXPECT_EQ (monitor.loopbackRequests(), sent);

        // Once the requests have stopped, interface 0 goes back to its driver
        // and the card returns.
        EXPECT_TRUE (pumpUntil ([]
                                { return interfaceZeroDriver() == "snd-usb-audio" && interfaceCard() >= 0; }));
        EXPECT_TRUE (pumpUntil ([]
                                { return hasPcm (interfaceCard(), 'p'); }));
        EXPECT_TRUE (pumpUntil ([]
                                { return ! juce::File ("/run/user/0/vtr4-panel.detached.1-1").exists(); }));

        // Only then does the USB device leave, to arrive again with the card,
        // and the control channel opens it again.
        EXPECT_TRUE (pumpUntil ([&]
                                {
                                    const auto now = publishedInterface();
                                    return isTerminated (entry) && now != nullptr && now != entry; }));
        EXPECT_TRUE (vtr4::test::deliverPosted (guestPatienceMs));
        EXPECT_NE (gUSBdevice, nullptr);
    }
}

//==============================================================================
int main (int argc, char** argv)
{
    // The serial console is no terminal.
    ::testing::GTEST_FLAG (color) = "no";
    ::testing::InitGoogleTest (&argc, argv);

    const juce::ScopedJuceInitialiser_GUI juce;
    setenv ("VTR4_HARDWARE", "linux", 1);
    juce::String error;

    if (! vtr4::startPlatformFromEnvironment (error))
    {
        std::fprintf (stderr, "cannot start the Linux backend: %s\n", error.toRawUTF8());
        return 1;
    }

    registerOwner();
    const auto result = RUN_ALL_TESTS();

    CloseUSBControlChannel();
    UnregisterDeviceOwner();
    vtr4::stopPlatform();
    return result;
}
