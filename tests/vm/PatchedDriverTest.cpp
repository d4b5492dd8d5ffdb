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

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
    struct Output
    {
        int status = -1;
        std::string text;
    };

    /** A shell command's status and what it wrote (both streams). */
    Output run (const std::string& command)
    {
        Output result;
        auto* pipe = popen ((command + " 2>&1").c_str(), "r");

        if (pipe == nullptr)
            return result;

        char buffer[512];

        while (fgets (buffer, sizeof (buffer), pipe) != nullptr)
            result.text += buffer;

        const auto status = pclose (pipe);
        result.status = WIFEXITED (status) ? WEXITSTATUS (status) : -1;
        return result;
    }

    std::string readFile (const std::string& path)
    {
        std::ifstream file (path);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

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

    /** The card whose ALSA id, or USB id, is this; -1 when none is. */
    int cardWith (const std::string& file, const std::string& content)
    {
        for (int n = 0; n < 32; ++n)
            if (readFile ("/proc/asound/card" + std::to_string (n) + "/" + file).rfind (content, 0) == 0)
                return n;

        return -1;
    }

    int interfaceCard() { return cardWith ("usbid", "17c8:700f"); }
    int gadgetCard() { return cardWith ("id", "UAC2Gadget"); }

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

    /** The class requests to selector 0x20 of entity 3 on interface 0 that
    the kernel's USB monitor saw on a bus from its opening on, each with its
    data byte ("5a") and how it ended ("-> 0", "-> -32"). */
    class UsbMonitor
    {
    public:
        explicit UsbMonitor (int bus)
        {
            fd = ::open (("/sys/kernel/debug/usb/usbmon/" + std::to_string (bus) + "u").c_str(), O_RDONLY | O_NONBLOCK);

            if (fd >= 0)
                reader = std::thread ([this]
                                      { read(); });
        }

        ~UsbMonitor()
        {
            stopping = true;

            if (reader.joinable())
                reader.join();

            if (fd >= 0)
                ::close (fd);
        }

        bool isOpen() const { return fd >= 0; }

        std::vector<std::string> loopbackRequests()
        {
            const std::lock_guard<std::mutex> guard (lock);
            std::vector<std::string> found;
            std::istringstream lines (seen);
            std::string line, pendingTag;

            while (std::getline (lines, line))
            {
                std::istringstream words (line);
                std::string tag, time, kind, address, status;
                words >> tag >> time >> kind >> address >> status;

                if (address.rfind ("Co:", 0) != 0)
                    continue;

                if (kind == "S" && status == "s")
                {
                    std::string type, request, value, index, length, word;
                    words >> type >> request >> value >> index >> length;

                    if (type == "21" && request == "01" && value == "2000" && index == "0300" && length == "0001")
                    {
                        // The data stage's words follow an "=" (after its length).
                        while (words >> word && word != "=")
                            ;

                        words >> word;
                        found.push_back (word);
                        pendingTag = tag;
                    }
                }
                else if (kind == "C" && tag == pendingTag)
                {
                    found.push_back ("-> " + status);
                    pendingTag.clear();
                }
            }

            return found;
        }

        bool saw (size_t count)
        {
            return waitUntil ([this, count]
                              { return loopbackRequests().size() >= count; });
        }

    private:
        void read()
        {
            char buffer[4096];

            while (! stopping)
            {
                pollfd p { fd, POLLIN, 0 };

                if (poll (&p, 1, 50) <= 0)
                    continue;

                const auto n = ::read (fd, buffer, sizeof (buffer));

                if (n > 0)
                {
                    const std::lock_guard<std::mutex> guard (lock);
                    seen.append (buffer, (size_t) n);
                }
            }
        }

        int fd = -1;
        std::atomic<bool> stopping { false };
        std::thread reader;
        std::mutex lock;
        std::string seen;
    };

    int interfaceBus()
    {
        return std::atoi (readFile ("/sys/bus/usb/devices/1-1/busnum").c_str());
    }

    const std::string gadget = "/sys/kernel/config/usb_gadget/r4";
    const std::string device = "/sys/bus/usb/devices/1-1";

    /** Unplugs the interface: its USB/IP port is detached. */
    bool unplug()
    {
        const auto ports = run ("usbip port").text;
        const auto at = ports.find ("Port ");

        if (at == std::string::npos)
            return false;

        return run ("usbip detach -p " + std::to_string (std::atoi (ports.c_str() + at + 5))).status == 0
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

    /** The three requests of one routing, each taken. */
    std::vector<std::string> accepted (const char* commandByte)
    {
        return { "5a", "-> 0", "a5", "-> 0", commandByte, "-> 0" };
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

    const std::vector<std::string> sent { "5a", "-> -32" };
    ASSERT_TRUE (monitor.saw (sent.size()));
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
    auto out = run ("echo '' > " + gadget + "/UDC && rm " + gadget + "/configs/c.1/uac2.r4 && echo 0 > " + gadget
                    + "/functions/uac2.r4/p_chmask && ln -s " + gadget + "/functions/uac2.r4 " + gadget + "/configs/c.1/ && echo usbip-vudc.0 > "
                    + gadget + "/UDC");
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
    ASSERT_TRUE (monitor.saw (sent.size()));
    EXPECT_EQ (monitor.loopbackRequests(), sent);

    // Once the device has it, the same value again sends nothing: only the
    // next change's three requests follow.
    out = amixer (card, "cset " + control + " 'Playback 1-2'");
    EXPECT_EQ (out.status, 0) << out.text;
    out = amixer (card, "cset " + control + " 'Playback 3-4'");
    EXPECT_EQ (out.status, 0) << out.text;
    for (const auto& request : accepted ("02"))
        sent.push_back (request);
    ASSERT_TRUE (monitor.saw (sent.size()));
    EXPECT_EQ (monitor.loopbackRequests(), sent);
    EXPECT_EQ (item (card), "1");

    out = amixer (card, "cset " + control + " 'Playback 1-2'");
    EXPECT_EQ (out.status, 0) << out.text;
    for (const auto& request : accepted ("03"))
        sent.push_back (request);
    ASSERT_TRUE (monitor.saw (sent.size()));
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
    const auto started = run ("aplay -q -D hw:" + std::to_string (card) + " -f S16_LE -c 4 -r 48000 /dev/zero > /tmp/aplay.log 2>&1 & echo $!");
    const auto pid = std::atoi (started.text.c_str());
    ASSERT_GT (pid, 0) << started.text;

    // Stopped when the test ends, however it ends, so that the device can
    // suspend later.
    struct Stop
    {
        int pid;
        ~Stop() { ::kill (pid, SIGTERM); }
    } stop { pid };
    ASSERT_TRUE (waitUntil ([&]
                            { return readFile ("/proc/asound/card" + std::to_string (card) + "/pcm0p/sub0/status").find ("RUNNING") != std::string::npos; }))
        << readFile ("/tmp/aplay.log");

    UsbMonitor monitor (interfaceBus());
    ASSERT_TRUE (monitor.isOpen());
    std::vector<std::string> sent;

    struct Change
    {
        const char* routing;
        const char* commandByte;
    };

    for (const auto& change : { Change { "'Playback 3-4'", "02" }, Change { "'Playback 1-2'", "03" },
                                Change { "'Playback 3-4'", "02" }, Change { "'Playback 1-2'", "03" } })
    {
        const auto out = amixer (card, "cset " + control + " " + change.routing);
        EXPECT_EQ (out.status, 0) << out.text;

        for (const auto& request : accepted (change.commandByte))
            sent.push_back (request);

        ASSERT_TRUE (monitor.saw (sent.size()));
    }

    EXPECT_EQ (monitor.loopbackRequests(), sent);

    // Still playing, without a word from aplay (an xrun or an error would
    // be one), on the same card.
    EXPECT_EQ (::kill (pid, 0), 0);
    EXPECT_NE (readFile ("/proc/asound/card" + std::to_string (card) + "/pcm0p/sub0/status").find ("RUNNING"), std::string::npos);
    EXPECT_EQ (readFile ("/tmp/aplay.log"), "");
    EXPECT_EQ (interfaceCard(), card);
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
    ASSERT_TRUE (monitor.saw (sent.size()));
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
    ASSERT_TRUE (monitor.saw (sent.size()));
    EXPECT_EQ (monitor.loopbackRequests(), sent);
    EXPECT_EQ (item (card), "1");
    EXPECT_EQ (interfaceCard(), card);
}

//==============================================================================
int main (int argc, char** argv)
{
    // The serial console is no terminal.
    ::testing::GTEST_FLAG (color) = "no";
    ::testing::InitGoogleTest (&argc, argv);
    return RUN_ALL_TESTS();
}
