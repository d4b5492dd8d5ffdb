#pragma once

// Which property an address names on an audio object. The rules that do not
// depend on the object (which selector, which scopes and elements make sense)
// are the same for every backend and live here; what depends on the object
// (the sides it serves, the controls it has) the object answers itself.

#include "platform/AudioHardware.h"

namespace vtr4
{

    enum class PropertyKind
    {
        unknown,
        uid,
        name,
        manufacturer,
        usbLocation,
        streamConfiguration,
        volumeDb,
        volumeScalar,
        mute,
        playThru,
        dataSource,
        nominalRate,
        physicalFormat,
        loopbackRouting,
        levelMetering,
        peakLevel
    };

    /** What an address asks of an object. */
    struct DecodedProperty
    {
        PropertyKind kind = PropertyKind::unknown;
        int side = -1; // 0 input, 1 output, for an address of a side's scope
        UInt32 element = 0;
    };

    /** What the decoder asks the object an address is for. */
    class PropertyOwner
    {
    public:
        virtual ~PropertyOwner() = default;

        /** Whether the object has streams of this side (0 input, 1 output). */
        virtual bool servesSide (int side) const = 0;

        /** Whether a control of a side the object serves (volume, mute,
        play-through, data source) is there at this element. */
        virtual bool hasControl (PropertyKind kind, int side, UInt32 element) const = 0;

        /** Whether the nominal rate or the physical format is answered on
        this scope. */
        virtual bool answersRateOn (PropertyKind kind, AudioObjectPropertyScope scope) const = 0;

        /** Whether the object belongs to a USB device, whose location it then
        answers. */
        virtual bool isOnUsb() const = 0;

        /** Whether the object's driver exposes the interface's loopback
        routing. */
        virtual bool hasLoopbackRouting() const { return false; }

        /** Whether the object can measure the levels of a side it serves. */
        virtual bool canMeterLevels() const { return false; }
    };

    /** 0 for the input scope, 1 for any other. */
    int sideOfScope (AudioObjectPropertyScope scope);

    DecodedProperty decodeProperty (const AudioObjectPropertyAddress& address, const PropertyOwner& owner);

} // namespace vtr4
