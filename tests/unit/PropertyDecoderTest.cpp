// The one decoder of property addresses both backends use: the rules that hold
// for any object (selector, scope, element), and where it asks the object.

#include "platform/PropertyDecoder.h"

#include <gtest/gtest.h>

using namespace vtr4;

namespace
{
    // The scope decides the side that the tables expect: input gives 0, output gives 1, and global
    // or wildcard gives -1 for no side.
    constexpr UInt32 glob = kAudioObjectPropertyScopeGlobal;
    constexpr UInt32 inpt = kAudioObjectPropertyScopeInput;
    constexpr UInt32 outp = kAudioObjectPropertyScopeOutput;
    constexpr UInt32 wild = kAudioObjectPropertyScopeWildcard;
    constexpr UInt32 mainElement = kAudioObjectPropertyElementMain;

    /** An object with output streams only, a mute and volume on elements 1
    and 2 of that side, and rates answered on the global scope alone. */
    struct OutputOnly final : PropertyOwner
    {
        bool servesSide (int side) const override { return side == 1; }

        bool hasControl (PropertyKind kind, int side, UInt32 element) const override
        {
            // Makes the order of questions part of the test: the decoder has to rule out the input
            // side and the global scope itself. The rows "volume of a side not served" and "mute
            // on the global scope" would fail here if it asked regardless.
            EXPECT_EQ (side, 1) << "asked about a side it does not serve";
            // The scalar volume is left out on purpose of the table: its row uses element 1, which
            // has a decibel volume, so only the kind can make it unknown.
            return (kind == PropertyKind::volumeDb || kind == PropertyKind::mute) && (element == 1 || element == 2);
        }

        // The kind is ignored, so the global scope is the only one accepted whatever is asked
        // about.
        bool answersRateOn (PropertyKind, AudioObjectPropertyScope scope) const override { return scope == glob; }

        bool isOnUsb() const override { return true; }
    };

    struct Case
    {
        const char* label;
        AudioObjectPropertyAddress address;
        PropertyKind kind;
        // Checked only when kind is not unknown; the -1 in the unknown rows is a filler.
        int side;
    };

    TEST (PropertyDecoderTest, DecodesWhatAnyObjectSharesAndAsksTheObjectTheRest)
    {
        // The rows fall into groups. Name, uid and manufacturer need a known scope and the main
        // element. Streams need the scope of a side, but not one that the object serves: input
        // decodes with side 0 although OutputOnly has output alone. Volume and mute also depend on
        // hasControl, rate and format on the scope, and the USB location on isOnUsb.
        const Case cases[] = {
            { "name on the global scope", { kAudioObjectPropertyName, glob, mainElement }, PropertyKind::name, -1 },
            { "uid on a side's scope", { kAudioDevicePropertyDeviceUID, outp, mainElement }, PropertyKind::uid, 1 },
            { "manufacturer on the wildcard", { kAudioObjectPropertyManufacturer, wild, mainElement }, PropertyKind::manufacturer, -1 },
            { "name of an element", { kAudioObjectPropertyName, glob, 1 }, PropertyKind::unknown, -1 },
            { "name on an unknown scope", { kAudioObjectPropertyName, 0x78797a77, mainElement }, PropertyKind::unknown, -1 },
            { "streams of a side not served", { kAudioDevicePropertyStreamConfiguration, inpt, mainElement }, PropertyKind::streamConfiguration, 0 },
            { "streams on the global scope", { kAudioDevicePropertyStreamConfiguration, glob, mainElement }, PropertyKind::unknown, -1 },
            { "volume of a channel", { kAudioDevicePropertyVolumeDecibels, outp, 2 }, PropertyKind::volumeDb, 1 },
            { "volume of a channel it lacks", { kAudioDevicePropertyVolumeDecibels, outp, 3 }, PropertyKind::unknown, -1 },
            { "scalar volume it lacks", { kAudioDevicePropertyVolumeScalar, outp, 1 }, PropertyKind::unknown, -1 },
            { "volume of a side not served", { kAudioDevicePropertyVolumeDecibels, inpt, 1 }, PropertyKind::unknown, -1 },
            { "mute on the global scope", { kAudioDevicePropertyMute, glob, 1 }, PropertyKind::unknown, -1 },
            { "mute of a channel", { kAudioDevicePropertyMute, outp, 1 }, PropertyKind::mute, 1 },
            { "rate on the scope it answers", { kAudioDevicePropertyNominalSampleRate, glob, mainElement }, PropertyKind::nominalRate, -1 },
            { "rate on another scope", { kAudioDevicePropertyNominalSampleRate, outp, mainElement }, PropertyKind::unknown, -1 },
            { "rate of an element", { kAudioDevicePropertyNominalSampleRate, glob, 1 }, PropertyKind::unknown, -1 },
            { "format on the scope it answers", { kAudioStreamPropertyPhysicalFormat, glob, mainElement }, PropertyKind::physicalFormat, -1 },
            { "USB location on the global scope", { kAudioDevicePropertyUSBLocationID, glob, mainElement }, PropertyKind::usbLocation, -1 },
            { "USB location on a side's scope", { kAudioDevicePropertyUSBLocationID, inpt, mainElement }, PropertyKind::usbLocation, 0 },
            { "USB location of an element", { kAudioDevicePropertyUSBLocationID, glob, 1 }, PropertyKind::unknown, -1 },
            { "a selector nobody has", { 0x7a7a7a7a, glob, mainElement }, PropertyKind::unknown, -1 },
        };

        const OutputOnly owner;

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.label);
            const auto decoded = decodeProperty (c.address, owner);
            EXPECT_EQ (decoded.kind, c.kind);

            // An unknown property promises nothing about side and element, so they are compared
            // only for a decoded one.
            if (c.kind != PropertyKind::unknown)
            {
                EXPECT_EQ (decoded.side, c.side);
                EXPECT_EQ (decoded.element, c.address.mElement);
            }
        }
    }

    TEST (PropertyDecoderTest, OnlyAnObjectOnUsbHasAUsbLocation)
    {
        // Says yes to sides and rates, so isOnUsb is what turns the address down. OutputOnly,
        // which is on USB, gets usbLocation for the same address in the table above.
        struct NotOnUsb final : PropertyOwner
        {
            bool servesSide (int) const override { return true; }
            bool hasControl (PropertyKind, int, UInt32) const override { return false; }
            bool answersRateOn (PropertyKind, AudioObjectPropertyScope) const override { return true; }
            bool isOnUsb() const override { return false; }
        };

        EXPECT_EQ (decodeProperty ({ kAudioDevicePropertyUSBLocationID, glob, mainElement }, NotOnUsb()).kind, PropertyKind::unknown);
    }

    TEST (PropertyDecoderTest, OnlyAnObjectWhoseDriverHasTheRoutingAnswersIt)
    {
        // The only owner here that overrides hasLoopbackRouting. OutputOnly keeps what
        // PropertyOwner gives it, and the last check below expects that to mean no routing.
        struct WithRouting final : PropertyOwner
        {
            bool servesSide (int) const override { return true; }
            bool hasControl (PropertyKind, int, UInt32) const override { return false; }
            bool answersRateOn (PropertyKind, AudioObjectPropertyScope) const override { return true; }
            bool isOnUsb() const override { return true; }
            bool hasLoopbackRouting() const override { return true; }
        };

        // Returns the kind alone, by value, so nothing refers to the temporary owners after the
        // call.
        const auto kindOf = [] (const AudioObjectPropertyAddress& address, const PropertyOwner& owner)
        { return decodeProperty (address, owner).kind; };

        EXPECT_EQ (kindOf ({ kAudioDevicePropertyLoopbackRouting, glob, mainElement }, WithRouting()), PropertyKind::loopbackRouting);
        // Having the routing is not enough: it belongs to the main element, so element 1 stays
        // unknown even for an owner that has it.
        EXPECT_EQ (kindOf ({ kAudioDevicePropertyLoopbackRouting, glob, 1 }, WithRouting()), PropertyKind::unknown);
        EXPECT_EQ (kindOf ({ kAudioDevicePropertyLoopbackRouting, glob, mainElement }, OutputOnly()), PropertyKind::unknown);
    }

} // namespace
