// The Linux backend's level meters against a real headless PipeWire daemon:
// the interface's card from a umockdev testbed and a fake ALSA card (this
// executable runs under umockdev's preload library), its capture node a
// client of the daemon that plays a known tone with the properties the
// server's ALSA monitor gives a USB card's node, and pw-cli the other program
// that lists what the daemon holds.

#include "FakeAlsaCards.h"
#include "HeadlessPipeWire.h"
#include "HeardChanges.h"
#include "ToneSource.h"
#include "backends/linux/LinuxBackend.h"
#include "platform/AudioHardware.h"
#include "platform/PlatformState.h"

#include <gtest/gtest.h>
#include <umockdev.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>

using vtr4::LinuxBackend;
using vtr4::test::FakeAlsaCard;
using vtr4::test::FakeAlsaCards;
using vtr4::test::HeadlessPipeWire;
using vtr4::test::Heard;
using vtr4::test::ToneSource;

namespace
{
    // SetUp spells this number out again in "card21" and the "number" attribute, so a change here
    // has to be made there too.
    constexpr int interfaceCard = 21;
    // Serves both as a tone's level and as an expected peak. peaksReach() treats an infinite level
    // as "below the meters' bottom", not as a number to come near.
    constexpr float silence = -std::numeric_limits<float>::infinity();

    // Asks before looking at the clock, so the condition is tried at least once even with a
    // timeout of zero. A condition that blocks can make the wait longer than the timeout.
    bool waitUntil (const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds (10))
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;

        while (! done())
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;

            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }

        return true;
    }

    class LinuxLevelMetersTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            ASSERT_NE (std::getenv ("LD_PRELOAD"), nullptr) << "run this with umockdev's preload library";
            testbed = umockdev_testbed_new();

            // PipeWire's clients prefer PIPEWIRE_RUNTIME_DIR to XDG_RUNTIME_DIR, and
            // PIPEWIRE_REMOTE can name another daemon. Any of them left in place could lead the
            // test to the daemon of the user's own session.
            for (auto* variable : { "XDG_RUNTIME_DIR", "PIPEWIRE_RUNTIME_DIR", "PIPEWIRE_REMOTE" })
            {
                // A variable that wasn't set isn't saved, so TearDown leaves it unset instead of
                // giving it an empty value.
                if (const auto* value = std::getenv (variable))
                    savedEnvironment.push_back ({ variable, value });

                ::unsetenv (variable);
            }

            ::setenv ("XDG_RUNTIME_DIR", server.getRuntimeFolder().c_str(), 1);

            // The fake card and both sysfs devices are in place before the backend starts, so no
            // uevents are needed here.
            cards.addCard (interfaceCard, FakeAlsaCard::interface());
            auto* usb = umockdev_testbed_add_device (testbed, "usb", "1-2", nullptr, "idVendor", "17c8", "idProduct", "700f", "manufacturer", "Vantrel", "product", "Vantrel R4", nullptr, "DEVTYPE", "usb_device", nullptr);
            auto* card = umockdev_testbed_add_device (testbed, "sound", "card21", usb, "number", "21", "id", "R4", nullptr, "SOUND_INITIALIZED", "1", nullptr);
            g_free (usb);
            g_free (card);

            // The daemon is up, and the environment points to its folder, before the backend
            // starts.
            server.start();

            juce::String error;
            ASSERT_TRUE (LinuxBackend::get().start (error)) << error;
            vtr4::setHardwareBackend (&LinuxBackend::get());
            // The card may take a moment to be published. The condition stores the id while it
            // polls, and 0 stands for "not there yet".
            ASSERT_TRUE (waitUntil ([this]
                                    { return (interface = findInterface()) != 0; }));

            // The wildcards cover both scopes and all channels with one registration. heardRise()
            // then picks out the change it wants.
            const AudioObjectPropertyAddress peaks { kAudioDevicePropertyPeakLevel, kAudioObjectPropertyScopeWildcard, kAudioObjectPropertyElementWildcard };
            ASSERT_EQ (AudioObjectAddPropertyListener (interface, &peaks, Heard::listener, &heard), 0);
        }

        void TearDown() override
        {
            // A listener is removed by the same address, function and client data it was added
            // with, so this has to match the registration in SetUp.
            const AudioObjectPropertyAddress peaks { kAudioDevicePropertyPeakLevel, kAudioObjectPropertyScopeWildcard, kAudioObjectPropertyElementWildcard };
            AudioObjectRemovePropertyListener (interface, &peaks, Heard::listener, &heard);
            // The tone is a client of the daemon and goes first, then the backend, and the testbed
            // after it.
            tone.reset();
            vtr4::setHardwareBackend (nullptr);
            LinuxBackend::get().stop();
            g_object_unref (testbed);
            ::unsetenv ("XDG_RUNTIME_DIR");

            for (auto& [variable, value] : savedEnvironment)
                ::setenv (variable.c_str(), value.c_str(), 1);
        }

        static AudioObjectID findInterface()
        {
            const AudioObjectPropertyAddress deviceList { kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain };
            UInt32 size = 0;
            AudioObjectID ids[8] {};

            // Asks for the size before the data. The array holds 8 ids of 4 bytes, so a list of
            // more than 32 bytes gives 0 instead of overrunning it.
            if (AudioObjectGetPropertyDataSize (kAudioObjectSystemObject, &deviceList, 0, nullptr, &size) != 0 || size > sizeof (ids))
                return 0;

            AudioObjectGetPropertyData (kAudioObjectSystemObject, &deviceList, 0, nullptr, &size, ids);
            // The testbed has one sound card, so the first id is taken as the interface. An empty
            // list gives 0, and SetUp goes on waiting.
            return size >= sizeof (AudioObjectID) ? ids[0] : 0;
        }

        // Switches a whole direction through the main element, while the peaks are read channel by
        // channel.
        OSStatus setMetering (UInt32 on, AudioObjectPropertyScope scope = kAudioObjectPropertyScopeInput)
        {
            const AudioObjectPropertyAddress address { kAudioDevicePropertyLevelMetering, scope, kAudioObjectPropertyElementMain };
            return AudioObjectSetPropertyData (interface, &address, 0, nullptr, sizeof (on), &on);
        }

        // An empty result means that the read failed, as it does with metering off. That keeps it
        // apart from silence, which is a successful read of a very low level. Channels count from
        // 1.
        std::optional<Float32> readPeak (UInt32 channel)
        {
            Float32 peak = 0.0f;
            UInt32 size = sizeof (peak);
            const AudioObjectPropertyAddress address { kAudioDevicePropertyPeakLevel, scopeRead, channel };

            if (AudioObjectGetPropertyData (interface, &address, 0, nullptr, &size, &peak) != 0)
                return {};

            return peak;
        }

        /** Reads as the panel does, every 60 ms, until both channels are near
        the levels (or below the meters' bottom for silence). */
        bool peaksReach (float left, float right, std::chrono::milliseconds timeout = std::chrono::seconds (10))
        {
            const auto near = [] (std::optional<Float32> peak, float wanted)
            {
                if (! peak.has_value())
                    return false;

                // A level of -12 accepts -12.5 to -11.5. Silence needs its own branch, because
                // subtracting one negative infinity from another gives NaN, which compares as
                // false.
                return std::isfinite (wanted) ? std::abs (*peak - wanted) <= 0.5f : *peak < kAudioPeakLevelWakeDecibels;
            };

            const auto deadline = std::chrono::steady_clock::now() + timeout;

            while (std::chrono::steady_clock::now() < deadline)
            {
                // Both channels must match in the same pass. The values are kept in members so
                // that describePeaks() can show the last ones after a timeout.
                lastLeft = readPeak (1);
                lastRight = readPeak (2);

                if (near (lastLeft, left) && near (lastRight, right))
                    return true;

                std::this_thread::sleep_for (std::chrono::milliseconds (60));
            }

            return false;
        }

        std::string describePeaks() const
        {
            // A channel that hasn't been read yet also shows as "failed", since its value is still
            // empty.
            const auto text = [] (std::optional<Float32> p)
            { return p.has_value() ? std::to_string (*p) : std::string ("failed"); };
            return "last read " + text (lastLeft) + " / " + text (lastRight);
        }

        // Waits for a change of this channel's input peak on the interface. Changes already
        // recorded may count, so a test that needs a new one clears the record first.
        bool heardRise (UInt32 channel)
        {
            return heard.waitFor ([&] (AudioObjectID o, const AudioObjectPropertyAddress& a)
                                  { return o == interface && a.mSelector == kAudioDevicePropertyPeakLevel
                                           && a.mScope == kAudioObjectPropertyScopeInput && a.mElement == channel; });
        }

        /** Whether the daemon holds a node of the panel's level meters. */
        bool serverHasMeterStream() const
        {
            // Asks the daemon through a separate program, so the answer doesn't depend on what the
            // backend believes about its own stream.
            return server.runClient ({ "pw-cli", "ls", "Node" }).find ("vtr4-panel.level-meter") != std::string::npos;
        }

        void playTone (float left, float right)
        {
            // The new source is built before the old one is destroyed. Tests reset the tone first,
            // so that two nodes of the same card don't exist side by side.
            tone = std::make_unique<ToneSource> (server.getRuntimeFolder(), ToneSource::usbCardSource (interfaceCard), left, right);
        }

        // Declared before the tone and so destroyed after it: the client goes before its server.
        HeadlessPipeWire server;
        FakeAlsaCards cards;
        UMockdevTestbed* testbed = nullptr;
        AudioObjectID interface = 0;
        Heard heard;
        std::unique_ptr<ToneSource> tone;
        std::optional<Float32> lastLeft, lastRight;
        // The direction readPeak() asks for. It has to match the scope that metering is switched
        // on for, so the sink test changes both.
        AudioObjectPropertyScope scopeRead = kAudioObjectPropertyScopeInput;
        std::vector<std::pair<std::string, std::string>> savedEnvironment;
    };

    //==============================================================================
    TEST_F (LinuxLevelMetersTest, TheCardsCaptureTonesReachThePeaksAndSilenceBringsThemDown)
    {
        Float32 peak = 0.0f;
        UInt32 size = sizeof (peak);
        const AudioObjectPropertyAddress left { kAudioDevicePropertyPeakLevel, kAudioObjectPropertyScopeInput, 1 };
        // With metering off, a read is refused with an error, not answered with a low level.
        EXPECT_EQ (AudioObjectGetPropertyData (interface, &left, 0, nullptr, &size, &peak), kAudioHardwareNotRunningError);
        EXPECT_FALSE (serverHasMeterStream()) << "nothing captured before the meters ask";

        playTone (-12.0f, -30.0f);
        ASSERT_EQ (setMetering (1), 0);
        EXPECT_TRUE (heardRise (1)) << "a reader at rest is woken: " << heard.describe();
        EXPECT_TRUE (peaksReach (-12.0f, -30.0f)) << describePeaks() << "\n"
                                                  << server.log();
        EXPECT_TRUE (serverHasMeterStream());

        // The reads in peaksReach() matter beyond the check: having read silence, the reader is at
        // rest again, and the next rise has to wake it.
        tone->setLevels (silence, silence);
        EXPECT_TRUE (peaksReach (silence, silence)) << describePeaks();

        // Cleared before the level changes. Otherwise the rise heard earlier would satisfy the
        // wait, and clearing later could lose the new one.
        heard.clear();
        tone->setLevels (-6.0f, -75.0f);
        EXPECT_TRUE (heardRise (1)) << "read as silence: the rise wakes the reader again";
        EXPECT_TRUE (peaksReach (-6.0f, -75.0f)) << describePeaks();

        ASSERT_EQ (setMetering (0), 0);
        // Checked without waiting, so the stream must be gone from the daemon by the time the
        // switch-off returns.
        EXPECT_FALSE (serverHasMeterStream()) << "off: no stream of the panel left in the server";
        EXPECT_FALSE (readPeak (1).has_value());
    }

    TEST_F (LinuxLevelMetersTest, TheNodeGoingAndComingBackAndTheServerRestartingAreFollowed)
    {
        playTone (-20.0f, -20.0f);
        ASSERT_EQ (setMetering (1), 0);
        ASSERT_TRUE (peaksReach (-20.0f, -20.0f)) << describePeaks() << "\n"
                                                  << server.log();

        // The card's node goes: nothing is shown, and it is taken again on its return.
        tone.reset();
        // Metering stays on without a node, and the reads must still succeed: a failed read never
        // counts as silence in peaksReach().
        EXPECT_TRUE (peaksReach (silence, silence)) << describePeaks();
        // The levels differ from those before, so a value left over from the old node can't pass
        // for the new one.
        playTone (-10.0f, -40.0f);
        EXPECT_TRUE (peaksReach (-10.0f, -40.0f)) << describePeaks();

        // The server stops and starts again; its clients come back with it.
        tone.reset();
        // The tone is reset before its server stops. The backend's stream is left as it is, to
        // lose its daemon in the middle of metering.
        server.stop();
        EXPECT_TRUE (peaksReach (silence, silence)) << describePeaks();
        server.start();
        // Metering isn't switched on again after the restart, so the backend has to reconnect and
        // find the node by itself.
        playTone (-3.0f, -50.0f);
        EXPECT_TRUE (peaksReach (-3.0f, -50.0f)) << describePeaks() << "\n"
                                                 << server.log();
        EXPECT_TRUE (serverHasMeterStream());
    }

    TEST_F (LinuxLevelMetersTest, WhatPlaysToTheCardsSinkIsMeasuredThroughItsMonitor)
    {
        // The card's sink as the ALSA monitor and session manager leave it:
        // one port a channel, and its monitor.
        const auto card = std::to_string (interfaceCard);
        // object.linger keeps the node alive after the pw-cli that made it has ended. The
        // properties carry the interface's card number, so the path becomes "surround40:21".
        server.runClient ({ "pw-cli", "create-node", "adapter", "{ factory.name = support.null-audio-sink node.name = alsa_output.usb-Vantrel_Vantrel_R4-00.analog-surround-40 "
                                                                "media.class = Audio/Sink audio.position = [ FL FR ] object.linger = true device.api = alsa device.bus = usb "
                                                                "api.alsa.path = \"surround40:"
                                                                    + card + "\" api.alsa.card = " + card + " api.alsa.pcm.card = " + card + " adapter.auto-port-config = { mode = dsp monitor = true position = preserve } }" });

        // A program plays to it.
        tone = std::make_unique<ToneSource> (server.getRuntimeFolder(), std::map<std::string, std::string> { { "media.class", "Stream/Output/Audio" }, { "node.name", "test-player" } }, -12.0f, -30.0f);

        // Links the ports by name, one pair a channel: test-player:output_FL goes to the sink's
        // playback_FL, and FR likewise.
        for (const auto* channel : { "FL", "FR" })
        {
            const auto from = std::string ("test-player:output_") + channel;
            const auto to = std::string ("alsa_output.usb-Vantrel_Vantrel_R4-00.analog-surround-40:playback_") + channel;
            ASSERT_TRUE (waitUntil ([&]
                                    {
                                        try
                                        {
                                            server.runClient ({ "pw-link", from, to });
                                            return true;
                                        }
                                        catch (const std::runtime_error&)
                                        {
                                            // A failed pw-link counts as "not yet", since the
                                            // ports may appear a little after their nodes.
                                            // waitUntil() tries again until its timeout.
                                            return false;
                                        } }));
        }

        // From here on the output side is read. The same test tones now reach the meters through
        // what is played to the card.
        scopeRead = kAudioObjectPropertyScopeOutput;
        ASSERT_EQ (setMetering (1, kAudioObjectPropertyScopeOutput), 0);
        EXPECT_TRUE (peaksReach (-12.0f, -30.0f)) << describePeaks() << "\n"
                                                  << server.runClient ({ "pw-link", "-iol" });

        tone->setLevels (silence, silence);
        EXPECT_TRUE (peaksReach (silence, silence)) << describePeaks();
    }

    TEST_F (LinuxLevelMetersTest, ANodeOfAnotherCardIsNotTaken)
    {
        // Card 22 instead of 21, with a node name of its own, but otherwise the properties of a
        // USB card's source.
        auto other = ToneSource::usbCardSource (interfaceCard + 1);
        other["node.name"] = "alsa_input.usb-Other_Card-00.analog-stereo";
        tone = std::make_unique<ToneSource> (server.getRuntimeFolder(), other, -6.0f, -6.0f);
        ASSERT_EQ (setMetering (1), 0);

        // Expected to fail, so it runs for its full timeout, which is why that is 1.5 seconds and
        // not the usual 10. Silent and failed reads both pass. Just a peak near -6 on both
        // channels would not.
        EXPECT_FALSE (peaksReach (-6.0f, -6.0f, std::chrono::milliseconds (1500))) << describePeaks();
    }
} // namespace
