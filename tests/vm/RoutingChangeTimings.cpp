// How long a loopback routing change takes, and how long it interrupts a
// stream playing to the card, on the patched driver's control and on the
// detach path of the kernel's own driver, side by side in one guest
// (bench/measure-routing.sh runs it under tests/vm/run-in-vm.sh
// --patched-driver). A measurement, not a test: it prints a table.
//
// Each change is the panel's call into the device layer. "Call" is that
// call's time: it returns once the device took all three requests, its new
// state. "Card back" is until the device layer has the interface again with
// its control channel (the detach path takes the card away). "Stream
// interrupted" is from the moment the playing stream stopped running until a
// new one, started as an audio server would start it again, runs.

#include "GuestPlatform.h"
#include "GuestSystem.h"
#include "MessagePump.h"
#include "PlatformQueries.h"
#include "backends/Backends.h"
#include "device/DeviceCallbacks.h"
#include "device/DeviceLayer.h"

#include <juce_events/juce_events.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace vtr4::vmtest;
using Clock = std::chrono::steady_clock;

namespace
{
    double msSince (Clock::time_point start, Clock::time_point end)
    {
        return std::chrono::duration<double, std::milli> (end - start).count();
    }

    bool waitUntil (const std::function<bool()>& done) { return pumpUntil (done); }

    std::string streamStatus (int card)
    {
        return readFile ("/proc/asound/card" + std::to_string (card) + "/pcm0p/sub0/status");
    }

    /** aplay playing silence to the interface's card, as an audio server keeps
    a sink open. */
    struct Player
    {
        int pid = 0;

        bool start()
        {
            const auto card = interfaceCard();
            const auto node = "/dev/snd/pcmC" + std::to_string (card) + "D0p";

            if (card < 0 || ! waitUntil ([&node]
                                         { return ::access (node.c_str(), W_OK) == 0; }))
                return false;

            const auto out = run ("aplay -q -D hw:" + std::to_string (card)
                                  + " -f S16_LE -c 4 -r 48000 /dev/zero > /tmp/aplay.log 2>&1 & echo $!");
            pid = std::atoi (out.text.c_str());
            return pid > 0 && waitUntil ([card]
                                         { return streamStatus (card).find ("RUNNING") != std::string::npos; });
        }

        bool alive() const { return pid > 0 && ::kill (pid, 0) == 0; }

        void stop()
        {
            if (pid > 0)
            {
                ::kill (pid, SIGTERM);
                run ("while kill -0 " + std::to_string (pid) + " 2> /dev/null; do sleep 0.05; done");
            }

            pid = 0;
        }

        ~Player() { stop(); }
    };

    /** Watches the stream's status every millisecond, from another thread,
    and keeps when it was first seen not running. */
    class StreamWatch
    {
    public:
        explicit StreamWatch (int card)
            : watcher ([this, card]
                       {
                           while (! stopping)
                           {
                               if (streamStatus (card).find ("RUNNING") == std::string::npos)
                               {
                                   lostAt = Clock::now();
                                   lost = true;
                                   return;
                               }

                               std::this_thread::sleep_for (std::chrono::milliseconds (1));
                           } })
        {
        }

        ~StreamWatch()
        {
            stopping = true;
            watcher.join();
        }

        std::atomic<bool> lost { false };
        Clock::time_point lostAt;

    private:
        std::atomic<bool> stopping { false };
        std::thread watcher;
    };

    struct Round
    {
        double callMs = 0, cardBackMs = 0;
        // With a stream playing: whether it ran on, else how long until a
        // new one ran (negative: none could, the card has no playback device).
        bool streamKept = true;
        double interruptedMs = 0;
    };

    bool startPanelSide()
    {
        gInAudioObjectID = 0;
        gOutAudioObjectID = 0;
        setenv ("VTR4_HARDWARE", "linux", 1);
        juce::String error;

        if (! vtr4::startPlatformFromEnvironment (error))
        {
            std::fprintf (stderr, "cannot start the Linux backend: %s\n", error.toRawUTF8());
            return false;
        }

        registerOwner();
        return waitUntil ([]
                          { return gOutAudioObjectID != 0 && gUSBdevice != nullptr; });
    }

    void stopPanelSide()
    {
        CloseUSBControlChannel();
        UnregisterDeviceOwner();
        vtr4::stopPlatform();
    }

    /** Changes the routing `rounds` times through the device layer, with a
    stream playing or not; stops early once a stream cannot run again. On
    the detach path the USB device leaves the platform with its card and
    arrives again with it. */
    std::vector<Round> measure (int rounds, bool playing, bool detaches)
    {
        std::vector<Round> found;
        Player player;

        if (playing && ! player.start())
        {
            std::fprintf (stderr, "the stream did not start: %s\n%s\n", readFile ("/tmp/aplay.log").c_str(), run ("cat /proc/asound/cards; ls /dev/snd; ls -l /sys/bus/usb/devices/1-1:1.*/driver").text.c_str());
            return found;
        }

        for (int i = 0; i < rounds; ++i)
        {
            const auto mode = (UInt32) (i % 2);
            Round round;
            std::unique_ptr<StreamWatch> watch;

            if (playing)
                watch = std::make_unique<StreamWatch> (interfaceCard());

            const auto entry = vtr4::test::publishedInterface();
            const auto start = Clock::now();
            const auto status = ubs_hw_toggleLoopbackMode (mode);
            const auto returned = Clock::now();
            round.callMs = msSince (start, returned);

            // Success means the device took all three requests, on either
            // path (usbmon loses events beside a playing stream).
            if (status != kIOReturnSuccess)
            {
                std::fprintf (stderr, "round %d: the send failed (%d)\n", i, (int) status);
                return {};
            }

            // The detach path gives interface 0 back to its driver once the
            // send's burst of requests has ended; the card then comes again,
            // and the device layer has it with its control channel.
            waitUntil ([&entry, detaches]
                       {
                           const auto now = vtr4::test::publishedInterface();
                           return ! juce::File ("/run/user/0/vtr4-panel.detached.1-1").exists() && interfaceZeroDriver() == "snd-usb-audio"
                                  && interfaceCard() >= 0 && gOutAudioObjectID != 0 && gUSBdevice != nullptr
                                  && (! detaches || (vtr4::test::isTerminated (entry) && now != nullptr && now != entry)); });
            vtr4::test::deliverPosted (guestPatienceMs);
            round.cardBackMs = msSince (start, Clock::now());

            if (playing && (watch->lost || ! player.alive()))
            {
                round.streamKept = false;
                const auto lostAt = watch->lost ? watch->lostAt : returned;
                player.stop();
                round.interruptedMs = player.start() ? msSince (lostAt, Clock::now()) : -1.0;
            }

            found.push_back (round);

            if (round.interruptedMs < 0)
                break;
        }

        return found;
    }

    double median (std::vector<double> values)
    {
        std::sort (values.begin(), values.end());
        const auto n = values.size();
        return n == 0 ? 0.0 : (n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0);
    }

    double maximum (const std::vector<double>& values)
    {
        return values.empty() ? 0.0 : *std::max_element (values.begin(), values.end());
    }

    void report (const char* path, const std::vector<Round>& rounds, bool playing)
    {
        std::vector<double> call, back, interrupted;
        int kept = 0;
        bool noPlayback = false;

        for (const auto& r : rounds)
        {
            call.push_back (r.callMs);
            back.push_back (r.cardBackMs);
            kept += r.streamKept ? 1 : 0;

            if (r.interruptedMs < 0)
                noPlayback = true;
            else if (! r.streamKept)
                interrupted.push_back (r.interruptedMs);
        }

        char stream[160] = "none playing";

        if (playing && noPlayback)
            std::snprintf (stream, sizeof (stream), "ended with an error; the card came back without its playback device");
        else if (playing && kept == (int) rounds.size())
            std::snprintf (stream, sizeof (stream), "ran on through all (0 ms)");
        else if (playing)
            std::snprintf (stream, sizeof (stream), "broken %zu times, running again after %.1f (%.1f)", interrupted.size(), median (interrupted), maximum (interrupted));

        std::printf ("| %s | %zu | %.1f (%.1f) | %.1f (%.1f) | %s |\n", path, rounds.size(), median (call), maximum (call), median (back), maximum (back), stream);
    }

    /** The gadget as one that takes the loopback requests: playback only, so
    entity 3 is a feature unit (see PatchedDriverTest.cpp). */
    bool makeGadgetTakeTheRequests()
    {
        const std::string gadget = "/sys/kernel/config/usb_gadget/r4";
        const auto port = usbipPort();

        return ! port.empty() && run ("usbip detach -p " + port).status == 0
               && waitUntil ([]
                             { return interfaceCard() < 0; })
               && run ("echo '' > " + gadget + "/UDC && rm " + gadget + "/configs/c.1/uac2.r4 && echo 0 > " + gadget
                       + "/functions/uac2.r4/p_chmask && ln -s " + gadget + "/functions/uac2.r4 " + gadget
                       + "/configs/c.1/ && echo usbip-vudc.0 > " + gadget + "/UDC")
                          .status
                      == 0
               && run ("usbip attach -r 127.0.0.1 -d usbip-vudc.0").status == 0
               && waitUntil ([]
                             { return interfaceCard() >= 0; })
               && run ("udevadm settle --timeout=30").status == 0;
    }
} // namespace

int main (int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max (1, std::atoi (argv[1])) : 10;
    const juce::ScopedJuceInitialiser_GUI juce;

    if (! makeGadgetTakeTheRequests())
    {
        std::fprintf (stderr, "the gadget could not be made to take the requests\n");
        return 1;
    }

    if (! startPanelSide())
        return 1;

    const auto patched = measure (rounds, true, false);
    stopPanelSide();

    // The kernel's own driver in its place, for the detach path.
    const auto swapped = run ("rmmod snd_usb_audio && insmod /guest/stock/snd-usb-audio.ko");

    if (swapped.status != 0 || ! waitUntil ([]
                                            { return interfaceCard() >= 0; }))
    {
        std::fprintf (stderr, "the kernel's own driver did not take the card: %s\n", swapped.text.c_str());
        return 1;
    }

    run ("udevadm settle --timeout=30");

    if (! startPanelSide())
        return 1;

    const auto detach = measure (rounds, false, true);
    const auto detachPlaying = measure (1, true, true);
    stopPanelSide();

    std::printf ("\nRouting changes in the guest, median (maximum) in ms:\n\n");
    std::printf ("| Path | Changes | Call (the device has the routing) | Card back | Stream playing to the card |\n");
    std::printf ("|---|---|---|---|---|\n");
    report ("Patched driver's control", patched, true);
    report ("Kernel's own driver, detach path", detach, false);
    report ("Kernel's own driver, detach path", detachPlaying, true);
    return patched.size() == (size_t) rounds && detach.size() == (size_t) rounds && detachPlaying.size() == 1 ? 0 : 1;
}
