/*
 * Answers the property calls of simulated Core Audio objects from plain values kept in memory.
 * Each object holds its own nominal rate and format, while volume, mute, test signal and metering
 * state sit in a two-entry array indexed by direction, 0 for input and 1 for output. A property
 * read or write first finds the object by id, then resolve turns the address into a kind, side and
 * channel, and a switch fetches or stores the value. Setters add to a list of changes and leave it
 * to the caller to tell the listeners.
 */
#include "backends/virtual/VirtualAudioDevice.h"

#include "platform/CFInternals.h"
#include "platform/InterfaceSampleRates.h"
#include "platform/PropertyData.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

namespace vtr4
{

    VirtualAudioDevice::VirtualAudioDevice (const VirtualAudioSpec& s, AudioObjectID firstObjectId, UInt32 location) : spec (s),
                                                                                                                       usbLocation (location)
    {
        // Split objects start from the same 4-channel, 24-bit format, 4 * 24 / 8 = 12 bytes per
        // frame. Each then keeps its own copy, so a later change on one leaves the other alone.
        const auto format = makeFormat (spec.nominalRate, 4, 24);

        // Splitting needs both directions as well as the flag; a one-way device gets a single
        // object even with separateObjects set. With firstObjectId 40, a split device owns 40 for
        // input and 41 for output, a joined one just 40.
        if (spec.separateObjects && spec.hasInput && spec.hasOutput)
        {
            objects.push_back ({ firstObjectId, true, false, spec.nominalRate, format });
            objects.push_back ({ firstObjectId + 1, false, true, spec.nominalRate, format });
        }
        else
        {
            objects.push_back ({ firstObjectId, spec.hasInput, spec.hasOutput, spec.nominalRate, format });
        }
    }

    std::vector<AudioObjectID> VirtualAudioDevice::getObjectIds() const
    {
        std::vector<AudioObjectID> ids;

        for (auto& o : objects)
            ids.push_back (o.id);

        return ids;
    }

    bool VirtualAudioDevice::ownsObject (AudioObjectID object) const
    {
        return findObject (object) != nullptr;
    }

    // Gives the first object serving the side, or 0 when none does. hasSide, getNominalRate and
    // setSignal lean on that 0, so 0 must not be handed out as an object id.
    AudioObjectID VirtualAudioDevice::getObjectFor (AudioSide side) const
    {
        for (auto& o : objects)
            if (side == AudioSide::input ? o.input : o.output)
                return o.id;

        return 0;
    }

    bool VirtualAudioDevice::hasSide (AudioSide side) const
    {
        return getObjectFor (side) != 0;
    }

    // Channels count from 1 here: 2 picks the second slot and any other number falls to the first.
    // peakDb takes 0 or 1 instead.
    float VirtualAudioDevice::getVolumeDb (AudioSide side, int channel) const
    {
        return sides[side == AudioSide::input ? 0 : 1].volumeDb[channel == 2 ? 1 : 0];
    }

    bool VirtualAudioDevice::isMuted (AudioSide side, int channel) const
    {
        return sides[side == AudioSide::input ? 0 : 1].mute[channel == 2 ? 1 : 0] != 0;
    }

    double VirtualAudioDevice::getNominalRate (AudioSide side) const
    {
        const auto* o = findObject (getObjectFor (side));
        return o != nullptr ? o->nominalRate : 0.0;
    }

    // Silence is minus infinity, which lies below any finite level. Side and channel are used
    // directly as array indexes, so callers must pass 0 or 1.
    float VirtualAudioDevice::peakDb (int side, int channel) const
    {
        const auto& signal = sides[side].signalDb;
        return signal.has_value() ? (*signal)[(size_t) channel] : -std::numeric_limits<float>::infinity();
    }

    // Reports the channels that are armed and have reached the wake level, then disarms them, so a
    // steady tone wakes a reader once and not at every check. A channel is armed again when
    // getPropertyData reads a lower peak, or when metering goes from off to on.
    void VirtualAudioDevice::wakeListeners (const Object& o, int side, std::vector<Change>& changes)
    {
        auto& s = sides[side];

        if (! s.metering)
            return;

        // One change carries both channels, so two that cross together make one notice with two
        // addresses.
        Change change { o.id, {} };

        for (auto channel = 0; channel < 2; ++channel)
        {
            if (s.wakeArmed[channel] && peakDb (side, channel) >= kAudioPeakLevelWakeDecibels)
            {
                s.wakeArmed[channel] = false;
                // Slot 0 is element 1 in the address, the reverse of the subtraction in resolve.
                change.addresses.push_back ({ kAudioDevicePropertyPeakLevel,
                                              side == 0 ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput,
                                              (UInt32) channel + 1 });
            }
        }

        if (! change.addresses.empty())
            changes.push_back (std::move (change));
    }

    void VirtualAudioDevice::setSignal (AudioSide side, std::optional<std::array<float, 2>> peaks, std::vector<Change>& changes)
    {
        const auto index = side == AudioSide::input ? 0 : 1;
        // Stored before the wake check, which reads the new peaks through peakDb. The level is
        // kept even with metering off, and is then found by the check that runs when metering is
        // switched on.
        sides[index].signalDb = peaks;

        if (const auto* o = findObject (getObjectFor (side)))
            wakeListeners (*o, index, changes);
    }

    std::optional<std::array<float, 2>> VirtualAudioDevice::getSignal (AudioSide side) const
    {
        return sides[side == AudioSide::input ? 0 : 1].signalDb;
    }

    bool VirtualAudioDevice::isMetering (AudioSide side) const
    {
        return sides[side == AudioSide::input ? 0 : 1].metering;
    }

    // Leaves volume, mute, signal and the armed flags as they are; the flags are set afresh when
    // metering next goes from off to on.
    void VirtualAudioDevice::stopMetering()
    {
        for (auto& s : sides)
            s.metering = false;
    }

    bool VirtualAudioDevice::isSupportedRate (double rate)
    {
        return isInterfaceSampleRate (rate);
    }

    // Takes two layouts: 4 channels at 24 bits, 12 bytes per frame, and 2 channels at 16 bits, 4
    // bytes per frame. The flags must match exactly, so float, big-endian or non-interleaved data
    // is refused, as is 24-bit audio padded to 32 bits, whose 16 bytes per frame differ from the
    // 12 expected. mReserved is not looked at.
    bool VirtualAudioDevice::isSupportedFormat (const AudioStreamBasicDescription& f)
    {
        const auto shapeOk = (f.mChannelsPerFrame == 4 && f.mBitsPerChannel == 24)
                             || (f.mChannelsPerFrame == 2 && f.mBitsPerChannel == 16);

        return f.mFormatID == kAudioFormatLinearPCM
               && f.mFormatFlags == (kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked)
               && f.mFramesPerPacket == 1
               && shapeOk
               && f.mBytesPerFrame == f.mChannelsPerFrame * f.mBitsPerChannel / 8
               && f.mBytesPerPacket == f.mBytesPerFrame
               && isSupportedRate (f.mSampleRate);
    }

    AudioStreamBasicDescription VirtualAudioDevice::makeFormat (double rate, UInt32 channels, UInt32 bits)
    {
        // The braces zero what is not set below, mReserved among it.
        AudioStreamBasicDescription f {};
        f.mSampleRate = rate;
        f.mFormatID = kAudioFormatLinearPCM;
        f.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
        f.mBytesPerFrame = channels * bits / 8;
        f.mBytesPerPacket = f.mBytesPerFrame;
        f.mFramesPerPacket = 1;
        f.mChannelsPerFrame = channels;
        f.mBitsPerChannel = bits;
        return f;
    }

    // The pointer stays good for the life of the device, because the object list is filled in the
    // constructor alone. Adding or removing objects later would break callers that hold one.
    const VirtualAudioDevice::Object* VirtualAudioDevice::findObject (AudioObjectID object) const
    {
        for (auto& o : objects)
            if (o.id == object)
                return &o;

        return nullptr;
    }

    VirtualAudioDevice::Object* VirtualAudioDevice::findObject (AudioObjectID object)
    {
        // Lets both overloads share one search. Dropping const is allowed because this overload
        // runs on a non-const device, so the object found is not const either.
        return const_cast<Object*> (static_cast<const VirtualAudioDevice&> (*this).findObject (object));
    }

    // Describes the object to decodeProperty through a small PropertyOwner and passes back what it
    // decides. Callers must look at the kind before they use side or channel, which mean nothing
    // for an unknown property.
    PropertyKind VirtualAudioDevice::resolve (const Object& o, const AudioObjectPropertyAddress& a, int& side, int& channel) const
    {
        struct Shape final : PropertyOwner
        {
            Shape (const Object& ob, bool usb) : object (ob),
                                                 onUsb (usb) {}

            bool servesSide (int s) const override
            {
                return s == 0 ? object.input : object.output;
            }

            bool hasControl (PropertyKind kind, int, UInt32 element) const override
            {
                // Volume and mute exist on elements 1 and 2 alone, with no control on the main
                // element. That matches the two slots each side has for them.
                if (kind == PropertyKind::volumeDb || kind == PropertyKind::volumeScalar || kind == PropertyKind::mute)
                    return element == 1 || element == 2;

                if (kind == PropertyKind::playThru)
                    return element <= 2;

                return kind == PropertyKind::dataSource && element == kAudioObjectPropertyElementMain;
            }

            bool answersRateOn (PropertyKind kind, AudioObjectPropertyScope scope) const override
            {
                // The nominal rate belongs to the whole object, so the global scope answers for
                // it. The physical format gets no such pass: short of the wildcard, it needs a
                // scope whose side this object serves.
                if (scope == kAudioObjectPropertyScopeWildcard
                    || (kind == PropertyKind::nominalRate && scope == kAudioObjectPropertyScopeGlobal))
                    return true;

                return propertyData::isSideScope (scope) && servesSide (sideOfScope (scope));
            }

            bool isOnUsb() const override { return onUsb; }
            bool canMeterLevels() const override { return true; }

            const Object& object;
            const bool onUsb;
        };

        const auto decoded = decodeProperty (a, Shape (o, usbLocation != 0));
        side = decoded.side;

        const auto perChannel = decoded.kind == PropertyKind::volumeDb || decoded.kind == PropertyKind::volumeScalar
                                || decoded.kind == PropertyKind::mute || decoded.kind == PropertyKind::peakLevel;
        // Elements count from 1 and the arrays from 0, so element 2 becomes channel 1. The -1
        // given for other kinds is not a valid index, so a new per-channel property has to be
        // added to the test above.
        channel = perChannel ? (int) decoded.element - 1 : -1;

        return decoded.kind;
    }

    // Both read calls take their size from here, so the size announced to a caller is the one
    // getPropertyData then demands.
    UInt32 VirtualAudioDevice::dataSizeOf (PropertyKind property, const Object& o, int side) const
    {
        switch (property)
        {
            case PropertyKind::uid:
            case PropertyKind::name:
            case PropertyKind::manufacturer:
                return (UInt32) sizeof (CFStringRef);

            case PropertyKind::streamConfiguration:
                // Sized for one buffer on a served side, however many channels it has, and for
                // none on the other. getPropertyData makes the same test when it writes, and the
                // two must stay in step.
                return propertyData::bufferListSize ((side == 0 ? o.input : o.output) ? 1u : 0u);

            case PropertyKind::usbLocation:
            case PropertyKind::volumeDb:
            case PropertyKind::volumeScalar:
            case PropertyKind::mute:
            case PropertyKind::playThru:
            case PropertyKind::dataSource:
            case PropertyKind::levelMetering:
            case PropertyKind::peakLevel:
                return 4;

            case PropertyKind::nominalRate:
                return 8;

            case PropertyKind::physicalFormat:
                return (UInt32) sizeof (AudioStreamBasicDescription);

            case PropertyKind::loopbackRouting:
            case PropertyKind::unknown:
                break;
        }

        return 0;
    }

    OSStatus VirtualAudioDevice::getPropertyDataSize (AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32& size) const
    {
        const auto* o = findObject (object);

        if (o == nullptr)
            return kAudioHardwareBadObjectError;

        int side, channel;
        const auto property = resolve (*o, address, side, channel);

        if (property == PropertyKind::unknown)
            return kAudioHardwareUnknownPropertyError;

        size = dataSizeOf (property, *o, side);
        return kAudioHardwareNoError;
    }

    OSStatus VirtualAudioDevice::getPropertyData (AudioObjectID object,
                                                  const AudioObjectPropertyAddress& address,
                                                  UInt32& ioSize,
                                                  void* data) const
    {
        const auto* o = findObject (object);

        if (o == nullptr)
            return kAudioHardwareBadObjectError;

        int side, channel;
        const auto property = resolve (*o, address, side, channel);

        if (property == PropertyKind::unknown)
            return kAudioHardwareUnknownPropertyError;

        // Settled before anything is written. A larger buffer is fine: with ioSize 16 for the
        // nominal rate, 8 bytes are written and ioSize comes back as 8.
        const auto needed = dataSizeOf (property, *o, side);

        if (ioSize < needed)
            return kAudioHardwareBadPropertySizeError;

        switch (property)
        {
            case PropertyKind::uid:
                propertyData::write (data, cf::makeString (spec.uid));
                break;

            case PropertyKind::name:
                propertyData::write (data, cf::makeString (spec.name));
                break;

            case PropertyKind::manufacturer:
                propertyData::write (data, cf::makeString (spec.manufacturer));
                break;

            case PropertyKind::usbLocation:
                propertyData::write (data, usbLocation);
                break;

            case PropertyKind::streamConfiguration:
            {
                propertyData::writeStreamConfiguration (data, (side == 0 ? o->input : o->output) ? spec.channelsPerSide : 0u);

                break;
            }

            case PropertyKind::volumeDb:
                propertyData::write (data, sides[side].volumeDb[channel]);
                break;

            case PropertyKind::volumeScalar:
            {
                // Maps the 60 dB below 0 dB evenly onto 0 to 1, so -15 dB gives 45 / 60 = 0.75.
                // The setter takes any finite level, so the clamp is needed: +6 dB reads as 1 and
                // -80 dB as 0.
                const auto db = juce::jlimit (-60.0f, 0.0f, sides[side].volumeDb[channel]);
                propertyData::write (data, (Float32) ((db + 60.0f) / 60.0f));
                break;
            }

            case PropertyKind::mute:
                propertyData::write (data, sides[side].mute[channel]);
                break;

            case PropertyKind::playThru:
                propertyData::write (data, (UInt32) 0);
                break;

            case PropertyKind::dataSource:
                propertyData::write (data, side == 0 ? vtr4FourCC ("line") : vtr4FourCC ("ispk"));
                break;

            case PropertyKind::nominalRate:
                propertyData::write (data, (Float64) o->nominalRate);
                break;

            case PropertyKind::physicalFormat:
            {
                auto format = o->format;
                // A write to the nominal rate does not touch the stored format, so the current
                // rate is put into the copy. After a format at 48000 and then a rate of 96000, the
                // format reads 96000.
                format.mSampleRate = o->nominalRate;
                propertyData::write (data, format);
                break;
            }

            case PropertyKind::levelMetering:
                propertyData::write (data, (UInt32) (sides[side].metering ? 1 : 0));
                break;

            case PropertyKind::peakLevel:
            {
                // With metering off there is no level to give, and the early return leaves data,
                // ioSize and the armed flag untouched.
                if (! sides[side].metering)
                    return kAudioHardwareNotRunningError;

                const auto peak = peakDb (side, channel);
                // A reader that sees a loud peak needs no waking for it, so the channel is
                // disarmed; one that sees a quiet peak may come to rest, so the next loud one must
                // tell it.
                sides[side].wakeArmed[channel] = ! (peak >= kAudioPeakLevelWakeDecibels);
                propertyData::write (data, (Float32) peak);
                break;
            }

            // dataSizeOf gives 0 for these, which passes the size check above, so the refusal has
            // to come from here.
            case PropertyKind::loopbackRouting:
            case PropertyKind::unknown:
                return kAudioHardwareUnknownPropertyError;
        }

        ioSize = needed;
        return kAudioHardwareNoError;
    }

    // Each kind that can be written checks the size, then any limits on the value, and only then
    // stores and reports, so a refused write leaves the device and changes as they were. Sizes
    // must match exactly, unlike in getPropertyData. Writing the value already held still gives a
    // notice.
    OSStatus VirtualAudioDevice::setPropertyData (AudioObjectID object,
                                                  const AudioObjectPropertyAddress& address,
                                                  UInt32 size,
                                                  const void* data,
                                                  std::vector<Change>& changes)
    {
        auto* o = findObject (object);

        if (o == nullptr)
            return kAudioHardwareBadObjectError;

        int side, channel;
        const auto property = resolve (*o, address, side, channel);

        switch (property)
        {
            case PropertyKind::loopbackRouting:
            case PropertyKind::unknown:
                return kAudioHardwareUnknownPropertyError;

            case PropertyKind::volumeDb:
            {
                if (size != 4)
                    return kAudioHardwareBadPropertySizeError;

                const auto db = propertyData::read<Float32> (data);

                // Keeps NaN and the infinities out of the level that volumeScalar is worked out
                // from. No range is imposed, so levels above 0 dB are stored as given.
                if (! std::isfinite (db))
                    return kAudioHardwareIllegalOperationError;

                sides[side].volumeDb[channel] = db;
                // The scalar is derived from the dB value, so one write changes both properties on
                // this scope and element.
                changes.push_back ({ o->id, { address, { kAudioDevicePropertyVolumeScalar, address.mScope, address.mElement } } });
                return kAudioHardwareNoError;
            }

            case PropertyKind::mute:
                if (size != 4)
                    return kAudioHardwareBadPropertySizeError;

                // Any nonzero value is stored as 1, so a write of 5 reads back as 1.
                sides[side].mute[channel] = propertyData::read<UInt32> (data) != 0 ? 1u : 0u;
                changes.push_back ({ o->id, { address } });
                return kAudioHardwareNoError;

            case PropertyKind::levelMetering:
            {
                if (size != 4)
                    return kAudioHardwareBadPropertySizeError;

                auto& s = sides[side];
                const auto on = propertyData::read<UInt32> (data) != 0;

                // Only a real change arms the channels. If switching on a side already being
                // metered did so too, a steady tone would wake the listeners again.
                if (on != s.metering)
                {
                    s.metering = on;
                    s.wakeArmed[0] = s.wakeArmed[1] = true;
                }

                changes.push_back ({ o->id, { address } });

                // The generator's tone is there from the first moment.
                wakeListeners (*o, side, changes);
                return kAudioHardwareNoError;
            }

            case PropertyKind::nominalRate:
            {
                if (size != 8)
                    return kAudioHardwareBadPropertySizeError;

                const auto rate = propertyData::read<Float64> (data);

                // Any positive rate is taken, as another program may force one
                // outside the list; nonsense is refused.
                if (! std::isfinite (rate) || rate <= 0.0)
                    return kAudioHardwareIllegalOperationError;

                // The rate inside the stored format is left behind here; getPropertyData covers
                // for that when the format is read.
                o->nominalRate = rate;
                changes.push_back ({ o->id, { address } });
                return kAudioHardwareNoError;
            }

            case PropertyKind::physicalFormat:
            {
                if (size != sizeof (AudioStreamBasicDescription))
                    return kAudioHardwareBadPropertySizeError;

                const auto format = propertyData::read<AudioStreamBasicDescription> (data);

                if (! isSupportedFormat (format))
                    return unsupportedFormatError;

                // Has to be compared before nominalRate is overwritten below, or the two would
                // always match.
                const auto rateChanged = o->nominalRate != format.mSampleRate;
                o->format = format;
                // isSupportedFormat ignores this field, so whatever the caller left in it is
                // cleared rather than read back later.
                o->format.mReserved = 0;
                o->nominalRate = format.mSampleRate;

                Change change { o->id, { address } };

                // Going from 24 to 16 bits at an unchanged 48000 reports the format alone; moving
                // to 96000 as well reports both in one change.
                if (rateChanged)
                    change.addresses.push_back ({ kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain });

                changes.push_back (std::move (change));
                return kAudioHardwareNoError;
            }

            // Known properties that can only be read. The scalar volume is among them, so the
            // level is changed through its dB property.
            case PropertyKind::uid:
            case PropertyKind::name:
            case PropertyKind::manufacturer:
            case PropertyKind::usbLocation:
            case PropertyKind::streamConfiguration:
            case PropertyKind::volumeScalar:
            case PropertyKind::playThru:
            case PropertyKind::dataSource:
            case PropertyKind::peakLevel:
                return kAudioHardwareUnsupportedOperationError;
        }

        return kAudioHardwareUnknownPropertyError;
    }

} // namespace vtr4
