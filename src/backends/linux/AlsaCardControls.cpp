/*
 * Finds a sound card's mixer elements through ALSA's control interface and turns requests for a
 * side and an element into reads and writes of them. open() makes the handle, subscribes to events
 * and runs findControls(), which fills the slots of each side. The getters and setters resolve a
 * slot and a value index through pick(), then reach the card through readValue() and writeValue().
 * For changes, the owner polls the descriptors and passes them to readEvents(), which refills the
 * slots when the element list changed, so no Control pointer may be kept across that call. The
 * loopback routing is written in two steps, a plan copied from the card's state and a static write
 * that needs nothing but the plan.
 */
#include "backends/linux/AlsaCardControls.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>

namespace vtr4
{

    namespace
    {
        // The most channels a master-only card answers for (and reports changes on).
        constexpr unsigned maxElement = 8;

        // The routing control's name and its items, by mode: 0 feeds the
        // virtual playback pair back, 1 the physical one.
        constexpr const char* loopbackControlName = "Loopback Source";
        // The index is the mode, so the order here is part of the meaning: findLoopbackControl()
        // stores the driver's item number for loopbackItems[m] in itemOfMode[m].
        constexpr const char* loopbackItems[2] = { "Playback 3-4", "Playback 1-2" };

        /** "Speaker Playback Volume" and a bare "Playback Volume" alike. */
        bool endsWith (const char* name, const char* kind)
        {
            // The space in front of the kind makes it match whole words: "PCM Playback Volume"
            // passes, while a name that merely runs into "Playback" without a space does not.
            const juce::String text (name);
            return text == kind || text.endsWith (juce::String (" ") + kind);
        }

        // Owns one object from an ALSA malloc call and frees it on every way out of a function.
        // The malloc call fills ptr through its address; a ptr still null is left alone.
        template <typename Value, void (*Free) (Value*)>
        struct AlsaPtr
        {
            Value* ptr = nullptr;
            ~AlsaPtr()
            {
                if (ptr != nullptr)
                    Free (ptr);
            }
        };
    } // namespace

    // The ids held by the slots are heap copies of their own, so they are released separately from
    // the handle. The handle is null when open() failed at its first step.
    AlsaCardControls::~AlsaCardControls()
    {
        freeControls();

        if (handle != nullptr)
            snd_ctl_close (handle);
    }

    // Each return after the handle is open destroys the card, whose destructor closes the handle
    // again, so the failure paths need no cleanup of their own.
    std::unique_ptr<AlsaCardControls> AlsaCardControls::open (int cardNumber, int& errorCode)
    {
        std::unique_ptr<AlsaCardControls> card (new AlsaCardControls());
        const auto name = "hw:" + std::to_string (cardNumber);

        // Non-blocking mode matters to readEvents(): it reads until the queue is empty, and a
        // blocking handle would wait there for the next event.
        errorCode = snd_ctl_open (&card->handle, name.c_str(), SND_CTL_NONBLOCK);

        if (errorCode < 0)
        {
            // Keeps the destructor from closing a handle that was never opened.
            card->handle = nullptr;
            return nullptr;
        }

        // The info lives on this function's stack, so the name and driver are copied into strings
        // before it returns.
        snd_ctl_card_info_t* info = nullptr;
        snd_ctl_card_info_alloca (&info);

        if ((errorCode = snd_ctl_card_info (card->handle, info)) < 0)
            return nullptr;

        card->number = cardNumber;
        card->cardName = juce::String::fromUTF8 (snd_ctl_card_info_get_name (info));
        card->driver = juce::String::fromUTF8 (snd_ctl_card_info_get_driver (info));

        // Subscribing comes before the search: a change made while findControls() runs is then
        // queued as an event and picked up by the next readEvents(), where the other order would
        // lose it.
        if ((errorCode = snd_ctl_subscribe_events (card->handle, 1)) < 0)
            return nullptr;

        card->findControls();
        errorCode = 0;
        return card;
    }

    // Releases the ids and empties the slots, so it can run any number of times. Every Control
    // pointer from volumeFor() or switchFor() is invalid afterwards.
    void AlsaCardControls::freeControls()
    {
        for (auto& side : sides)
            for (auto* control : { &side.channelVolume, &side.masterVolume, &side.channelSwitch, &side.masterSwitch })
            {
                if (control->has_value() && (*control)->id != nullptr)
                    snd_ctl_elem_id_free ((*control)->id);

                control->reset();
            }

        if (loopback.has_value() && loopback->id != nullptr)
            snd_ctl_elem_id_free (loopback->id);

        loopback.reset();
    }

    // Returns the control only if it is a readable and writable enumeration with one value and
    // both item names. The returned control carries the allocated id, which freeControls()
    // releases later; on a refusal the id is freed here.
    std::optional<AlsaCardControls::LoopbackControl> AlsaCardControls::findLoopbackControl (snd_ctl_elem_list_t* list, unsigned index, snd_ctl_elem_info_t* info)
    {
        LoopbackControl control;

        if (snd_ctl_elem_id_malloc (&control.id) < 0)
            return std::nullopt;

        snd_ctl_elem_list_get_id (list, index, control.id);
        snd_ctl_elem_info_set_id (info, control.id);

        const auto fits = [&]
        {
            // The type has to be known before the item count is read, as that field has a meaning
            // for enumerated elements only.
            if (snd_ctl_elem_info (handle, info) < 0
                || snd_ctl_elem_info_get_type (info) != SND_CTL_ELEM_TYPE_ENUMERATED
                || ! snd_ctl_elem_info_is_readable (info) || ! snd_ctl_elem_info_is_writable (info)
                || snd_ctl_elem_info_get_count (info) != 1)
                return false;

            const auto items = snd_ctl_elem_info_get_items (info);
            bool found[2] = { false, false };

            for (unsigned item = 0; item < items; ++item)
            {
                // ALSA gives one item name per query, so the wanted item is set and the info
                // fetched again for each. With "Playback 1-2" as item 0 and "Playback 3-4" as item
                // 1, itemOfMode ends as { 1, 0 }. Other items are passed over, and of two with the
                // same name the first counts.
                snd_ctl_elem_info_set_item (info, item);

                if (snd_ctl_elem_info (handle, info) < 0)
                    return false;

                for (unsigned mode = 0; mode < 2; ++mode)
                {
                    if (! found[mode] && juce::String (snd_ctl_elem_info_get_item_name (info)) == loopbackItems[mode])
                    {
                        control.itemOfMode[mode] = item;
                        found[mode] = true;
                    }
                }
            }

            return found[0] && found[1];
        }();

        if (! fits)
        {
            snd_ctl_elem_id_free (control.id);
            return std::nullopt;
        }

        control.numid = snd_ctl_elem_id_get_numid (control.id);
        return control;
    }

    // Rebuilds the slots from the card's current element list. It starts by emptying them, so when
    // the list cannot be read the card simply has no controls, rather than ones with outdated ids.
    void AlsaCardControls::findControls()
    {
        freeControls();

        AlsaPtr<snd_ctl_elem_list_t, snd_ctl_elem_list_free> list;

        // With no space allocated yet, this first query only yields the number of elements; the
        // second one, after alloc_space, fills in their ids.
        if (snd_ctl_elem_list_malloc (&list.ptr) < 0 || snd_ctl_elem_list (handle, list.ptr) < 0)
            return;

        const auto total = snd_ctl_elem_list_get_count (list.ptr);

        if (total == 0 || snd_ctl_elem_list_alloc_space (list.ptr, total) < 0)
            return;

        if (snd_ctl_elem_list (handle, list.ptr) < 0)
        {
            // The space for the ids is a separate allocation that freeing the list does not
            // release, so each path after alloc_space has to free it.
            snd_ctl_elem_list_free_space (list.ptr);
            return;
        }

        AlsaPtr<snd_ctl_elem_info_t, snd_ctl_elem_info_free> info;
        snd_ctl_elem_info_malloc (&info.ptr);

        // Runs to the used count, not to total: elements can disappear between the two queries,
        // and then fewer entries are filled than were allocated.
        for (unsigned i = 0; i < snd_ctl_elem_list_get_used (list.ptr) && info.ptr != nullptr; ++i)
        {
            const char* name = snd_ctl_elem_list_get_name (list.ptr, i);

            if (name == nullptr || snd_ctl_elem_list_get_interface (list.ptr, i) != SND_CTL_ELEM_IFACE_MIXER)
                continue;

            if (juce::String (name) == loopbackControlName)
            {
                // Several elements can share this name, so the search goes on until one has the
                // right shape, and later ones are then ignored.
                if (! loopback.has_value())
                    loopback = findLoopbackControl (list.ptr, i, info.ptr);

                continue;
            }

            const auto isPlayback = endsWith (name, "Playback Volume") || endsWith (name, "Playback Switch");
            const auto isCapture = endsWith (name, "Capture Volume") || endsWith (name, "Capture Switch");
            const auto isVolume = juce::String (name).endsWith (" Volume");

            if (! isPlayback && ! isCapture)
                continue;

            Control control;

            // The id from the list carries the numid: a dB query on a name alone
            // is not answered by every control backend.
            if (snd_ctl_elem_id_malloc (&control.id) < 0)
                continue;

            snd_ctl_elem_list_get_id (list.ptr, i, control.id);
            snd_ctl_elem_info_set_id (info.ptr, control.id);

            // True means that a slot has taken over the control together with its id. On false the
            // id still belongs to this loop pass and is freed below.
            const auto keep = [&]() -> bool
            {
                if (snd_ctl_elem_info (handle, info.ptr) < 0)
                    return false;

                const auto type = snd_ctl_elem_info_get_type (info.ptr);

                // The name alone does not decide: a volume must be an integer element and a switch
                // a boolean one, since readValue() and writeValue() use the integer field for
                // both.
                if (type != (isVolume ? SND_CTL_ELEM_TYPE_INTEGER : SND_CTL_ELEM_TYPE_BOOLEAN)
                    || ! snd_ctl_elem_info_is_readable (info.ptr))
                    return false;

                control.numid = snd_ctl_elem_id_get_numid (control.id);
                control.count = snd_ctl_elem_info_get_count (info.ptr);

                if (control.count == 0)
                    return false;

                if (isVolume)
                {
                    control.min = snd_ctl_elem_info_get_min (info.ptr);
                    control.max = snd_ctl_elem_info_get_max (info.ptr);

                    // Leaves max - min above zero for every volume kept, which getVolumeScalar()
                    // relies on when it divides by it.
                    if (control.max <= control.min)
                        return false;

                    // A failed query or an empty range just leaves hasDb false. The volume is
                    // still kept, and getVolumeScalar() works on it while the dB calls answer
                    // -ENOTSUP.
                    control.hasDb = snd_ctl_get_dB_range (handle, control.id, &control.dbMin, &control.dbMax) >= 0
                                    && control.dbMax > control.dbMin;
                }

                auto& side = sideFor (isPlayback ? MixerSide::output : MixerSide::input);
                // The number of values decides the slot: a volume with two values, left and right,
                // is the channel volume, and one with a single value is the master, whatever its
                // name says.
                auto& slot = isVolume ? (control.count > 1 ? side.channelVolume : side.masterVolume)
                                      : (control.count > 1 ? side.channelSwitch : side.masterSwitch);

                // The first of each kind wins; a card lists its main controls first.
                if (slot.has_value())
                    return false;

                slot = control;
                return true;
            }();

            if (! keep)
                snd_ctl_elem_id_free (control.id);
        }

        snd_ctl_elem_list_free_space (list.ptr);
    }

    // The volume's count goes before the switch's when they differ. A side with neither a channel
    // control nor a master has 0 channels.
    int AlsaCardControls::getChannelCount (MixerSide side) const
    {
        const auto& s = sideFor (side);

        for (auto* control : { &s.channelVolume, &s.channelSwitch })
            if (control->has_value())
                return (int) (*control)->count;

        return s.masterVolume.has_value() || s.masterSwitch.has_value() ? 1 : 0;
    }

    // Maps an element to a control and the position of its value. With a two-channel control,
    // element 2 gives index 1 and element 3 gives null; element 0 is the master or nothing. With a
    // master only, elements 1 to 8 all give the master at index 0, so setting one of them sets
    // them all. The pointer refers into the slots and lasts until the next findControls().
    const AlsaCardControls::Control* AlsaCardControls::pick (const std::optional<Control>& channel,
                                                             const std::optional<Control>& master,
                                                             unsigned element,
                                                             unsigned& index)
    {
        // Set before any return, because callers pass an uninitialised index.
        index = 0;

        if (element == 0)
            return master.has_value() ? &*master : nullptr;

        if (channel.has_value())
        {
            if (element > channel->count)
                return nullptr;

            index = element - 1;
            return &*channel;
        }

        // A card with a master only: every channel is the master.
        if (master.has_value() && element <= maxElement)
            return &*master;

        return nullptr;
    }

    const AlsaCardControls::Control* AlsaCardControls::volumeFor (MixerSide side, unsigned element, unsigned& index) const
    {
        const auto& s = sideFor (side);
        return pick (s.channelVolume, s.masterVolume, element, index);
    }

    const AlsaCardControls::Control* AlsaCardControls::switchFor (MixerSide side, unsigned element, unsigned& index) const
    {
        const auto& s = sideFor (side);
        return pick (s.channelSwitch, s.masterSwitch, element, index);
    }

    bool AlsaCardControls::hasVolume (MixerSide side, unsigned element) const
    {
        unsigned index;
        return volumeFor (side, element, index) != nullptr;
    }

    bool AlsaCardControls::hasVolumeDb (MixerSide side, unsigned element) const
    {
        unsigned index;
        const auto* control = volumeFor (side, element, index);
        return control != nullptr && control->hasDb;
    }

    bool AlsaCardControls::hasMute (MixerSide side, unsigned element) const
    {
        unsigned index;
        return switchFor (side, element, index) != nullptr;
    }

    // Reads the whole element and picks one value out of it. The value is left untouched on
    // failure.
    int AlsaCardControls::readValue (const Control& control, unsigned index, long& value)
    {
        AlsaPtr<snd_ctl_elem_value_t, snd_ctl_elem_value_free> v;

        if (snd_ctl_elem_value_malloc (&v.ptr) < 0)
            return -ENOMEM;

        snd_ctl_elem_value_set_id (v.ptr, control.id);

        if (const auto error = snd_ctl_elem_read (handle, v.ptr); error < 0)
            return error;

        // ALSA keeps booleans in the same field as integers, so this serves switches too, as 0 or
        // 1.
        value = snd_ctl_elem_value_get_integer (v.ptr, index);
        return 0;
    }

    // ALSA writes an element as a whole, so changing one channel takes a read, an edit and a
    // write. A change made by another program between the read and the write is overwritten.
    int AlsaCardControls::writeValue (const Control& control, unsigned index, long value)
    {
        AlsaPtr<snd_ctl_elem_value_t, snd_ctl_elem_value_free> v;

        if (snd_ctl_elem_value_malloc (&v.ptr) < 0)
            return -ENOMEM;

        snd_ctl_elem_value_set_id (v.ptr, control.id);

        // The other channels of the control are written back as they are.
        if (const auto error = snd_ctl_elem_read (handle, v.ptr); error < 0)
            return error;

        snd_ctl_elem_value_set_integer (v.ptr, index, value);
        const auto error = snd_ctl_elem_write (handle, v.ptr);
        // A successful write may return a positive number, meaning that the value changed; callers
        // expect 0 for success.
        return error < 0 ? error : 0;
    }

    int AlsaCardControls::getVolumeDb (MixerSide side, unsigned element, float& db)
    {
        unsigned index;
        const auto* control = volumeFor (side, element, index);

        if (control == nullptr)
            return -ENOENT;

        if (! control->hasDb)
            return -ENOTSUP;

        long raw = 0, db100 = 0;

        if (const auto error = readValue (*control, index, raw); error < 0)
            return error;

        if (const auto error = snd_ctl_convert_to_dB (handle, control->id, raw, &db100); error < 0)
            return error;

        // A "mute" gain at the bottom of the range is shown as the lowest level.
        if (db100 <= SND_CTL_TLV_DB_GAIN_MUTE && raw < control->max)
            snd_ctl_convert_to_dB (handle, control->id, raw + 1, &db100);

        // ALSA counts in hundredths of a dB: -1250 becomes -12.5.
        db = (float) db100 / 100.0f;
        return 0;
    }

    // Turns the level into a raw step, compares it with the card's current one and writes only on
    // a difference. After a failure changed is false as well.
    int AlsaCardControls::setVolumeDb (MixerSide side, unsigned element, float db, bool& changed)
    {
        changed = false;
        unsigned index;
        const auto* control = volumeFor (side, element, index);

        if (control == nullptr)
            return -ENOENT;

        if (! control->hasDb)
            return -ENOTSUP;

        // Has to come before the rounding, as NaN and infinity have no defined integer result.
        if (! std::isfinite (db))
            return -EINVAL;

        // Clamping to the control's own range means that a request beyond either end gets the end,
        // not an error.
        const auto wanted = juce::jlimit (control->dbMin, control->dbMax, (long) std::lround ((double) db * 100.0));

        // The nearest step: the raw values on either side of the wanted level,
        // whichever is closer in dB.
        long below = control->min, above = control->max;
        // The last argument is the rounding direction, down and then up. For -10.25 dB, wanted is
        // -1025; on a card with 1 dB steps these find the steps at -1100 and -1000.
        snd_ctl_convert_from_dB (handle, control->id, wanted, &below, -1);
        snd_ctl_convert_from_dB (handle, control->id, wanted, &above, 1);
        below = juce::jlimit (control->min, control->max, below);
        above = juce::jlimit (control->min, control->max, above);

        long raw = below;

        // Equal neighbours mean that the level falls exactly on a step or at an end. Otherwise the
        // distances are compared, here 25 for the upper step against 75 for the lower, so the
        // upper is taken. A tie, or a failed conversion, keeps the lower and quieter step.
        if (above != below)
        {
            long belowDb = 0, aboveDb = 0;

            if (snd_ctl_convert_to_dB (handle, control->id, below, &belowDb) >= 0
                && snd_ctl_convert_to_dB (handle, control->id, above, &aboveDb) >= 0
                && std::labs (aboveDb - wanted) < std::labs (wanted - belowDb))
                raw = above;
        }

        long current = 0;

        if (const auto error = readValue (*control, index, current); error < 0)
            return error;

        if (current == raw)
            return 0;

        if (const auto error = writeValue (*control, index, raw); error < 0)
            return error;

        changed = true;
        return 0;
    }

    int AlsaCardControls::getVolumeScalar (MixerSide side, unsigned element, float& scalar)
    {
        unsigned index;
        const auto* control = volumeFor (side, element, index);

        if (control == nullptr)
            return -ENOENT;

        long raw = 0;

        if (const auto error = readValue (*control, index, raw); error < 0)
            return error;

        // For a raw range of 0 to 64, a raw value of 16 gives 0.25. This is the position among the
        // steps, not a loudness. The clamp covers a driver that reports a value outside its own
        // range.
        scalar = (float) juce::jlimit (0.0, 1.0, (double) (raw - control->min) / (double) (control->max - control->min));
        return 0;
    }

    int AlsaCardControls::getMute (MixerSide side, unsigned element, bool& muted)
    {
        unsigned index;
        const auto* control = switchFor (side, element, index);

        if (control == nullptr)
            return -ENOENT;

        long on = 0;

        if (const auto error = readValue (*control, index, on); error < 0)
            return error;

        // A switch says whether sound passes: off is muted.
        muted = on == 0;
        return 0;
    }

    // On a card with only a master switch, muting any one channel mutes all of them, as pick()
    // returns the master for each.
    int AlsaCardControls::setMute (MixerSide side, unsigned element, bool muted, bool& changed)
    {
        changed = false;
        unsigned index;
        const auto* control = switchFor (side, element, index);

        if (control == nullptr)
            return -ENOENT;

        long on = 0;

        if (const auto error = readValue (*control, index, on); error < 0)
            return error;

        // The switch is on when sound passes, so the two sides agree when the card is already in
        // the wanted state and nothing is written.
        if ((on == 0) == muted)
            return 0;

        if (const auto error = writeValue (*control, index, muted ? 0 : 1); error < 0)
            return error;

        changed = true;
        return 0;
    }

    // Translates the driver's item number back to a mode through itemOfMode. On any error mode is
    // left as it was.
    int AlsaCardControls::getLoopbackRouting (unsigned& mode)
    {
        if (! loopback.has_value())
            return -ENOENT;

        AlsaPtr<snd_ctl_elem_value_t, snd_ctl_elem_value_free> v;

        if (snd_ctl_elem_value_malloc (&v.ptr) < 0)
            return -ENOMEM;

        snd_ctl_elem_value_set_id (v.ptr, loopback->id);

        if (const auto error = snd_ctl_elem_read (handle, v.ptr); error < 0)
            return error;

        const auto item = snd_ctl_elem_value_get_enumerated (v.ptr, 0);

        for (unsigned m = 0; m < 2; ++m)
        {
            if (loopback->itemOfMode[m] == item)
            {
                mode = m;
                return 0;
            }
        }

        // An item of the driver's that is neither routing.
        return -ERANGE;
    }

    // Copies plain numbers and no pointers, so the plan stays usable after the owner gives up its
    // lock, even if the slots are rebuilt meanwhile.
    std::optional<AlsaCardControls::LoopbackWrite> AlsaCardControls::planLoopbackWrite (unsigned mode) const
    {
        if (! loopback.has_value() || mode > 1)
            return std::nullopt;

        return LoopbackWrite { number, loopback->numid, loopback->itemOfMode[mode] };
    }

    int AlsaCardControls::writeLoopbackRouting (const LoopbackWrite& write, bool& changed)
    {
        changed = false;
        snd_ctl_t* own = nullptr;
        const auto name = "hw:" + std::to_string (write.cardNumber);

        // Mode 0 opens the handle for blocking use, unlike the one in open(); it is closed below
        // on each path that follows.
        if (const auto error = snd_ctl_open (&own, name.c_str(), 0); error < 0)
            return error;

        AlsaPtr<snd_ctl_elem_value_t, snd_ctl_elem_value_free> v;
        auto error = snd_ctl_elem_value_malloc (&v.ptr);

        if (error >= 0)
        {
            // The numid alone identifies the element, so no id has to be shared with the card
            // object.
            snd_ctl_elem_value_set_numid (v.ptr, write.numid);
            error = snd_ctl_elem_read (own, v.ptr);
        }

        if (error >= 0)
        {
            // The old item is read just to fill in changed; the write goes ahead even when it
            // equals the new one.
            const auto before = snd_ctl_elem_value_get_enumerated (v.ptr, 0);
            snd_ctl_elem_value_set_enumerated (v.ptr, 0, write.item);
            error = snd_ctl_elem_write (own, v.ptr);
            changed = error >= 0 && before != write.item;
        }

        snd_ctl_close (own);
        return error < 0 ? error : 0;
    }

    // ALSA may fill fewer descriptors than it announced, or fail with a negative number; the
    // vector is cut to what was filled, and is empty on failure.
    std::vector<pollfd> AlsaCardControls::getPollDescriptors()
    {
        const auto count = snd_ctl_poll_descriptors_count (handle);
        std::vector<pollfd> descriptors ((size_t) juce::jmax (0, count));

        if (count > 0)
            descriptors.resize ((size_t) juce::jmax (0, snd_ctl_poll_descriptors (handle, descriptors.data(), (unsigned) count)));

        return descriptors;
    }

    // Drains the event queue first and then works out the changes, so many events on one control
    // become a single Change. An error while draining returns before anything is added to changes.
    int AlsaCardControls::readEvents (std::vector<pollfd>& descriptors, std::vector<Change>& changes)
    {
        unsigned short revents = 0;

        if (! descriptors.empty())
        {
            // ALSA translates the polled flags itself, so this needs the same descriptors that
            // getPollDescriptors() gave, with revents filled in by the poll.
            if (const auto error = snd_ctl_poll_descriptors_revents (handle, descriptors.data(), (unsigned) descriptors.size(), &revents); error < 0)
                return error;
        }

        if ((revents & (POLLERR | POLLNVAL | POLLHUP)) != 0)
            return -ENODEV;

        AlsaPtr<snd_ctl_event_t, snd_ctl_event_free> event;

        if (snd_ctl_event_malloc (&event.ptr) < 0)
            return -ENOMEM;

        std::map<unsigned, bool> changedNumids;
        auto controlsChanged = false;

        for (;;)
        {
            const auto result = snd_ctl_read (handle, event.ptr);

            if (result == 0 || result == -EAGAIN)
                break;

            if (result < 0)
                return result;

            if (snd_ctl_event_get_type (event.ptr) != SND_CTL_EVENT_ELEM)
                continue;

            const auto mask = snd_ctl_event_elem_get_mask (event.ptr);

            // The remove mask has all its bits set, the value bit among them, so it must be tested
            // before the value bit or a removal would pass for a change of value.
            if (mask == SND_CTL_EVENT_MASK_REMOVE || (mask & (SND_CTL_EVENT_MASK_ADD | SND_CTL_EVENT_MASK_INFO)) != 0)
                controlsChanged = true;
            else if ((mask & SND_CTL_EVENT_MASK_VALUE) != 0)
                changedNumids[snd_ctl_event_elem_get_numid (event.ptr)] = true;
        }

        // Must run before the loop below, which takes addresses and numids from the slots. After a
        // rebuild the old numids say little, so every control present is reported as changed.
        if (controlsChanged)
            findControls();

        for (auto side : { MixerSide::input, MixerSide::output })
        {
            const auto& s = sideFor (side);

            for (const auto& [control, isVolume] : { std::pair { &s.channelVolume, true },
                                                     std::pair { &s.masterVolume, true },
                                                     std::pair { &s.channelSwitch, false },
                                                     std::pair { &s.masterSwitch, false } })
            {
                if (! control->has_value() || (! controlsChanged && changedNumids.count ((*control)->numid) == 0))
                    continue;

                Change change { side, isVolume, {}, false };

                // Lets pick() tell which elements lead to this control, so reports agree with what
                // the getters answer. For a two-channel volume beside a master, the channel
                // control reports 1 and 2 and the master 0; a master alone reports 0 to 8.
                for (unsigned element = 0; element <= maxElement; ++element)
                {
                    unsigned index;
                    const auto* found = isVolume ? volumeFor (side, element, index) : switchFor (side, element, index);

                    if (found == &**control)
                        change.elements.push_back (element);
                }

                changes.push_back (std::move (change));
            }
        }

        // Side and volume carry no meaning in this entry; the loopback flag at the end marks it.
        if (loopback.has_value() && (controlsChanged || changedNumids.count (loopback->numid) != 0))
            changes.push_back ({ MixerSide::output, false, {}, true });

        return 0;
    }

} // namespace vtr4
