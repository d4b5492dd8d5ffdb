/*
 * Turns a property address into a kind, a side and an element that a backend can switch on. The
 * selector alone picks a candidate kind; the scope, the element and the object's own answers
 * through PropertyOwner then decide whether the address stands. An address that fails any of these
 * checks comes back as unknown, just like an unrecognised selector. Nothing is stored between
 * calls, so the result depends only on the address and on what the owner answers.
 */
#include "platform/PropertyDecoder.h"

#include "platform/PropertyData.h"

namespace vtr4
{

    int sideOfScope (AudioObjectPropertyScope scope)
    {
        // Global and wildcard scopes also give 1, so decodeProperty checks isSide before it relies
        // on this number.
        return scope == kAudioObjectPropertyScopeInput ? 0 : 1;
    }

    DecodedProperty decodeProperty (const AudioObjectPropertyAddress& a, const PropertyOwner& owner)
    {
        DecodedProperty found;
        // Set before any check, so an unknown result still carries the element that was asked for.
        found.element = a.mElement;

        const auto isSide = propertyData::isSideScope (a.mScope);
        // Properties of the whole device are accepted on a side's scope too, so a name asked for
        // on the input scope is still found.
        const auto isDeviceScope = a.mScope == kAudioObjectPropertyScopeGlobal
                                   || a.mScope == kAudioObjectPropertyScopeWildcard
                                   || isSide;
        const auto isMain = a.mElement == kAudioObjectPropertyElementMain;

        // Looks at the selector only. A new selector needs a case here and a rule in the switch
        // below, or known stays false.
        const auto kindOf = [] (AudioObjectPropertySelector selector)
        {
            switch (selector)
            {
                case kAudioDevicePropertyDeviceUID:
                    return PropertyKind::uid;
                case kAudioObjectPropertyName:
                    return PropertyKind::name;
                case kAudioObjectPropertyManufacturer:
                    return PropertyKind::manufacturer;
                case kAudioDevicePropertyUSBLocationID:
                    return PropertyKind::usbLocation;
                case kAudioDevicePropertyStreamConfiguration:
                    return PropertyKind::streamConfiguration;
                case kAudioDevicePropertyVolumeDecibels:
                    return PropertyKind::volumeDb;
                case kAudioDevicePropertyVolumeScalar:
                    return PropertyKind::volumeScalar;
                case kAudioDevicePropertyMute:
                    return PropertyKind::mute;
                case kAudioDevicePropertyPlayThru:
                    return PropertyKind::playThru;
                case kAudioDevicePropertyDataSource:
                    return PropertyKind::dataSource;
                case kAudioDevicePropertyNominalSampleRate:
                    return PropertyKind::nominalRate;
                case kAudioStreamPropertyPhysicalFormat:
                    return PropertyKind::physicalFormat;
                case kAudioDevicePropertyLoopbackRouting:
                    return PropertyKind::loopbackRouting;
                case kAudioDevicePropertyLevelMetering:
                    return PropertyKind::levelMetering;
                case kAudioDevicePropertyPeakLevel:
                    return PropertyKind::peakLevel;
                default:
                    return PropertyKind::unknown;
            }
        };

        const auto kind = kindOf (a.mSelector);
        auto known = false;

        switch (kind)
        {
            case PropertyKind::uid:
            case PropertyKind::name:
            case PropertyKind::manufacturer:
                known = isDeviceScope && isMain;
                break;

            case PropertyKind::usbLocation:
                known = isDeviceScope && isMain && owner.isOnUsb();
                break;

            // The owner is not asked whether it serves the side, so this is known even for a side
            // without streams. That fits writeStreamConfiguration, which can write a list with no
            // buffers.
            case PropertyKind::streamConfiguration:
                known = isSide && isMain;
                break;

            case PropertyKind::volumeDb:
            case PropertyKind::volumeScalar:
            case PropertyKind::mute:
            case PropertyKind::playThru:
            case PropertyKind::dataSource:
                // servesSide comes first because hasControl is only defined for a side the object
                // serves. A mute address on the output scope at element 2 asks servesSide (1) and
                // then hasControl (mute, 1, 2).
                known = isSide && owner.servesSide (sideOfScope (a.mScope))
                        && owner.hasControl (kind, sideOfScope (a.mScope), a.mElement);
                break;

            case PropertyKind::nominalRate:
            case PropertyKind::physicalFormat:
                // The scope goes to the owner unfiltered, so each object decides whether it
                // answers rates on the global scope, on a side or on both.
                known = isMain && owner.answersRateOn (kind, a.mScope);
                break;

            case PropertyKind::loopbackRouting:
                known = isDeviceScope && isMain && owner.hasLoopbackRouting();
                break;

            case PropertyKind::levelMetering:
                known = isSide && isMain && owner.servesSide (sideOfScope (a.mScope)) && owner.canMeterLevels();
                break;

            case PropertyKind::peakLevel:
                // Peaks are read per channel, on elements 1 and 2 only. Switching the metering on
                // or off, in the case above, uses the main element instead.
                known = isSide && (a.mElement == 1 || a.mElement == 2) && owner.servesSide (sideOfScope (a.mScope))
                        && owner.canMeterLevels();
                break;

            case PropertyKind::unknown:
                break;
        }

        if (! known)
            return found;

        found.kind = kind;

        // The side follows the scope, not the kind: a uid asked for on the global scope keeps -1,
        // and the same uid on the input scope gets 0.
        if (isSide)
            found.side = sideOfScope (a.mScope);

        return found;
    }

} // namespace vtr4
