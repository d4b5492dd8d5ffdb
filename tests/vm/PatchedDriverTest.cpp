// The loopback control of the patched USB audio driver (kernel/), in the
// virtual machine that tests/vm/run-in-vm.sh --patched-driver boots with that
// driver in place of the kernel's own. The interface is the USB Audio Class 2
// gadget with its identity; the gadget's own side is a second card.
//
// The tests share one machine and run in the order written. The gadget as
// init.sh makes it stalls the loopback requests; the third test makes it one
// that takes them for the rest (as the other guest test does: with one
// direction only, entity 3 is a feature unit, which takes a SET_CUR of any
// selector), so the streams there are playback only. alsa-utils' udev rule
// restores a card's stored state when it appears.

#include "GuestPlatform.h"
#include "GuestSystem.h"
#include "HeardChanges.h"
#include "UsbMonitor.h"
#include "backends/Backends.h"
#include "device/DeviceCallbacks.h"
#include "platform/AudioHardware.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace vtr4::vmtest;

namespace
{
    /** Whether done() came to hold within 20 s (the guest is emulated: slow,
    but never that slow). */
    bool waitUntil (const std::function<bool()>& done)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds (20);

        while (! done())
        {
            if (std::chrono::steady_clock::now() >= end)
                return false;

            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }

        return true;
    }

    const std::string control = "name='Loopback Source'";

    Output amixer (int card, const std::string& arguments)
    {
        return run ("amixer -c " + std::to_string (card) + " " + arguments);
    }

    /** The control's item as amixer reads it ("0", "1"), or what amixer
    said when it could not. */
    std::string item (int card)
    {
        const auto out = amixer (card, "cget " + control);
        const auto at = out.text.find (": values=");

        if (out.status != 0 || at == std::string::npos)
            return "<" + out.text + ">";

        const auto start = at + 9;
        return out.text.substr (start, out.text.find ('\n', start) - start);
    }

    /** Whether the monitor saw at least this many loopback requests and
    their ends within the wait. */
    bool saw (UsbMonitor& monitor, size_t count)
    {
        return waitUntil ([&monitor, count]
                          { return monitor.loopbackRequests().size() >= count; });
    }

    int interfaceBus()
    {
        return std::atoi (readFile ("/sys/bus/usb/devices/1-1/busnum").c_str());
    }

    const std::string gadget = "/sys/kernel/config/usb_gadget/r4";
    const std::string device = "/sys/bus/usb/devices/1-1";

    /** Unplugs the interface: its USB/IP port is detached. */
    bool unplug()
    {
        const auto port = usbipPort();

        return ! port.empty() && run ("usbip detach -p " + port).status == 0
               && waitUntil ([]
                             { return interfaceCard() < 0; });
    }

    /** Plugs it in again and waits for its card, with the control, and for
    udev to be done with it (alsa-utils' rule restores the card's state). */
    bool plugIn()
    {
        return run ("usbip attach -r 127.0.0.1 -d usbip-vudc.0").status == 0
               && waitUntil ([]
                             { return interfaceCard() >= 0 && amixer (interfaceCard(), "cget " + control).status == 0; })
               && run ("udevadm settle --timeout=30").status == 0;
    }

    /** The gadget with these channel masks (0: no such direction), changed
    while it is unplugged. */
    Output reshapeGadget (const char* hostPlaybackMask, const char* hostCaptureMask)
    {
        return run ("echo '' > " + gadget + "/UDC && rm " + gadget + "/configs/c.1/uac2.r4 && echo " + hostPlaybackMask + " > " + gadget
                    + "/functions/uac2.r4/c_chmask && echo " + hostCaptureMask + " > " + gadget + "/functions/uac2.r4/p_chmask && ln -s "
                    + gadget + "/functions/uac2.r4 " + gadget + "/configs/c.1/ && echo usbip-vudc.0 > " + gadget + "/UDC");
    }

    /** One of alsa-utils' streams (aplay, arecord) running in the
    background, its words in a log, stopped when the test ends, however it
    ends, so that the device can suspend later. */
    struct BackgroundStream
    {
        BackgroundStream (const std::string& command, std::string logFile) : log (std::move (logFile))
        {
            started = run (command + " > " + log + " 2>&1 & echo $!");
            pid = std::atoi (started.text.c_str());
        }

        ~BackgroundStream()
        {
            if (pid > 0)
                ::kill (pid, SIGTERM);
        }

        BackgroundStream (const BackgroundStream&) = delete;
        BackgroundStream& operator= (const BackgroundStream&) = delete;

        std::string log;
        Output started;
        int pid = 0;
    };

    /** The kernel's news of sound devices, as udev hears it, from the
    moment it listens. */
    struct SoundDeviceNews
    {
        SoundDeviceNews() : monitor ("udevadm monitor --kernel --subsystem-match=sound", "/tmp/udev-sound.log") {}

        bool listening() const
        {
            return waitUntil ([]
                              { return readFile ("/tmp/udev-sound.log").find ("KERNEL - the kernel uevent") != std::string::npos; });
        }

        /** Whether a sound device was removed. */
        bool removal() const { return readFile ("/tmp/udev-sound.log").find (" remove ") != std::string::npos; }

        const BackgroundStream monitor;
    };

    std::string request (const std::string& dataByte)
    {
        return "21 01 2000 0300 0001 = " + dataByte;
    }

    /** The three requests of one routing, each taken. */
    std::vector<std::string> accepted (const std::string& commandByte)
    {
        return { request ("5a"), "-> 0", request ("a5"), "-> 0", request (commandByte), "-> 0" };
    }
} // namespace

//==============================================================================
TEST (PatchedDriverTest, TheInterfaceCardHasTheControlWithItsTwoItemsAndTheGadgetsCardHasNone)
{
    const auto card = interfaceCard();
    ASSERT_GE (card, 0);
    const auto gadget = gadgetCard();
    ASSERT_GE (gadget, 0);

    const auto out = amixer (card, "cget " + control);
    ASSERT_EQ (out.status, 0) << out.text;
    EXPECT_NE (out.text.find ("type=ENUMERATED,access=rw------,values=1,items=2"), std::string::npos) << out.text;
    EXPECT_NE (out.text.find ("Item #0 'Playback 1-2'"), std::string::npos) << out.text;
    EXPECT_NE (out.text.find ("Item #1 'Playback 3-4'"), std::string::npos) << out.text;

    // Before anything was written: the routing the device powers up with.
    EXPECT_EQ (item (card), "0");

    EXPECT_NE (amixer (gadget, "cget " + control).status, 0);
    EXPECT_EQ (amixer (gadget, "controls").text.find ("Loopback"), std::string::npos);
}

TEST (PatchedDriverTest, ARequestTheDeviceStallsFailsTheWriteAndKeepsTheValue)
{
    const auto card = interfaceCard();
    ASSERT_GE (card, 0);
    UsbMonitor monitor (interfaceBus());
    ASSERT_TRUE (monitor.isOpen());

    // The gadget knows no selector 0x20 on entity 3: it stalls the first
    // request, and the writer hears it.
    const auto out = amixer (card, "cset " + control + " 'Playback 3-4'");
    EXPECT_NE (out.status, 0) << out.text;
    EXPECT_NE (out.text.find ("Broken pipe"), std::string::npos) << out.text;

    const std::vector<std::string> sent { request ("5a"), "-> -32" };
    ASSERT_TRUE (saw (monitor, sent.size()));
    EXPECT_EQ (monitor.loopbackRequests(), sent);
    EXPECT_EQ (item (card), "0");

    // The card stays.
    EXPECT_EQ (interfaceCard(), card);
}

TEST (PatchedDriverTest, WithADeviceThatTakesTheRequestsEachWriteSendsTheThreeInOrder)
{
    // From here on the gadget takes the requests: it is changed while
    // unplugged. It then has no capture side.
    ASSERT_TRUE (unplug());
    auto out = reshapeGadget ("0xf", "0");
    ASSERT_EQ (out.status, 0) << out.text;
    ASSERT_TRUE (plugIn());
    const auto card = interfaceCard();
    UsbMonitor monitor (interfaceBus());
    ASSERT_TRUE (monitor.isOpen());

    // A new card shows the power-on routing, and nothing has been sent to
    // the device: the first write goes out even though it matches, as a
    // restore after a replug needs.
    ASSERT_EQ (item (card), "0");
    out = amixer (card, "cset " + control + " 'Playback 1-2'");
    EXPECT_EQ (out.status, 0) << out.text;
    auto sent = accepted ("03");
    ASSERT_TRUE (saw (monitor, sent.size()));
    EXPECT_EQ (monitor.loopbackRequests(), sent);

    // Once the device has it, the same value again sends nothing: only the
    // next change's three requests follow.
    out = amixer (card, "cset " + control + " 'Playback 1-2'");
    EXPECT_EQ (out.status, 0) << out.text;
    out = amixer (card, "cset " + control + " 'Playback 3-4'");
    EXPECT_EQ (out.status, 0) << out.text;
    for (const auto& each : accepted ("02"))
        sent.push_back (each);
    ASSERT_TRUE (saw (monitor, sent.size()));
    EXPECT_EQ (monitor.loopbackRequests(), sent);
    EXPECT_EQ (item (card), "1");

    out = amixer (card, "cset " + control + " 'Playback 1-2'");
    EXPECT_EQ (out.status, 0) << out.text;
    for (const auto& each : accepted ("03"))
        sent.push_back (each);
    ASSERT_TRUE (saw (monitor, sent.size()));
    EXPECT_EQ (monitor.loopbackRequests(), sent);
    EXPECT_EQ (item (card), "0");

    // Through all of it the card stayed.
    EXPECT_EQ (interfaceCard(), card);
}

TEST (PatchedDriverTest, AStreamPlayingToTheCardRunsOnThroughRoutingChanges)
{
    const auto card = interfaceCard();
    ASSERT_GE (card, 0);
    const auto cardDevice = readFile ("/sys/class/sound/card" + std::to_string (card) + "/uevent");

    // Four channels at 48 kHz, as the card plays them, until it is stopped.
    const SoundDeviceNews news;
    ASSERT_TRUE (news.listening()) << readFile ("/tmp/udev-sound.log");
    const BackgroundStream player ("aplay -q -D hw:" + std::to_string (card) + " -f S16_LE -c 4 -r 48000 /dev/zero", "/tmp/aplay.log");
    const auto pid = player.pid;
    ASSERT_GT (pid, 0) << player.started.text;
    ASSERT_TRUE (waitUntil ([&]
                            { return readFile ("/proc/asound/card" + std::to_string (card) + "/pcm0p/sub0/status").find ("RUNNING") != std::string::npos; }))
        << readFile ("/tmp/aplay.log");

    // The driver's put fails unless the device took all three requests, so
    // a write that succeeds was on the wire (the order and the bytes are the
    // test above's: usbmon's text buffer loses events beside a stream's).
    struct Change
    {
        const char* routing;
        const char* item;
    };

    for (const auto& change : { Change { "'Playback 3-4'", "1" }, Change { "'Playback 1-2'", "0" }, Change { "'Playback 3-4'", "1" }, Change { "'Playback 1-2'", "0" } })
    {
        const auto out = amixer (card, "cset " + control + " " + change.routing);
        EXPECT_EQ (out.status, 0) << out.text;
        EXPECT_EQ (item (card), change.item);
    }

    // Still playing, without a word from aplay (an xrun or an error would
    // be one), on the same card, which udev never heard leave.
    EXPECT_EQ (::kill (pid, 0), 0);
    EXPECT_NE (readFile ("/proc/asound/card" + std::to_string (card) + "/pcm0p/sub0/status").find ("RUNNING"), std::string::npos);
    EXPECT_EQ (readFile ("/tmp/aplay.log"), "");
    EXPECT_EQ (interfaceCard(), card);
    EXPECT_FALSE (news.removal()) << readFile ("/tmp/udev-sound.log");
    EXPECT_EQ (readFile ("/sys/class/sound/card" + std::to_string (card) + "/uevent"), cardDevice);
}

TEST (PatchedDriverTest, AfterAReplugAlsactlRestoreFromUdevGivesTheDeviceTheStoredRouting)
{
    auto card = interfaceCard();
    ASSERT_GE (card, 0);

    // Stored as a desktop stores it at shutdown: the routing that matches
    // what a new card shows, so only the first-write rule sends it.
    auto out = amixer (card, "cset " + control + " 'Playback 1-2'");
    ASSERT_EQ (out.status, 0) << out.text;
    out = run ("mkdir -p /var/lib/alsa /var/lock && alsactl store");
    ASSERT_EQ (out.status, 0) << out.text;

    UsbMonitor monitor (interfaceBus());
    ASSERT_TRUE (monitor.isOpen());
    ASSERT_TRUE (unplug());
    ASSERT_TRUE (plugIn());

    const auto sent = accepted ("03");
    ASSERT_TRUE (saw (monitor, sent.size()));
    EXPECT_EQ (monitor.loopbackRequests(), sent);
    card = interfaceCard();
    EXPECT_EQ (item (card), "0");
}

TEST (PatchedDriverTest, AfterTheDeviceSuspendsAndResumesTheRoutingIsSentAgain)
{
    const auto card = interfaceCard();
    ASSERT_GE (card, 0);
    auto out = amixer (card, "cset " + control + " 'Playback 3-4'");
    ASSERT_EQ (out.status, 0) << out.text;

    // Suspended as soon as nothing uses it, then woken.
    out = run ("echo 0 > " + device + "/power/autosuspend_delay_ms && echo auto > " + device + "/power/control");
    ASSERT_EQ (out.status, 0) << out.text;
    ASSERT_TRUE (waitUntil ([]
                            { return readFile (device + "/power/runtime_status") == "suspended\n"; }))
        << readFile (device + "/power/runtime_status");

    UsbMonitor monitor (interfaceBus());
    ASSERT_TRUE (monitor.isOpen());
    out = run ("echo on > " + device + "/power/control");
    ASSERT_EQ (out.status, 0) << out.text;

    const auto sent = accepted ("02");
    ASSERT_TRUE (saw (monitor, sent.size()));
    EXPECT_EQ (monitor.loopbackRequests(), sent);
    EXPECT_EQ (item (card), "1");
    EXPECT_EQ (interfaceCard(), card);
}

TEST (PatchedDriverTest, ThePanelsDeviceLayerWritesTheControlAndFollowsAChangeMadeWithAmixer)
{
    // The Linux backend and the device layer as the panel starts them; only
    // here, as the backend keeps the card's control device open.
    setenv ("VTR4_HARDWARE", "linux", 1);
    juce::String error;
    ASSERT_TRUE (vtr4::startPlatformFromEnvironment (error)) << error;
    registerOwner();

    struct Stop
    {
        ~Stop()
        {
            CloseUSBControlChannel();
            UnregisterDeviceOwner();
            vtr4::stopPlatform();
        }
    } stop;

    // The gadget plays no capture side now: the device layer finds the
    // output alone.
    ASSERT_TRUE (pumpUntil ([]
                            { return gOutAudioObjectID != 0; }));
    const AudioObjectID object = gOutAudioObjectID;
    const auto card = interfaceCard();
    const AudioObjectPropertyAddress routing { kAudioDevicePropertyLoopbackRouting, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain };
    const auto readRouting = [&]
    {
        UInt32 mode = 99;
        UInt32 size = sizeof (mode);
        return AudioObjectGetPropertyData (object, &routing, 0, nullptr, &size, &mode) == 0 ? mode : 99u;
    };

    // The routing the last test left, "Playback 3-4": the panel's mode 0.
    EXPECT_EQ (readRouting(), 0u);

    // The panel's send goes to the control: the three requests, the card
    // stays and interface 0 stays with its driver.
    UsbMonitor monitor (interfaceBus());
    ASSERT_TRUE (monitor.isOpen());
    EXPECT_EQ (ubs_hw_toggleLoopbackMode (1), kIOReturnSuccess);
    const auto sent = accepted ("03");
    ASSERT_TRUE (saw (monitor, sent.size()));
    EXPECT_EQ (monitor.loopbackRequests(), sent);
    EXPECT_EQ (item (card), "0");
    EXPECT_EQ (readRouting(), 1u);
    EXPECT_EQ (interfaceZeroDriver(), "snd-usb-audio");
    EXPECT_EQ (interfaceCard(), card);

    // A change made with amixer reaches a listener of the routing, and the
    // routing reads as amixer set it.
    vtr4::test::Heard heard;
    ASSERT_EQ (AudioObjectAddPropertyListener (object, &routing, vtr4::test::Heard::listener, &heard), 0);
    const auto out = amixer (card, "cset " + control + " 'Playback 3-4'");
    EXPECT_EQ (out.status, 0) << out.text;
    EXPECT_TRUE (pumpUntil ([&]
                            { return ! heard.elements (object, kAudioDevicePropertyLoopbackRouting, kAudioObjectPropertyScopeGlobal).empty(); }))
        << heard.describe();
    EXPECT_EQ (readRouting(), 0u);
    AudioObjectRemovePropertyListener (object, &routing, vtr4::test::Heard::listener, &heard);
}

TEST (PatchedDriverTest, ARecordingStreamStaysStartedThroughRoutingChanges)
{
    // The last test: the gadget as one that records only, whose entity 3 is
    // then the capture side's feature unit, which takes the requests too.
    // usbip-vudc carries no isochronous transfers, so no samples arrive in
    // this guest: arecord waits without blocking (-N) and the stream is
    // proven to stay started and connected, not its samples.
    ASSERT_TRUE (unplug());
    auto out = reshapeGadget ("0", "0xf");
    ASSERT_EQ (out.status, 0) << out.text;
    ASSERT_TRUE (plugIn());
    const auto card = interfaceCard();
    const auto status = "/proc/asound/card" + std::to_string (card) + "/pcm0c/sub0/status";

    const SoundDeviceNews news;
    ASSERT_TRUE (news.listening()) << readFile ("/tmp/udev-sound.log");
    const BackgroundStream recorder ("arecord -N -q -D hw:" + std::to_string (card) + " -f S16_LE -c 4 -r 48000 /dev/null", "/tmp/arecord.log");
    const auto pid = recorder.pid;
    ASSERT_GT (pid, 0) << recorder.started.text;
    ASSERT_TRUE (waitUntil ([&]
                            { return readFile (status).find ("RUNNING") != std::string::npos; }))
        << readFile ("/tmp/arecord.log");

    for (const auto* routing : { "'Playback 3-4'", "'Playback 1-2'", "'Playback 3-4'", "'Playback 1-2'" })
    {
        out = amixer (card, "cset " + control + " " + routing);
        EXPECT_EQ (out.status, 0) << out.text;
    }

    EXPECT_EQ (item (card), "0");
    EXPECT_EQ (::kill (pid, 0), 0);
    EXPECT_NE (readFile (status).find ("RUNNING"), std::string::npos) << readFile (status);
    EXPECT_EQ (readFile ("/tmp/arecord.log"), "");
    EXPECT_EQ (interfaceCard(), card);
    EXPECT_FALSE (news.removal()) << readFile ("/tmp/udev-sound.log");
}

//==============================================================================
int main (int argc, char** argv)
{
    // The serial console is no terminal.
    ::testing::GTEST_FLAG (color) = "no";
    ::testing::InitGoogleTest (&argc, argv);

    // For the last test, which starts the platform.
    const juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
