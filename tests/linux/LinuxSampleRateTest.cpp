// The Linux backend's sample rate through the platform calls and the device
// layer's rate functions. The kernel's side is /proc/asound as the kernel
// writes it, served from a umockdev testbed (this executable runs under its
// preload library); the audio server is a real headless PipeWire daemon in a
// runtime folder of the test's own, and pw-metadata the other program that
// reads and changes its settings.

#include "FakeAlsaCards.h"
#include "HeadlessPipeWire.h"
#include "backends/linux/LinuxBackend.h"
#include "device/DeviceLayer.h"
#include "platform/AudioHardware.h"
#include "platform/CFInternals.h"
#include "platform/PlatformState.h"

#include <gtest/gtest.h>
#include <umockdev.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

using vtr4::LinuxBackend;
using vtr4::test::FakeAlsaCard;
using vtr4::test::FakeAlsaCards;
using vtr4::test::HeadlessPipeWire;

// Found by argument-dependent lookup, so in the format's own (global) namespace.
static bool operator== (const AudioStreamBasicDescription& a, const AudioStreamBasicDescription& b)
{
    // A byte comparison works because the struct has no padding: one 8-byte rate and eight 4-byte
    // fields make 40 bytes. It also covers the reserved field, so that has to be zero on both
    // sides, as lpcm() makes it.
    return std::memcmp (&a, &b, sizeof (a)) == 0;
}

// Lets gtest print a format in readable form when a comparison fails.
static std::ostream& operator<< (std::ostream& out, const AudioStreamBasicDescription& f)
{
    return out << f.mSampleRate << " Hz, " << f.mChannelsPerFrame << " x " << f.mBitsPerChannel << " bits in "
               << f.mBytesPerFrame << " bytes, flags " << f.mFormatFlags;
}

namespace
{
    // plugInterface() and writeProc() spell the same number out as "card21" and "21", so a change
    // here has to be made there too.
    constexpr int interfaceCard = 21;

    //==============================================================================
    // The interface's files as the kernel's USB audio driver writes them: four
    // 24-bit channels each way at six rates, and playback also as two 16-bit
    // channels at 32 kHz.
    constexpr const char* streamFormats = "  Interface 1\n"
                                          "    Altset 1\n"
                                          "    Format: S24_3LE\n"
                                          "    Channels: 4\n"
                                          "    Endpoint: 0x01 (1 OUT) (ASYNC)\n"
                                          "    Rates: 44100, 48000, 88200, 96000, 176400, 192000\n"
                                          "    Data packet interval: 125 us\n"
                                          "    Bits: 24\n"
                                          "    Channel map: FL FR RL RR\n"
                                          "    Sync Endpoint: 0x81 (1 IN)\n"
                                          "    Sync EP Interface: 2\n"
                                          "    Sync EP Altset: 1\n"
                                          "    Implicit Feedback Mode: Yes\n"
                                          "  Interface 1\n"
                                          "    Altset 2\n"
                                          "    Format: S16_LE\n"
                                          "    Channels: 2\n"
                                          "    Endpoint: 0x01 (1 OUT) (ASYNC)\n"
                                          "    Rates: 32000\n"
                                          "    Data packet interval: 125 us\n"
                                          "    Bits: 16\n"
                                          "    Channel map: FL FR\n";

    // Capture has no entry for 32 kHz. The tests rely on this difference from playback, both when
    // a format is read at that rate and when one is refused.
    constexpr const char* captureFormats = "  Interface 2\n"
                                           "    Altset 1\n"
                                           "    Format: S24_3LE\n"
                                           "    Channels: 4\n"
                                           "    Endpoint: 0x82 (2 IN) (ASYNC)\n"
                                           "    Rates: 44100, 48000, 88200, 96000, 176400, 192000\n"
                                           "    Data packet interval: 125 us\n"
                                           "    Bits: 24\n"
                                           "    Channel map: FL FR RL RR\n";

    // Only the playback status varies; capture reads "Stop" even in cases where capture runs. In
    // those cases the rate can come only from the hw_params text.
    std::string stream0 (const std::string& playbackStatus)
    {
        return "Vantrel Vantrel R4 at usb-0000:00:14.0-2, high speed : USB Audio\n"
               "\nPlayback:\n"
               + playbackStatus + streamFormats + "\nCapture:\n  Status: Stop\n" + captureFormats;
    }

    const std::string stopped = "  Status: Stop\n";
    // The two notations of the frequency agree: with 8000 packet intervals of 125 us in a second,
    // 96000 Hz is 12 frames per interval, which is 0xc.
    const std::string running96k = "  Status: Running\n"
                                   "    Interface = 1\n"
                                   "    Altset = 1\n"
                                   "    Packet Size = 108\n"
                                   "    Momentary freq = 96000 Hz (0xc.0000)\n"
                                   "    Feedback Format = 16.16\n";

    // The hw_params text of a substream that has been set up. The rate appears as a number and as
    // a fraction, for example "rate: 96000 (96000/1)".
    std::string hwParams (const char* format, int channels, int rate)
    {
        return "access: MMAP_INTERLEAVED\nformat: " + std::string (format) + "\nsubformat: STD\nchannels: "
               + std::to_string (channels) + "\nrate: " + std::to_string (rate) + " (" + std::to_string (rate)
               + "/1)\nperiod_size: 1024\nbuffer_size: 4096\n";
    }

    // What hw_params holds while no program has the substream open. "no setup" is the state
    // between opening it and choosing its parameters; neither text carries a rate.
    const std::string closed = "closed\n";
    const std::string noSetup = "no setup\n";

    //==============================================================================
    /** Every change a listener heard, for a test to wait on. */
    struct Heard
    {
        // Guards addresses, which the listener fills while the test's thread waits on it.
        std::mutex lock;
        std::condition_variable changed;
        std::vector<AudioObjectPropertyAddress> addresses;

        // Static because the platform calls take a plain function pointer; data brings back the
        // Heard object given at registration. One call can carry several changes, and count says
        // how many to append.
        static OSStatus listener (AudioObjectID, UInt32 count, const AudioObjectPropertyAddress* changes, void* data)
        {
            auto* heard = static_cast<Heard*> (data);
            const std::lock_guard<std::mutex> guard (heard->lock);
            heard->addresses.insert (heard->addresses.end(), changes, changes + count);
            heard->changed.notify_all();
            return 0;
        }

        // Also returns true for a change that arrived before the call, and leaves it in the list.
        // A test that expects a new change therefore calls clear() before the action that causes
        // it. A timeout of zero checks what has been heard so far without waiting.
        bool waitFor (AudioObjectPropertySelector selector, std::chrono::milliseconds timeout = std::chrono::seconds (10))
        {
            std::unique_lock<std::mutex> guard (lock);
            return changed.wait_for (guard, timeout, [&]
                                     { return std::any_of (addresses.begin(), addresses.end(), [&] (auto& a)
                                                           { return a.mSelector == selector; }); });
        }

        void clear()
        {
            // Clearing after the action instead of before it could throw away the very change the
            // test is about to wait for.
            const std::lock_guard<std::mutex> guard (lock);
            addresses.clear();
        }
    };

    // Polls every 5 ms for up to 10 seconds. The condition is tried before the deadline is looked
    // at, so it runs at least once.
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

    const AudioObjectPropertyAddress deviceList { kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain };
    const AudioObjectPropertyAddress nominalRate { kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain };

    AudioObjectPropertyAddress physicalFormat (AudioObjectPropertyScope scope)
    {
        return { kAudioStreamPropertyPhysicalFormat, scope, kAudioObjectPropertyElementMain };
    }

    // Packed PCM with one frame to a packet, so bytes per packet and per frame are equal: 4
    // channels of 24 bits give 4 * 24 / 8 = 12 bytes, 2 channels of 16 bits give 4. The last field
    // is the reserved one, zero for the byte comparison above.
    AudioStreamBasicDescription lpcm (Float64 rate, UInt32 channels, UInt32 bits)
    {
        return { rate, kAudioFormatLinearPCM, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked, channels * bits / 8, 1, channels * bits / 8, channels, bits, 0 };
    }

    // The whole line with its prefix and newline, so a change to the wording in the backend has to
    // be made here as well.
    const std::string noticeLine = "vtr4-panel: The sample rate cannot be set: no PipeWire audio server is running, so the rate is "
                                   "chosen by the program that plays. Start PipeWire to choose the rate here.\n";

    // Counts occurrences that do not overlap. The search goes on part.size() characters further,
    // so part must not be empty or it would not move forward.
    int occurrences (const std::string& text, const std::string& part)
    {
        int count = 0;

        for (auto at = text.find (part); at != std::string::npos; at = text.find (part, at + part.size()))
            ++count;

        return count;
    }

    //==============================================================================
    class LinuxSampleRateTest : public ::testing::Test
    {
    protected:
        // Prepares the testbed and the environment only. The tests plug the card, start the daemon
        // if they want one, and start the backend themselves, because that order is part of what
        // they check.
        void SetUp() override
        {
            ASSERT_NE (std::getenv ("LD_PRELOAD"), nullptr) << "run this with umockdev's preload library";
            testbed = umockdev_testbed_new();

            // The backend's client looks for the daemon in the runtime folder only.
            for (auto* variable : { "XDG_RUNTIME_DIR", "PIPEWIRE_RUNTIME_DIR", "PIPEWIRE_REMOTE" })
            {
                // Keeps a copy of the value, since the pointer from getenv is not to be relied on
                // after unsetenv. A variable that was not set is not recorded and so stays unset
                // after the test.
                if (const auto* value = std::getenv (variable))
                    savedEnvironment.push_back ({ variable, value });

                ::unsetenv (variable);
            }

            ::setenv ("XDG_RUNTIME_DIR", server.getRuntimeFolder().c_str(), 1);
        }

        void TearDown() override
        {
            // Removal needs the same object, address, function and data as the registration. It
            // comes first because heard is a member of this fixture and must not be called once
            // the test is gone.
            for (auto& [object, address] : listened)
                AudioObjectRemovePropertyListener (object, &address, Heard::listener, &heard);

            listened.clear();
            // The backend is detached and stopped before the testbed it watches is released.
            vtr4::setHardwareBackend (nullptr);
            LinuxBackend::get().stop();
            g_object_unref (testbed);

            ::unsetenv ("XDG_RUNTIME_DIR");

            // The test's own XDG_RUNTIME_DIR has just been removed, so it comes back only if the
            // process had one before.
            for (auto& [variable, value] : savedEnvironment)
                ::setenv (variable.c_str(), value.c_str(), 1);
        }

        /** The interface on the USB bus with its card, ready, and the card's
        files in /proc. */
        void plugInterface (const std::string& stream, const std::string& playback, const std::string& capture)
        {
            // The ALSA side, the udev side and the /proc files are laid out in one go. The tests
            // call this before start(), so the backend finds a complete card at its first look.
            cards.addCard (interfaceCard, FakeAlsaCard::interface());
            // As umockdev expects, the first inner nullptr ends the sysfs attributes and the last
            // one ends the udev properties. The path returned is the parent of the sound card in
            // the next call and is freed after that.
            auto* usb = umockdev_testbed_add_device (testbed, "usb", "1-2", nullptr, "idVendor", "17c8", "idProduct", "700f", "manufacturer", "Vantrel", "product", "Vantrel R4", nullptr, "DEVTYPE", "usb_device", nullptr);
            auto* card = umockdev_testbed_add_device (testbed, "sound", "card21", usb, "number", "21", "id", "R4", nullptr, "SOUND_INITIALIZED", "1", nullptr);
            g_free (usb);
            g_free (card);
            writeProc (stream, playback, capture);
        }

        /** Lays the card's folder in /proc out anew; an empty text leaves its file out. */
        void writeProc (const std::string& stream, const std::string& playback, const std::string& capture)
        {
            // The testbed returns an allocated string, which is copied into folder before it is
            // freed.
            auto* root = umockdev_testbed_get_root_dir (testbed);
            const std::filesystem::path folder = std::string (root) + "/proc/asound/card21";
            g_free (root);
            // Without this a file from the previous layout would survive when its new text is
            // empty, and the backend would still read the old rates.
            std::filesystem::remove_all (folder);
            std::filesystem::create_directories (folder / "pcm0p/sub0");
            std::filesystem::create_directories (folder / "pcm0c/sub0");

            // Only the first pair names its type, and the braces after it take the same one. The
            // substream folders exist even where the hw_params file is left out.
            for (const auto& [path, text] : { std::pair { "stream0", stream }, { "pcm0p/sub0/hw_params", playback }, { "pcm0c/sub0/hw_params", capture } })
                if (! text.empty())
                    std::ofstream (folder / path) << text;
        }

        // Starts the backend on whatever the testbed holds now and stores the interface's object
        // ID for the helpers below. It returns a value, so it uses EXPECT: gtest's ASSERT macros
        // work only in functions that return void.
        AudioObjectID start()
        {
            juce::String error;
            EXPECT_TRUE (LinuxBackend::get().start (error)) << error;
            vtr4::setHardwareBackend (&LinuxBackend::get());
            interface = findInterface();
            EXPECT_NE (interface, 0u);
            return interface;
        }

        /** The backend stopped and started again on the same testbed (a
        testbed made anew in one process races in umockdev's own thread). */
        AudioObjectID restart()
        {
            // The listeners belong to the run that is ending, so they are removed here and the
            // caller has to call listen() again. What was heard before is dropped too, so it
            // cannot satisfy a later wait.
            for (auto& [object, address] : listened)
                AudioObjectRemovePropertyListener (object, &address, Heard::listener, &heard);

            listened.clear();
            vtr4::setHardwareBackend (nullptr);
            LinuxBackend::get().stop();
            heard.clear();
            return start();
        }

        // Returns the first device in the list, which is enough with a single card plugged in, and
        // 0 when there is none.
        static AudioObjectID findInterface()
        {
            UInt32 size = 0;
            AudioObjectID ids[8] {};

            // Asks for the size first. A list of more than eight devices would not fit in ids and
            // is treated like a failed call.
            if (AudioObjectGetPropertyDataSize (kAudioObjectSystemObject, &deviceList, 0, nullptr, &size) != 0 || size > sizeof (ids))
                return 0;

            AudioObjectGetPropertyData (kAudioObjectSystemObject, &deviceList, 0, nullptr, &size, ids);
            // The call above sets size to the bytes it really wrote, so an empty list shows here
            // as a size too small for one ID.
            return size >= sizeof (AudioObjectID) ? ids[0] : 0;
        }

        void listen()
        {
            // The wildcards match any property, scope and element, so one registration hears rate
            // changes and everything else. It is made on the interface's object, hence only after
            // start().
            const AudioObjectPropertyAddress everything { kAudioObjectPropertySelectorWildcard, kAudioObjectPropertyScopeWildcard, kAudioObjectPropertyElementWildcard };
            ASSERT_EQ (AudioObjectAddPropertyListener (interface, &everything, Heard::listener, &heard), 0);
            listened.push_back ({ interface, everything });
        }

        // An empty result means that the call failed, which keeps "no rate" apart from a rate of
        // 0. An empty optional compares unequal to any number, so a failed read fails an EXPECT_EQ
        // with a rate.
        std::optional<Float64> readRate() const
        {
            Float64 rate = 0.0;
            UInt32 size = sizeof (rate);

            if (AudioObjectGetPropertyData (interface, &nominalRate, 0, nullptr, &size, &rate) != 0)
                return {};

            return rate;
        }

        // Reads the format of one side, or of the wildcard scope, and is empty when the interface
        // has none to give.
        std::optional<AudioStreamBasicDescription> readFormat (AudioObjectPropertyScope scope) const
        {
            AudioStreamBasicDescription format {};
            UInt32 size = sizeof (format);
            const auto address = physicalFormat (scope);

            if (AudioObjectGetPropertyData (interface, &address, 0, nullptr, &size, &format) != 0)
                return {};

            return format;
        }

        // Hands back the platform status unchanged, so tests can check which error a refused rate
        // gives.
        OSStatus writeRate (Float64 rate) const
        {
            return AudioObjectSetPropertyData (interface, &nominalRate, 0, nullptr, sizeof (rate), &rate);
        }

        OSStatus writeFormat (AudioObjectPropertyScope scope, const AudioStreamBasicDescription& format) const
        {
            const auto address = physicalFormat (scope);
            return AudioObjectSetPropertyData (interface, &address, 0, nullptr, sizeof (format), &format);
        }

        /** The client sends a set without waiting for the daemon, which
        has it a moment later. */
        bool waitForForcedRate (const std::string& value) const
        {
            // Keeps the last value read, so that the failure message can say where the setting
            // stayed.
            std::string last;
            const auto reached = waitUntil ([&]
                                            { return (last = server.readSetting ("clock.force-rate")) == value; });

            if (! reached)
                ADD_FAILURE() << "clock.force-rate stayed at " << last << ", not " << value;

            return reached;
        }

        /** Waits until the backend reads the rate, as after a change elsewhere. */
        bool waitForRate (Float64 rate) const
        {
            // A read that fails gives an empty optional, which does not equal the rate, so the
            // wait simply goes on.
            return waitUntil ([&]
                              { return readRate() == rate; });
        }

        // Constructed with the fixture but not running: a test that does not call server.start()
        // has a runtime folder without a daemon.
        HeadlessPipeWire server;
        FakeAlsaCards cards;
        UMockdevTestbed* testbed = nullptr;
        AudioObjectID interface = 0;
        Heard heard;
        // What listen() has registered, kept so that restart() and TearDown() can remove exactly
        // that.
        std::vector<std::pair<AudioObjectID, AudioObjectPropertyAddress>> listened;
        std::vector<std::pair<std::string, std::string>> savedEnvironment;
    };

    //==============================================================================
    TEST_F (LinuxSampleRateTest, TheRateOfARunningStreamComesFirst)
    {
        server.start();
        // 88200 differs from the running rates in the cases below and from the daemon's default of
        // 48000, so the number read shows where it came from.
        server.writeSetting ("clock.force-rate", "88200");
        plugInterface (stream0 (stopped), closed, closed);
        start();

        struct Case
        {
            const char* label;
            std::string stream, playback, capture;
            Float64 expected;
        };

        // In the capture case and the 32 kHz case stream0 says "Stop" for both sides, so hw_params
        // alone decides. The last two rows have no stream set up and fall back to the forced rate.
        const Case cases[] = {
            { "playback runs", stream0 (running96k), hwParams ("S24_3LE", 4, 96000), closed, 96000.0 },
            { "only capture runs", stream0 (stopped), closed, hwParams ("S24_3LE", 4, 44100), 44100.0 },
            { "playback at 32 kHz in two channels", stream0 (stopped), hwParams ("S16_LE", 2, 32000), closed, 32000.0 },
            { "nothing runs: the server's forced rate", stream0 (stopped), closed, closed, 88200.0 },
            { "opened but not set up", stream0 (stopped), noSetup, closed, 88200.0 },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.label);
            // The files change under a running backend without a restart or an event, so the next
            // read has to look at them afresh.
            writeProc (c.stream, c.playback, c.capture);
            EXPECT_EQ (readRate(), c.expected);
        }
    }

    TEST_F (LinuxSampleRateTest, WithNothingRunningTheServerSaysWhereElseTheInterfaceDoes)
    {
        struct Case
        {
            const char* label;
            // Whether a daemon runs in this case. A forced value needs one, as it is written into
            // the running daemon.
            bool server;
            const char* forced; // nullptr: left as the daemon starts
            // False leaves the stream0 file out, so the card offers no rates to fall back on.
            bool listed;
            std::optional<Float64> expected;
        };

        // The rows walk down the order of the sources: the server's forced rate, its default of
        // 48000, the first rate the card lists (44100), and at last no rate at all. A forced "0"
        // means that nothing is forced and gives the default again.
        const Case cases[] = {
            { "the server's forced rate", true, "176400", true, 176400.0 },
            { "none forced: the server's default", true, nullptr, true, 48000.0 },
            { "forcing released again", true, "0", true, 48000.0 },
            { "no server: the first listed rate", false, nullptr, true, 44100.0 },
            { "a card that lists nothing, with a server", true, nullptr, false, 48000.0 },
            { "a card that lists nothing, no server", false, nullptr, false, std::nullopt },
        };

        // Done once for the whole loop; the cases change only the daemon and the /proc files.
        plugInterface (stream0 (stopped), closed, closed);

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.label);

            if (c.server)
                server.start();

            if (c.forced != nullptr)
                server.writeSetting ("clock.force-rate", c.forced);

            writeProc (c.listed ? stream0 (stopped) : std::string(), closed, closed);
            // The daemon and the files are ready before the backend starts, so each case tests
            // what it finds on arrival and not how it follows a change.
            restart();
            EXPECT_EQ (readRate(), c.expected);
            // Stops the daemon so that the next case begins without it and without the rate forced
            // in this one.
            server.stop();
        }
    }

    // Runs without a daemon, so the rate comes from the card's files alone: 44100, the first one
    // listed, until a stream is set up.
    TEST_F (LinuxSampleRateTest, PhysicalFormatsAreWhatTheInterfaceListsAtTheRate)
    {
        plugInterface (stream0 (stopped), closed, closed);
        start();

        EXPECT_EQ (readFormat (kAudioObjectPropertyScopeOutput), lpcm (44100.0, 4, 24));
        EXPECT_EQ (readFormat (kAudioObjectPropertyScopeInput), lpcm (44100.0, 4, 24));
        EXPECT_EQ (readFormat (kAudioObjectPropertyScopeWildcard), lpcm (44100.0, 4, 24));

        // Playing at 32 kHz: playback in the two 16-bit channels that offer it;
        // capture lists no such format and shows its own at that rate.
        writeProc (stream0 (stopped), hwParams ("S16_LE", 2, 32000), closed);
        // 32 kHz is offered for playback only in the second altset, hence 2 channels of 16 bits.
        // The capture side reports the same rate, but in its usual 4 channels of 24 bits.
        EXPECT_EQ (readFormat (kAudioObjectPropertyScopeOutput), lpcm (32000.0, 2, 16));
        EXPECT_EQ (readFormat (kAudioObjectPropertyScopeInput), lpcm (32000.0, 4, 24));

        // Nothing listed, nothing to say.
        writeProc ({}, closed, closed);
        // Without stream0 the read has to fail instead of returning a format full of zeros.
        EXPECT_FALSE (readFormat (kAudioObjectPropertyScopeOutput).has_value());
    }

    // Makes three successful changes, through the device layer, the nominal rate and a physical
    // format, and then a row of refused ones that must leave the third in force.
    TEST_F (LinuxSampleRateTest, SettingTheRateForcesTheServersGraphRate)
    {
        server.start();
        plugInterface (stream0 (stopped), closed, closed);
        start();
        listen();

        // As the panel's rate menu does: the interface's format at the rate on both sides.
        gInAudioObjectID = interface;
        gOutAudioObjectID = interface;
        hw_setSampleRateEx (96000.0);
        // The set returns before the daemon has taken it, so the daemon's own setting is polled
        // here.
        EXPECT_TRUE (waitForForcedRate ("96000"));
        EXPECT_TRUE (heard.waitFor (kAudioDevicePropertyNominalSampleRate));
        EXPECT_EQ (hw_getSampleRate(), 96000.0);
        EXPECT_EQ (readFormat (kAudioObjectPropertyScopeOutput), lpcm (96000.0, 4, 24));

        // The nominal rate directly, and the 32 kHz format the interface offers.
        EXPECT_EQ (writeRate (88200.0), 0);
        EXPECT_TRUE (waitForForcedRate ("88200"));
        // Writing a format also sets its rate: this one is accepted for output because the second
        // playback altset offers exactly this shape at 32 kHz.
        EXPECT_EQ (writeFormat (kAudioObjectPropertyScopeOutput, lpcm (32000.0, 2, 16)), 0);
        EXPECT_TRUE (waitForForcedRate ("32000"));

        struct Refused
        {
            const char* label;
            // Kept as a function so that the write happens inside the loop, under its own trace
            // label, and not while the table is built.
            std::function<OSStatus()> write;
            OSStatus status;
        };

        // Two kinds of refusal are told apart. A sensible rate or shape that is not on offer gives
        // the unsupported format error, while 0 and 44100.5 are no usable rates at all and give
        // the illegal operation error.
        const Refused refused[] = {
            { "a rate the interface does not list", [&]
              { return writeRate (22050.0); },
              kAudioDeviceUnsupportedFormatError },
            { "a listed rate in a shape not offered at it", [&]
              { return writeFormat (kAudioObjectPropertyScopeOutput, lpcm (96000.0, 2, 16)); },
              kAudioDeviceUnsupportedFormatError },
            { "32 kHz on the side that lacks it", [&]
              { return writeFormat (kAudioObjectPropertyScopeInput, lpcm (32000.0, 2, 16)); },
              kAudioDeviceUnsupportedFormatError },
            { "no rate", [&]
              { return writeRate (0.0); },
              kAudioHardwareIllegalOperationError },
            { "not a whole number of Hz", [&]
              { return writeRate (44100.5); },
              kAudioHardwareIllegalOperationError },
        };

        for (const auto& r : refused)
        {
            SCOPED_TRACE (r.label);
            EXPECT_EQ (r.write(), r.status);
            // Still the value of the last accepted write, so the refused one has not reached the
            // server.
            EXPECT_EQ (server.readSetting ("clock.force-rate"), "32000");
        }
    }

    TEST_F (LinuxSampleRateTest, TheRateTheInterfaceReadsAlreadyIsNotForced)
    {
        // The panel writes back on arrival what it read: that must not pin the server.
        server.start();
        plugInterface (stream0 (stopped), closed, closed);
        start();
        listen();
        gInAudioObjectID = interface;
        gOutAudioObjectID = interface;

        // With nothing forced the interface reads the server's default of 48000, so this asks for
        // the rate it has.
        hw_setSampleRateEx (hw_getSampleRate());
        // Success is reported although nothing is sent: the request is met already.
        EXPECT_EQ (writeRate (48000.0), 0);

        // Nor does a stream that runs at the rate asked for.
        writeProc (stream0 (running96k), hwParams ("S24_3LE", 4, 96000), closed);
        // The stream now runs at 96000 while the server's default is still 48000, so the
        // comparison has to be with the rate the interface reads and not with the server's
        // setting.
        EXPECT_EQ (writeRate (96000.0), 0);

        // A set that went out would have been told to the listeners at once.
        ASSERT_TRUE (vtr4::PlatformState::get().notificationThread.waitUntilIdle (10000));
        // Once the notification thread is idle, whatever was queued has been delivered. A timeout
        // of zero is then enough to show that no change was told.
        EXPECT_FALSE (heard.waitFor (kAudioDevicePropertyNominalSampleRate, std::chrono::milliseconds (0)));
        EXPECT_EQ (server.readSetting ("clock.force-rate"), "0");
    }

    // The opposite direction: another program changes the setting, and the backend has to notice
    // it without being asked.
    TEST_F (LinuxSampleRateTest, AChangeMadeWithPwMetadataReachesTheListeners)
    {
        server.start();
        plugInterface (stream0 (stopped), closed, closed);
        start();
        listen();

        // The second pass releases the forced rate, so the interface goes from 176400 back to the
        // default of 48000.
        for (const auto& [forced, expected] : { std::pair { "176400", 176400.0 }, { "0", 48000.0 } })
        {
            SCOPED_TRACE (forced);
            // Without this the second wait would end at once on the change heard in the first
            // pass.
            heard.clear();
            server.writeSetting ("clock.force-rate", forced);
            EXPECT_TRUE (heard.waitFor (kAudioDevicePropertyNominalSampleRate));
            // Read once, without polling: by the time listeners are told, the new rate must
            // already be readable.
            EXPECT_EQ (readRate(), expected);
        }
    }

    TEST_F (LinuxSampleRateTest, ADaemonThatGoesAwayIsFoundAgainWhenItComesBack)
    {
        struct Case
        {
            const char* label;
            bool crash; // its socket file stays behind
        };

        plugInterface (stream0 (stopped), closed, closed);

        // The second pass repeats the first with a daemon that is killed, so the new one has to
        // come up where the old one did not clean up.
        for (const auto& c : { Case { "stopped", false }, Case { "crashed", true } })
        {
            SCOPED_TRACE (c.label);
            server.start();
            // 96000 is neither the card's first rate (44100) nor the daemon's default (48000), so
            // reading it proves that the backend is connected.
            server.writeSetting ("clock.force-rate", "96000");
            restart();
            listen();
            EXPECT_EQ (readRate(), 96000.0);

            heard.clear();
            c.crash ? server.kill() : server.stop();
            // Losing the daemon moves the rate from 96000 to 44100, which counts as a change and
            // has to be told to the listeners.
            EXPECT_TRUE (heard.waitFor (kAudioDevicePropertyNominalSampleRate));
            EXPECT_EQ (readRate(), 44100.0) << "the first listed rate without a server";
            // Captures only this one write. The notice is expected in both passes, so having given
            // it in the first must not silence it in the second.
            testing::internal::CaptureStderr();
            EXPECT_EQ (writeRate (88200.0), kAudioHardwareNotRunningError);
            EXPECT_EQ (occurrences (testing::internal::GetCapturedStderr(), noticeLine), 1);

            // A new daemon, with its own settings.
            heard.clear();
            server.start();
            EXPECT_TRUE (heard.waitFor (kAudioDevicePropertyNominalSampleRate));
            // Polls instead of reading once, so the check does not depend on the default being
            // known at the first notification.
            EXPECT_TRUE (waitForRate (48000.0));
            // The write that failed a moment ago now succeeds, and the wait below shows that it
            // reaches the new daemon.
            EXPECT_EQ (writeRate (88200.0), 0);
            EXPECT_TRUE (waitForForcedRate ("88200"));
            server.stop();
        }
    }

    TEST_F (LinuxSampleRateTest, WithoutADaemonSettingFailsAndSaysWhyOnce)
    {
        plugInterface (stream0 (stopped), closed, closed);
        start();
        listen();
        EXPECT_EQ (readRate(), 44100.0);

        testing::internal::CaptureStderr();
        // Needs no server, since the interface reads 44100 already; only a real change fails.
        EXPECT_EQ (writeRate (44100.0), 0) << "the rate it has already";
        EXPECT_EQ (writeRate (96000.0), kAudioHardwareNotRunningError);
        // A second failure by the other route, through a format. Both fall inside the captured
        // output, so a count of one shows that the notice is not repeated.
        EXPECT_EQ (writeFormat (kAudioObjectPropertyScopeOutput, lpcm (48000.0, 4, 24)), kAudioHardwareNotRunningError);
        EXPECT_EQ (occurrences (testing::internal::GetCapturedStderr(), noticeLine), 1);
        // The failed writes must not leave the requested rate behind as if it had been set.
        EXPECT_EQ (readRate(), 44100.0);

        // A daemon started later is found without the panel doing anything.
        server.start();
        // The interface goes from 44100 to the daemon's default of 48000, and that change is how a
        // listener learns that a server has appeared.
        EXPECT_TRUE (heard.waitFor (kAudioDevicePropertyNominalSampleRate));
        EXPECT_TRUE (waitForRate (48000.0));
        // The same rate that was refused above is accepted now that a daemon runs.
        EXPECT_EQ (writeRate (96000.0), 0);
        EXPECT_TRUE (waitForForcedRate ("96000"));
    }
} // namespace
