// The Linux backend's audio-object properties: what each card answers (its
// names, its streams' shape, volume and mute through its ALSA controls) and
// the card's own control events turned into property changes.

#include "backends/linux/LinuxBackend.h"

#include "platform/CFInternals.h"
#include "platform/PlatformState.h"
#include "platform/PropertyData.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace vtr4
{

    namespace
    {
        // Reduces a scope to one of two mixer sides. Whatever sideOfScope does not number 0 counts
        // as output, so the callers have no third case to handle.
        MixerSide sideOf (UInt32 scope)
        {
            return sideOfScope (scope) == 0 ? MixerSide::input : MixerSide::output;
        }

        // The order used for a card's channels array and for the side numbers given to the levels:
        // 0 is input, 1 is output. levelRose and CardShape read the same numbers back, so a change
        // here has to be made there too.
        int indexOf (MixerSide side)
        {
            return side == MixerSide::input ? 0 : 1;
        }

        // Turns a failure of the card's controls into a property status. Errors arrive as negative
        // errno values, so -ENODEV (-19) is negated to 19 and matches its case. Callers test for
        // error < 0 first, because a 0 passed here would come out as an unspecified error.
        OSStatus statusFor (int error)
        {
            switch (-error)
            {
                // These three mean that the device or its handle is gone, so the caller hears the
                // same status as for an object id that findCard does not know.
                case ENODEV:
                case ENXIO:
                case EBADFD:
                    return kAudioHardwareBadObjectError;
                case ENOENT:
                    return kAudioHardwareUnknownPropertyError;
                case ENOTSUP:
                    return kAudioHardwareUnsupportedOperationError;
                case EINVAL:
                    return kAudioHardwareIllegalOperationError;
                default:
                    return kAudioHardwareUnspecifiedError;
            }
        }

        /** The routing control's refusal as the status of a control request
        the panel sent itself would be, so that the user is told the same. */
        IOReturn requestStatusFor (int error)
        {
            // Takes negative errno values as statusFor does, but answers with IOKit codes. EPIPE
            // is how Linux reports a stalled USB control request. ENOENT means a missing device
            // here, where statusFor reads it as an unknown property.
            switch (-error)
            {
                case EPIPE:
                    return kIOUSBPipeStalled;
                case ETIMEDOUT:
                    return kIOReturnTimeout;
                case EBUSY:
                    return kIOReturnBusy;
                case ENODEV:
                case ENXIO:
                case EBADFD:
                case ENOENT:
                    return kIOReturnNoDevice;
                default:
                    return kIOReturnIOError;
            }
        }

        /** What the decoder asks of a card: its controls, by ALSA's names. */
        struct CardShape final : PropertyOwner
        {
            // Keeps a reference to the channel counts and a plain pointer to the controls and
            // copies neither, so a shape must not outlive its card. resolve builds one as a
            // temporary for a single decodeProperty call.
            CardShape (const int (&channelCounts)[2], const AlsaCardControls* cardControls, bool usb)
                : channels (channelCounts),
                  controls (cardControls),
                  onUsb (usb)
            {
            }

            // A side without channels is not served: with counts of 0 and 2, side 0 answers false
            // and side 1 answers true.
            bool servesSide (int side) const override
            {
                return channels[side] > 0;
            }

            bool hasControl (PropertyKind kind, int side, UInt32 element) const override
            {
                // A card may have no controls at all, and then each kind asked about here is
                // denied. The volume, mute and routing cases further down use card->controls
                // without testing it, so they depend on resolve not returning those kinds for such
                // a card.
                if (controls == nullptr)
                    return false;

                const auto mixerSide = side == 0 ? MixerSide::input : MixerSide::output;

                // A volume without a dB range has no dB property: a raw value
                // read as dB would be wrong, and none can be set.
                if (kind == PropertyKind::volumeDb)
                    return controls->hasVolumeDb (mixerSide, element);

                if (kind == PropertyKind::volumeScalar)
                    return controls->hasVolume (mixerSide, element);

                // Kinds other than the two volumes and mute end here as false, whatever the card's
                // controls offer.
                return kind == PropertyKind::mute && controls->hasMute (mixerSide, element);
            }

            // On any scope: which side's streams answer is the streams' to say.
            bool answersRateOn (PropertyKind, AudioObjectPropertyScope) const override
            {
                return true;
            }

            bool isOnUsb() const override { return onUsb; }

            bool hasLoopbackRouting() const override { return controls != nullptr && controls->hasLoopbackRouting(); }

            // Through the audio server, whatever the card's controls.
            bool canMeterLevels() const override { return true; }

            const int (&channels)[2];
            const AlsaCardControls* controls;
            const bool onUsb;
        };
    } // namespace

    //==============================================================================
    LinuxBackend::Card* LinuxBackend::findCard (AudioObjectID object)
    {
        // A linear search, since the cards are keyed by a string and not by object id. The pointer
        // leads into the container, so callers hold the lock for as long as they use it and drop
        // it before unlocking.
        for (auto& c : cards)
            if (c.second.id == object)
                return &c.second;

        return nullptr;
    }

    std::vector<AudioObjectID> LinuxBackend::getAudioObjects()
    {
        const std::lock_guard<std::mutex> guard (lock);
        std::vector<AudioObjectID> ids;

        for (auto& c : cards)
            ids.push_back (c.second.id);

        // Sorted by id, so that the order of the list does not depend on how the cards are keyed.
        std::sort (ids.begin(), ids.end());
        return ids;
    }

    // The answer holds for the moment of the call: once the lock is released the card can be
    // withdrawn, so the other methods look the object up again for themselves.
    bool LinuxBackend::hasAudioObject (AudioObjectID object)
    {
        const std::lock_guard<std::mutex> guard (lock);
        return findCard (object) != nullptr;
    }

    // Answers 0 when no known USB device holds the card, which resolve takes to mean that the card
    // is not on USB. It takes no lock itself; its callers here already hold it.
    UInt32 LinuxBackend::usbLocationOf (const Card& card) const
    {
        // Its key is the device's location in the platform's registry.
        const auto found = usbDeviceHolding (card.uid.toStdString());
        // The registry key is narrowed to 32 bits, the width of the location property.
        return found != usbDevices.end() ? (UInt32) found->second.key : 0;
    }

    // The common first step of the size, read and write methods, so that all three agree on which
    // properties a card has. It is called with the lock held, since the shape it builds refers to
    // the card's own fields.
    PropertyKind LinuxBackend::resolve (const Card& card, const AudioObjectPropertyAddress& address) const
    {
        // Only the location's own selector asks whether the card is on USB,
        // and finding its USB device walks every device the backend knows.
        const auto onUsb = address.mSelector == kAudioDevicePropertyUSBLocationID && usbLocationOf (card) != 0;
        return decodeProperty (address, CardShape (card.channels, card.controls.get(), onUsb)).kind;
    }

    // The sizes given here have to match what getPropertyData writes for the same address, as a
    // caller may size its buffer from this answer.
    OSStatus LinuxBackend::getPropertyDataSize (AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32& size)
    {
        const std::lock_guard<std::mutex> guard (lock);
        auto* card = findCard (object);

        if (card == nullptr)
            return kAudioHardwareBadObjectError;

        switch (resolve (*card, address))
        {
            case PropertyKind::uid:
            case PropertyKind::name:
            case PropertyKind::manufacturer:
                // The size of the reference, not of the text: 8 bytes on a 64-bit system, however
                // long the name is.
                size = (UInt32) sizeof (CFStringRef);
                return kAudioHardwareNoError;

            case PropertyKind::streamConfiguration:
                // The argument counts buffers, not channels. A side with 8 channels asks for the
                // size of a list with one buffer, and a side with none asks for the size of an
                // empty list; neither is an error.
                size = propertyData::bufferListSize (card->channels[indexOf (sideOf (address.mScope))] > 0 ? 1u : 0u);
                return kAudioHardwareNoError;

            case PropertyKind::usbLocation:
            case PropertyKind::volumeDb:
            case PropertyKind::volumeScalar:
            case PropertyKind::mute:
            case PropertyKind::loopbackRouting:
            case PropertyKind::levelMetering:
            case PropertyKind::peakLevel:
                // Each of these is a single UInt32 or Float32, so they share one size.
                size = 4;
                return kAudioHardwareNoError;

            case PropertyKind::nominalRate:
            case PropertyKind::physicalFormat:
                // Called with the lock held. std::mutex is not recursive, so getRateDataSize must
                // not take it again.
                return getRateDataSize (*card, address, size);

            case PropertyKind::playThru:
            case PropertyKind::dataSource:
            case PropertyKind::unknown:
                break;
        }

        return kAudioHardwareUnknownPropertyError;
    }

    // On entry ioSize is the room in the buffer, and on success it becomes the number of bytes
    // written. The cases handled here check the room before they write, and leave both ioSize and
    // the data alone when they fail. A failed control read also returns before anything is
    // written.
    OSStatus LinuxBackend::getPropertyData (AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32& ioSize, void* data)
    {
        const std::lock_guard<std::mutex> guard (lock);
        auto* card = findCard (object);

        if (card == nullptr)
            return kAudioHardwareBadObjectError;

        const auto property = resolve (*card, address);
        // Reads accept a buffer larger than needed, unlike writes, which ask for the exact size.
        // With ioSize at 8, a four-byte value passes and ioSize is then set to 4.
        const auto need = [&ioSize] (UInt32 bytes)
        { return ioSize >= bytes; };

        switch (property)
        {
            case PropertyKind::uid:
            case PropertyKind::name:
            case PropertyKind::manufacturer:
            {
                if (! need (sizeof (CFStringRef)))
                    return kAudioHardwareBadPropertySizeError;

                const auto& text = property == PropertyKind::uid ? card->uid : property == PropertyKind::name ? card->name
                                                                                                              : card->manufacturer;
                propertyData::write (data, cf::makeString (text));
                ioSize = sizeof (CFStringRef);
                return kAudioHardwareNoError;
            }

            case PropertyKind::usbLocation:
            {
                if (! need (sizeof (UInt32)))
                    return kAudioHardwareBadPropertySizeError;

                propertyData::write (data, usbLocationOf (*card));
                ioSize = sizeof (UInt32);
                return kAudioHardwareNoError;
            }

            case PropertyKind::levelMetering:
            case PropertyKind::peakLevel:
            {
                if (! need (4))
                    return kAudioHardwareBadPropertySizeError;

                const auto side = indexOf (sideOf (address.mScope));
                const auto measuring = levels.isMeasuring (card->number, side);

                // Both kinds take four bytes but differ in type: the switch is a UInt32 of 1 or 0,
                // the peak a Float32. A peak asked for while its side is not measured is refused
                // as not running, so that the caller cannot mistake a zero for silence.
                if (property == PropertyKind::levelMetering)
                    propertyData::write (data, (UInt32) (measuring ? 1 : 0));
                else if (measuring)
                    propertyData::write (data, (Float32) levels.readPeak (card->number, side, (int) address.mElement));
                else
                    return kAudioHardwareNotRunningError;

                ioSize = 4;
                return kAudioHardwareNoError;
            }

            case PropertyKind::streamConfiguration:
            {
                const auto channels = (UInt32) card->channels[indexOf (sideOf (address.mScope))];
                // The same expression as in getPropertyDataSize, so a buffer of the size announced
                // there is large enough here.
                const auto size = propertyData::bufferListSize (channels > 0 ? 1u : 0u);

                if (! need (size))
                    return kAudioHardwareBadPropertySizeError;

                propertyData::writeStreamConfiguration (data, channels);

                ioSize = size;
                return kAudioHardwareNoError;
            }

            case PropertyKind::volumeDb:
            case PropertyKind::volumeScalar:
            {
                if (! need (4))
                    return kAudioHardwareBadPropertySizeError;

                float value = 0.0f;
                const auto side = sideOf (address.mScope);
                // Both readings use the same side and element and differ in their unit alone, so
                // one error check and one four-byte write serve them both.
                const auto error = property == PropertyKind::volumeDb ? card->controls->getVolumeDb (side, address.mElement, value)
                                                                      : card->controls->getVolumeScalar (side, address.mElement, value);

                if (error < 0)
                    return statusFor (error);

                propertyData::write (data, (Float32) value);
                ioSize = 4;
                return kAudioHardwareNoError;
            }

            case PropertyKind::mute:
            {
                if (! need (4))
                    return kAudioHardwareBadPropertySizeError;

                bool muted = false;

                if (const auto error = card->controls->getMute (sideOf (address.mScope), address.mElement, muted); error < 0)
                    return statusFor (error);

                propertyData::write (data, (UInt32) (muted ? 1 : 0));
                ioSize = 4;
                return kAudioHardwareNoError;
            }

            case PropertyKind::loopbackRouting:
            {
                if (! need (4))
                    return kAudioHardwareBadPropertySizeError;

                unsigned mode = 0;

                if (const auto error = card->controls->getLoopbackRouting (mode); error < 0)
                    return statusFor (error);

                propertyData::write (data, (UInt32) mode);
                ioSize = 4;
                return kAudioHardwareNoError;
            }

            case PropertyKind::nominalRate:
            case PropertyKind::physicalFormat:
                // The rate code checks and sets ioSize itself. The card pointer stays valid for it
                // because the lock is held until it returns.
                return getRateData (*card, address, ioSize, data);

            case PropertyKind::playThru:
            case PropertyKind::dataSource:
            case PropertyKind::unknown:
                break;
        }

        return kAudioHardwareUnknownPropertyError;
    }

    // Works in two stages. Under the lock it finds the card, sets volume or mute at once, and
    // merely notes what a rate, metering or routing write needs. After unlocking it carries out
    // the noted work and tells the listeners. The card pointer must not be used in the second
    // stage, as the card may be withdrawn by then.
    OSStatus LinuxBackend::setPropertyData (AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 size, const void* data)
    {
        // The addresses to announce. It stays empty when a volume, mute or routing write changes
        // nothing, so setting the value already in force is not announced from here.
        std::vector<AudioObjectPropertyAddress> changed;
        auto isRate = false;
        // The plan is kept by value, and the write that uses it is a static method, so it needs
        // neither the lock nor the card's controls object.
        std::optional<AlsaCardControls::LoopbackWrite> loopbackWrite;
        std::optional<std::pair<PipeWireLevels::Card, bool>> metering;

        {
            const std::lock_guard<std::mutex> guard (lock);
            auto* card = findCard (object);

            if (card == nullptr)
                return kAudioHardwareBadObjectError;

            const auto side = sideOf (address.mScope);

            switch (resolve (*card, address))
            {
                case PropertyKind::nominalRate:
                case PropertyKind::physicalFormat:
                    // Only noted here. The size is not checked in this switch, because setRate is
                    // given the size and the data as they came.
                    isRate = true;
                    break;

                case PropertyKind::volumeDb:
                {
                    if (size != 4)
                        return kAudioHardwareBadPropertySizeError;

                    bool didChange = false;

                    if (const auto error = card->controls->setVolumeDb (side, address.mElement, propertyData::read<Float32> (data), didChange); error < 0)
                        return statusFor (error);

                    // The decibel and scalar properties are two views of one control, so a change
                    // to the first is announced for both, on the same scope and element.
                    if (didChange)
                        changed = { address, { kAudioDevicePropertyVolumeScalar, address.mScope, address.mElement } };

                    break;
                }

                case PropertyKind::mute:
                {
                    if (size != 4)
                        return kAudioHardwareBadPropertySizeError;

                    bool didChange = false;

                    // Any value other than 0 mutes, not just 1.
                    if (const auto error = card->controls->setMute (side, address.mElement, propertyData::read<UInt32> (data) != 0, didChange); error < 0)
                        return statusFor (error);

                    if (didChange)
                        changed = { address };

                    break;
                }

                case PropertyKind::loopbackRouting:
                {
                    if (size != 4)
                        return kAudioHardwareBadPropertySizeError;

                    // An empty plan means that the requested value cannot be written on this card.
                    // It is refused here, before any request is sent.
                    loopbackWrite = card->controls->planLoopbackWrite (propertyData::read<UInt32> (data));

                    if (! loopbackWrite.has_value())
                        return kAudioHardwareIllegalOperationError;

                    break;
                }

                case PropertyKind::levelMetering:
                {
                    if (size != 4)
                        return kAudioHardwareBadPropertySizeError;

                    // The card's identity is copied while the lock is held, so that setMeasuring
                    // can be called after unlocking without touching the card.
                    metering = { meteringIdentityOf (*card), propertyData::read<UInt32> (data) != 0 };
                    break;
                }

                case PropertyKind::playThru:
                case PropertyKind::dataSource:
                case PropertyKind::peakLevel:
                case PropertyKind::unknown:
                    return kAudioHardwareUnknownPropertyError;

                // These can be read but not set. The scalar volume is among them: a new volume has
                // to be written through the decibel property.
                case PropertyKind::uid:
                case PropertyKind::name:
                case PropertyKind::manufacturer:
                case PropertyKind::usbLocation:
                case PropertyKind::streamConfiguration:
                case PropertyKind::volumeScalar:
                    return kAudioHardwareUnsupportedOperationError;
            }
        }

        // The rate is set with the lock released, and the object id is passed on in place of the
        // card pointer, which is no longer protected. This returns at once, so nothing below runs
        // for a rate.
        if (isRate)
            return setRate (object, address, size, data);

        // The levels' client takes the backend's lock to tell of a rise: it
        // is asked without that lock held.
        if (metering.has_value())
        {
            levels.setMeasuring (metering->first, indexOf (sideOf (address.mScope)), metering->second);
            // Announced even when the switch already had this value, since setMeasuring is not
            // asked whether anything changed.
            changed = { address };
        }

        if (loopbackWrite.has_value())
        {
            bool didChange = false;

            // A failure returns before the announcement. It goes through requestStatusFor and not
            // statusFor, so a stalled request is reported as a pipe stall and not as an
            // unspecified error.
            if (const auto error = AlsaCardControls::writeLoopbackRouting (*loopbackWrite, didChange); error < 0)
                return requestStatusFor (error);

            // Announced on the global scope and main element whatever address the caller used,
            // which is also how readCardEvents announces a routing change.
            if (didChange)
                changed = { { kAudioDevicePropertyLoopbackRouting, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain } };
        }

        // The card's own event follows too; the listeners hear this one at once.
        if (! changed.empty())
            PlatformState::get().listeners.notify (object, std::move (changed));

        return kAudioHardwareNoError;
    }

    // Describes the card to the levels by its number and, when a USB device holds it, by that
    // device's vendor and product ids. It reads cards and usbDevices, so it is called with the
    // lock held.
    PipeWireLevels::Card LinuxBackend::meteringIdentityOf (const Card& card) const
    {
        PipeWireLevels::Card identity;
        identity.number = card.number;

        for (const auto& [path, c] : cards)
        {
            // Compared by address to recover the key under which the card is stored. The argument
            // must therefore be the entry inside cards: a copy would match nothing and come back
            // with the number alone.
            if (&c != &card)
                continue;

            // A card that no USB device holds is not an error; its vendor and product ids keep the
            // values they were created with.
            if (const auto holder = usbDeviceHolding (path); holder != usbDevices.end())
            {
                identity.vendorId = holder->second.identity.vendorId;
                identity.productId = holder->second.identity.productId;
            }
        }

        return identity;
    }

    // Called by the levels with their own numbering and turned into a property change. For side 1
    // and channel 3, the card's listeners hear of the peak level on the output scope, element 3.
    // The lock covers the lookup alone and is released before the listeners are told.
    void LinuxBackend::levelRose (int cardNumber, int side, int channel)
    {
        // Stays 0 when no card has this number, for example because it was withdrawn in the
        // meantime, and then nobody is told.
        AudioObjectID object = 0;

        {
            const std::lock_guard<std::mutex> guard (lock);

            for (const auto& [path, card] : cards)
                if (card.number == cardNumber)
                    object = card.id;
        }

        if (object != 0)
            PlatformState::get().listeners.notify (object, { { kAudioDevicePropertyPeakLevel, side == 0 ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput, (UInt32) channel } });
    }

    // Drains one card's pending control events under the lock and acts on them after releasing it,
    // whether that means withdrawing the card or telling the listeners.
    void LinuxBackend::readCardEvents (AudioObjectID object, std::vector<pollfd>& descriptors)
    {
        std::vector<AlsaCardControls::Change> changes;
        // A copy of the card's key, set when reading fails. The withdrawal waits until the loop
        // and the lock are left, because the loop still refers to an entry of cards.
        std::string gone;

        {
            const std::lock_guard<std::mutex> guard (lock);

            for (auto& c : cards)
            {
                // A card without controls has no events to read. It is passed over even if its id
                // matches, and the method then ends without doing anything.
                if (c.second.id != object || c.second.controls == nullptr)
                    continue;

                // The card was pulled out: its handle is finished. udev says when
                // it comes back.
                if (c.second.controls->readEvents (descriptors, changes) < 0)
                    gone = c.first;

                break;
            }
        }

        if (! gone.empty())
        {
            // Changes gathered before the failure are dropped with the card and not announced.
            withdrawCard (gone);
            return;
        }

        auto& listeners = PlatformState::get().listeners;

        for (auto& change : changes)
        {
            // One list for each change, so that its properties are announced together. A volume
            // change on input elements 1 and 2 gives four addresses: decibels and scalar for
            // element 1, then both for element 2.
            std::vector<AudioObjectPropertyAddress> addresses;
            const auto scope = change.side == MixerSide::input ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput;

            // Routing belongs to the whole card, so it does not use the side's scope. It is added
            // apart from the elements, so a change that names no element is still announced.
            if (change.loopback)
                addresses.push_back ({ kAudioDevicePropertyLoopbackRouting, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain });

            for (auto element : change.elements)
            {
                if (change.volume)
                {
                    addresses.push_back ({ kAudioDevicePropertyVolumeDecibels, scope, element });
                    addresses.push_back ({ kAudioDevicePropertyVolumeScalar, scope, element });
                }
                else
                {
                    // A change not marked as volume is taken as mute for each element it lists, so
                    // a new kind of element change would need a branch of its own here.
                    addresses.push_back ({ kAudioDevicePropertyMute, scope, element });
                }
            }

            // A change with neither routing nor elements leaves the list empty, and the listeners
            // are not called for it.
            if (! addresses.empty())
                listeners.notify (object, std::move (addresses));
        }
    }

} // namespace vtr4
