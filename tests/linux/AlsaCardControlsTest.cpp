// The mixer controls of one card, against fake cards shaped like the ones the
// kernel's USB audio driver and a built-in codec make.

#include "backends/linux/AlsaCardControls.h"
#include "FakeAlsaCards.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <poll.h>

using vtr4::AlsaCardControls;
using vtr4::MixerSide;
using vtr4::test::FakeAlsaCard;
using vtr4::test::FakeAlsaCards;

namespace
{
    // Each test can use the same number, because each one builds its own FakeAlsaCards and so its
    // own folder of card files.
    constexpr int cardNumber = 21;

    // GoogleTest makes a fresh fixture for each test, so no card, write count or error setting
    // carries over from one test to the next.
    class AlsaCardControlsTest : public ::testing::Test
    {
    protected:
        // The card file must exist before the open, so the two steps stay in this order. A failed
        // open is only recorded here and the test goes on, which is why callers check for nullptr
        // before they use the result.
        std::unique_ptr<AlsaCardControls> openCard (const FakeAlsaCard& description)
        {
            cards.addCard (cardNumber, description);
            int error = 0;
            auto controls = AlsaCardControls::open (cardNumber, error);
            EXPECT_EQ (error, 0) << snd_strerror (error);
            return controls;
        }

        float volume (AlsaCardControls& controls, MixerSide side, unsigned element)
        {
            // No fake card reaches 99 dB (the highest is +30), so a read that leaves the variable
            // alone cannot pass for a real level.
            float db = 99.0f;
            EXPECT_EQ (controls.getVolumeDb (side, element, db), 0) << "element " << element;
            return db;
        }

        /** Waits in poll, as the backend does, for the card to say something;
        the changes it reports, or the error. */
        int waitForChanges (AlsaCardControls& controls, std::vector<AlsaCardControls::Change>& changes)
        {
            // This limits the whole wait. Each poll below lasts one second at most, so the
            // deadline is looked at again even when the card stays silent.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);

            while (std::chrono::steady_clock::now() < deadline)
            {
                // The descriptors are fetched anew on each pass, since poll writes its results
                // into them and readEvents then looks at those results.
                auto descriptors = controls.getPollDescriptors();

                // A timeout (0) and a failed poll such as an interrupted one (-1) are treated
                // alike: try again until the deadline.
                if (poll (descriptors.data(), descriptors.size(), 1000) <= 0)
                    continue;

                const auto result = controls.readEvents (descriptors, changes);

                // A wake-up that brings neither an error nor a change is not an answer yet, so the
                // loop goes back to poll.
                if (result < 0 || ! changes.empty())
                    return result;
            }

            return -ETIMEDOUT;
        }

        // As a member it is built before the test body and destroyed after it. Handles held as
        // locals in the body are therefore closed before the ALSA configuration is put back, the
        // order FakeAlsaCards asks for.
        FakeAlsaCards cards;
    };

    TEST_F (AlsaCardControlsTest, FindsTheControlsOfEachKindOfCard)
    {
        struct Case
        {
            const char* label;
            FakeAlsaCard card;
            int inputChannels, outputChannels;
            bool outputMaster; // element 0 answers
        };

        // The channel count follows the controls with one value per channel: four for the
        // interface, two for the codec's headphone and capture pairs. With only a master the
        // output count is 1, its single value, and the input count is 0.
        const Case cases[] = {
            { "interface", FakeAlsaCard::interface(), 4, 4, false },
            { "other names and a master", FakeAlsaCard::interfaceWithMaster(), 4, 4, true },
            { "master only", FakeAlsaCard::interfaceMasterOnly(), 0, 1, true },
            { "built-in codec", FakeAlsaCard::onboard(), 2, 2, true },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.label);
            auto controls = openCard (c.card);
            // A fatal failure leaves the whole test, so the cases after this one do not run.
            ASSERT_NE (controls, nullptr);

            EXPECT_EQ (controls->getCardName(), juce::String (c.card.name));
            EXPECT_EQ (controls->getChannelCount (MixerSide::input), c.inputChannels);
            EXPECT_EQ (controls->getChannelCount (MixerSide::output), c.outputChannels);
            EXPECT_EQ (controls->hasVolume (MixerSide::output, 0), c.outputMaster);
            EXPECT_TRUE (controls->hasVolume (MixerSide::output, 1));
            // This holds on the master-only card too, where one switch answers for channel 2
            // although the channel count is 1.
            EXPECT_TRUE (controls->hasMute (MixerSide::output, 2));
            EXPECT_EQ (controls->hasVolume (MixerSide::input, 1), c.inputChannels > 0);
            // Element 9 is beyond the channels of each card, and a master does not stand in for it
            // either.
            EXPECT_FALSE (controls->hasVolume (MixerSide::output, 9));

            // The handle is closed before its card goes away, and the next case then plugs a
            // different card in under the same number.
            controls.reset();
            cards.removeCard (cardNumber);
        }
    }

    TEST_F (AlsaCardControlsTest, ReadsEachChannelInDecibels)
    {
        auto controls = openCard (FakeAlsaCard::interface());
        ASSERT_NE (controls, nullptr);

        // The raw values 214, 210, 200 and 190 on a 0..254 scale with 0.5 dB steps: (214 - 254) *
        // 0.5 = -20, and so on. Four different levels show up a channel that is read from the
        // wrong place.
        const float outputs[] = { -20.0f, -22.0f, -27.0f, -32.0f };

        // Elements count from 1 for channels, as 0 is the master, while the array counts from 0.
        for (unsigned element = 1; element <= 4; ++element)
            EXPECT_FLOAT_EQ (volume (*controls, MixerSide::output, element), outputs[element - 1]);

        // Raw 60 with 0.6 dB steps from -40: -40 + 60 * 0.6 = -4.
        EXPECT_FLOAT_EQ (volume (*controls, MixerSide::input, 1), -4.0f);
        EXPECT_FALSE (controls->hasVolume (MixerSide::output, 5));
    }

    TEST_F (AlsaCardControlsTest, WritesTheNearestStepWithinTheRange)
    {
        auto controls = openCard (FakeAlsaCard::interface());
        ASSERT_NE (controls, nullptr);

        struct Case
        {
            MixerSide side;
            float wanted, expected;
        };

        // Output: 0.5 dB steps from -127 to 0; input: 0.6 dB steps from -40 to +20.
        const Case cases[] = {
            { MixerSide::output, -12.0f, -12.0f },
            { MixerSide::output, -12.2f, -12.0f },
            { MixerSide::output, -12.3f, -12.5f },
            { MixerSide::output, 0.0f, 0.0f },
            { MixerSide::output, 6.0f, 0.0f },
            { MixerSide::output, -127.0f, -127.0f },
            { MixerSide::output, -300.0f, -127.0f },
            { MixerSide::input, -3.9f, -4.0f },
            { MixerSide::input, -3.6f, -3.4f },
            { MixerSide::input, 20.0f, 20.0f },
            { MixerSide::input, 40.0f, 20.0f },
            { MixerSide::input, -60.0f, -40.0f },
        };

        // Two pairs straddle a rounding point. For the output, -12.2 is raw 229.6 and goes to 230
        // (-12.0), while -12.3 is raw 229.4 and goes to 229 (-12.5). For the input, -3.9 is about
        // raw 60.2 and goes to 60 (-4.0), while -3.6 is about raw 60.7 and goes to 61 (-3.4).
        // Finite values outside the range end at its nearer limit.
        for (const auto& c : cases)
        {
            SCOPED_TRACE (juce::String (c.wanted).toStdString());
            bool changed = false;
            ASSERT_EQ (controls->setVolumeDb (c.side, 2, c.wanted, changed), 0);
            // The tolerance covers float rounding and is far smaller than one step, so a
            // neighbouring step still fails.
            EXPECT_NEAR (volume (*controls, c.side, 2), c.expected, 0.001);
        }

        // The other channels of the control keep their values.
        EXPECT_FLOAT_EQ (volume (*controls, MixerSide::output, 1), -20.0f);
        EXPECT_FLOAT_EQ (volume (*controls, MixerSide::output, 3), -27.0f);
    }

    TEST_F (AlsaCardControlsTest, AValueAlreadyThereIsNotWritten)
    {
        auto controls = openCard (FakeAlsaCard::interface());
        ASSERT_NE (controls, nullptr);
        const auto writesBefore = cards.writeCount (cardNumber);

        // Starts as true so that the call itself has to clear it.
        bool changed = true;
        // -20.1 dB is raw 213.8, which rounds to the 214 the channel already holds.
        ASSERT_EQ (controls->setVolumeDb (MixerSide::output, 1, -20.1f, changed), 0);
        EXPECT_FALSE (changed);
        ASSERT_EQ (controls->setMute (MixerSide::output, 1, false, changed), 0);
        EXPECT_FALSE (changed);
        // The card counts writes that change nothing as well, so an equal count shows that none
        // was sent, not merely that the value stayed.
        EXPECT_EQ (cards.writeCount (cardNumber), writesBefore);

        // -19 dB is raw 216, two steps up, and must reach the card as exactly one write.
        ASSERT_EQ (controls->setVolumeDb (MixerSide::output, 1, -19.0f, changed), 0);
        EXPECT_TRUE (changed);
        EXPECT_EQ (cards.writeCount (cardNumber), writesBefore + 1);
    }

    TEST_F (AlsaCardControlsTest, MuteIsTheSwitchTurnedOff)
    {
        auto controls = openCard (FakeAlsaCard::interface());
        ASSERT_NE (controls, nullptr);
        // Only channel 2 is off. The handle is already open, so the reads below must give the
        // card's present state and not the one at opening.
        cards.setControl (cardNumber, "Speaker Playback Switch", { 1, 0, 1, 1 });

        bool muted = true;
        ASSERT_EQ (controls->getMute (MixerSide::output, 1, muted), 0);
        EXPECT_FALSE (muted);
        ASSERT_EQ (controls->getMute (MixerSide::output, 2, muted), 0);
        EXPECT_TRUE (muted);

        bool changed = false;
        ASSERT_EQ (controls->setMute (MixerSide::output, 1, true, changed), 0);
        ASSERT_EQ (controls->setMute (MixerSide::output, 2, false, changed), 0);
        // Channels 1 and 2 have swapped and 3 and 4 are untouched: a write for one channel must
        // carry the others' present values along.
        EXPECT_EQ (cards.readControl (cardNumber, "Speaker Playback Switch"), (std::vector<long> { 0, 1, 1, 1 }));
    }

    TEST_F (AlsaCardControlsTest, MasterAndChannelsAreTheirOwnElements)
    {
        auto controls = openCard (FakeAlsaCard::interfaceWithMaster());
        ASSERT_NE (controls, nullptr);

        // The master's raw 242 is 12 steps of 0.5 dB below the top. It must still read -6 after
        // channel 1 moves.
        EXPECT_FLOAT_EQ (volume (*controls, MixerSide::output, 0), -6.0f);

        bool changed = false;
        ASSERT_EQ (controls->setVolumeDb (MixerSide::output, 1, -10.0f, changed), 0);
        EXPECT_FLOAT_EQ (volume (*controls, MixerSide::output, 0), -6.0f);
        EXPECT_FLOAT_EQ (volume (*controls, MixerSide::output, 1), -10.0f);
    }

    TEST_F (AlsaCardControlsTest, OnACardWithAMasterOnlyEveryChannelIsTheMaster)
    {
        auto controls = openCard (FakeAlsaCard::interfaceMasterOnly());
        ASSERT_NE (controls, nullptr);

        bool changed = false;
        // Written through channel 2 and read back through channel 1 and the master: all three
        // reach the same single value.
        ASSERT_EQ (controls->setVolumeDb (MixerSide::output, 2, -10.0f, changed), 0);
        EXPECT_FLOAT_EQ (volume (*controls, MixerSide::output, 1), -10.0f);
        EXPECT_FLOAT_EQ (volume (*controls, MixerSide::output, 0), -10.0f);

        ASSERT_EQ (controls->setMute (MixerSide::output, 1, true, changed), 0);
        EXPECT_EQ (cards.readControl (cardNumber, "Master Playback Switch"), (std::vector<long> { 0 }));

        float db = 0.0f;
        // The card has no capture control, so the read fails instead of giving some default level.
        EXPECT_EQ (controls->getVolumeDb (MixerSide::input, 1, db), -ENOENT);
    }

    TEST_F (AlsaCardControlsTest, WithoutADecibelScaleNoDecibelsAreReadOrWritten)
    {
        auto controls = openCard (FakeAlsaCard::interfaceWithoutDb());
        ASSERT_NE (controls, nullptr);
        const auto before = cards.readControl (cardNumber, "Speaker Playback Volume");

        float db = 1.0f;
        // Set to true first, so the check below proves that a refused write also clears the flag.
        bool changed = true;
        EXPECT_EQ (controls->getVolumeDb (MixerSide::output, 1, db), -ENOTSUP);
        EXPECT_EQ (controls->setVolumeDb (MixerSide::output, 1, 0.0f, changed), -ENOTSUP);
        EXPECT_FALSE (changed);
        EXPECT_EQ (cards.readControl (cardNumber, "Speaker Playback Volume"), before);

        // The raw position still reads, and so does the mute.
        float scalar = -1.0f;
        ASSERT_EQ (controls->getVolumeScalar (MixerSide::output, 1, scalar), 0);
        // The scalar is the raw value's place in its range: 214 of 0..254 is about 0.843.
        EXPECT_NEAR (scalar, (float) before[0] / 254.0f, 0.001);
        bool muted = true;
        EXPECT_EQ (controls->getMute (MixerSide::output, 1, muted), 0);
    }

    TEST_F (AlsaCardControlsTest, NonsenseIsRefused)
    {
        auto controls = openCard (FakeAlsaCard::interface());
        ASSERT_NE (controls, nullptr);
        const auto before = cards.readControl (cardNumber, "Speaker Playback Volume");

        bool changed = false;
        // Values that are not finite are errors and are not clamped, unlike a finite +40 dB, which
        // ends at the top of the range.
        EXPECT_EQ (controls->setVolumeDb (MixerSide::output, 1, std::numeric_limits<float>::quiet_NaN(), changed), -EINVAL);
        EXPECT_EQ (controls->setVolumeDb (MixerSide::output, 1, std::numeric_limits<float>::infinity(), changed), -EINVAL);
        EXPECT_EQ (cards.readControl (cardNumber, "Speaker Playback Volume"), before);
    }

    TEST_F (AlsaCardControlsTest, HearsAnotherProgramsChange)
    {
        auto controls = openCard (FakeAlsaCard::interface());
        ASSERT_NE (controls, nullptr);

        // amixer runs as a separate process and has finished when this returns, so the change
        // comes from outside the handle under test.
        const auto result = cards.amixer (cardNumber, { "sset", "Speaker", "-12dB" });
        ASSERT_EQ (result.exitStatus, 0) << result.output;

        std::vector<AlsaCardControls::Change> changes;
        ASSERT_EQ (waitForChanges (*controls, changes), 0);
        // One write to a control with four values gives one change that lists all four elements,
        // not four changes.
        ASSERT_EQ (changes.size(), 1u);
        EXPECT_EQ (changes[0].side, MixerSide::output);
        EXPECT_TRUE (changes[0].volume);
        EXPECT_EQ (changes[0].elements, (std::vector<unsigned> { 1, 2, 3, 4 }));
        EXPECT_FLOAT_EQ (volume (*controls, MixerSide::output, 1), -12.0f);
    }

    TEST_F (AlsaCardControlsTest, ACardPulledOutEndsItsHandle)
    {
        auto controls = openCard (FakeAlsaCard::interface());
        ASSERT_NE (controls, nullptr);

        // The card's file disappears while the handle is still open.
        cards.removeCard (cardNumber);

        std::vector<AlsaCardControls::Change> changes;
        EXPECT_LT (waitForChanges (*controls, changes), 0);

        float db = 0.0f;
        // The object outlives its card: calls on it still return, with an error.
        EXPECT_EQ (controls->getVolumeDb (MixerSide::output, 1, db), -ENODEV);
    }

    TEST_F (AlsaCardControlsTest, AControlDeviceThatCannotBeOpenedSaysWhy)
    {
        cards.addCard (cardNumber, FakeAlsaCard::interface());
        // The error is stored in the card's file, so the card has to be added first. It is given
        // as a positive errno value and comes back from open negated.
        cards.setOpenError (cardNumber, EACCES);

        int error = 0;
        // Opened directly, because openCard would record the expected error as a failure.
        EXPECT_EQ (AlsaCardControls::open (cardNumber, error), nullptr);
        EXPECT_EQ (error, -EACCES);
    }
} // namespace
