#pragma once

// One sound card's mixer controls as the panel needs them: volume in dB and
// mute per channel on each side, found by the endings of the controls' names
// (the kernel's USB audio driver names them after the firmware's strings).
// Element 0 is a master control where the card has one; elements 1.. are the
// channels of a per-channel control, or the master when the card has only that.
// Not locked: the owner serialises every call on one card.

#include <alsa/asoundlib.h>

#include <juce_core/juce_core.h>

#include <optional>
#include <set>
#include <vector>

namespace vtr4
{

    enum class MixerSide
    {
        input, // capture
        output // playback
    };

    class AlsaCardControls
    {
    public:
        ~AlsaCardControls();

        /** Opens "hw:N" without blocking and subscribes to its events. On failure
        returns nothing and sets errorCode to the negative errno. */
        static std::unique_ptr<AlsaCardControls> open (int cardNumber, int& errorCode);

        juce::String getCardName() const { return cardName; }
        juce::String getDriver() const { return driver; }

        /** Channels of the side's per-channel control (or 1 for a master only). */
        int getChannelCount (MixerSide side) const;
        bool hasVolume (MixerSide side, unsigned element) const;

        /** A volume whose control gives a dB range: what is set in dB. */
        bool hasVolumeDb (MixerSide side, unsigned element) const;
        bool hasMute (MixerSide side, unsigned element) const;

        /** Negative errno on failure. A card whose volume has no dB scale
        answers -ENOTSUP: a raw value read as dB would be wrong. */
        int getVolumeDb (MixerSide side, unsigned element, float& db);

        /** Rounded to the nearest step the card has and kept within its range;
        changed is false when the card already held that value. */
        int setVolumeDb (MixerSide side, unsigned element, float db, bool& changed);

        /** Position within the raw range, 0..1 (works without a dB scale). */
        int getVolumeScalar (MixerSide side, unsigned element, float& scalar);

        int getMute (MixerSide side, unsigned element, bool& muted);
        int setMute (MixerSide side, unsigned element, bool muted, bool& changed);

        /** What changed, from the card's pending events. */
        struct Change
        {
            MixerSide side;
            bool volume; // else mute
            std::vector<unsigned> elements;
        };

        /** The descriptors to poll, and after the poll the card's events. An
        error (the card gone: POLLERR, ENODEV) is returned negative; then the
        card is finished and must be closed. */
        std::vector<pollfd> getPollDescriptors();
        int readEvents (std::vector<pollfd>& descriptors, std::vector<Change>& changes);

    private:
        AlsaCardControls() = default;

        struct Control
        {
            snd_ctl_elem_id_t* id = nullptr;
            unsigned int numid = 0;
            unsigned int count = 0;
            long min = 0, max = 0;
            bool hasDb = false;
            long dbMin = 0, dbMax = 0; // 1/100 dB
        };

        struct Side
        {
            std::optional<Control> channelVolume, masterVolume, channelSwitch, masterSwitch;
        };

        void findControls();
        void freeControls();

        /** The control and the value index that an element names, if any. */
        const Control* volumeFor (MixerSide side, unsigned element, unsigned& index) const;
        const Control* switchFor (MixerSide side, unsigned element, unsigned& index) const;
        static const Control* pick (const std::optional<Control>& channel, const std::optional<Control>& master, unsigned element, unsigned& index);

        int readValue (const Control& control, unsigned index, long& value);
        int writeValue (const Control& control, unsigned index, long value);

        Side& sideFor (MixerSide side) { return sides[side == MixerSide::input ? 0 : 1]; }
        const Side& sideFor (MixerSide side) const { return sides[side == MixerSide::input ? 0 : 1]; }

        snd_ctl_t* handle = nullptr;
        juce::String cardName, driver;
        Side sides[2];

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AlsaCardControls)
    };

} // namespace vtr4
