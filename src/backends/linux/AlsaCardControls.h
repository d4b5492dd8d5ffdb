#pragma once

// One sound card's mixer controls as the panel needs them: volume in dB and
// mute per channel on each side, found by the endings of the controls' names
// (the kernel's USB audio driver names them after the firmware's strings).
// Element 0 is a master control where the card has one; elements 1.. are the
// channels of a per-channel control, or the master when the card has only that.
// A driver that knows the interface adds its loopback routing as an
// enumerated control, "Loopback Source", with the items "Playback 1-2" and
// "Playback 3-4" (found by name, in whatever order the driver lists them).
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

        /** The routing control, in the loopback requests' numbers: 1 for
        "Playback 1-2", 0 for "Playback 3-4". */
        bool hasLoopbackRouting() const { return loopback.has_value(); }
        int getLoopbackRouting (unsigned& mode);

        /** A write of the routing is made on a control handle of its own,
        without the owner's lock: the driver sends it to the device, which
        may take up to its timeout to answer. */
        struct LoopbackWrite
        {
            int cardNumber = -1;
            unsigned int numid = 0;
            unsigned int item = 0;
        };

        std::optional<LoopbackWrite> planLoopbackWrite (unsigned mode) const;

        /** Negative errno on failure, the driver's when it refused (-EPIPE:
        the device stalled the request). Written even when the card shows
        that item already: what it shows is the driver's cache, and the
        device hears of the routing only on a write. */
        static int writeLoopbackRouting (const LoopbackWrite& write, bool& changed);

        /** What changed, from the card's pending events. */
        struct Change
        {
            MixerSide side;
            bool volume; // else mute
            std::vector<unsigned> elements;
            bool loopback; // the routing control, and none of the above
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

        struct LoopbackControl
        {
            snd_ctl_elem_id_t* id = nullptr;
            unsigned int numid = 0;
            unsigned int itemOfMode[2] = { 0, 0 };
        };

        /** The routing control's shape, when this element has it. */
        std::optional<LoopbackControl> findLoopbackControl (snd_ctl_elem_list_t* list, unsigned index, snd_ctl_elem_info_t* info);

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
        int number = -1;
        juce::String cardName, driver;
        Side sides[2];
        std::optional<LoopbackControl> loopback;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AlsaCardControls)
    };

} // namespace vtr4
