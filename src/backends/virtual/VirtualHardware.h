#pragma once

// The in-process virtual hardware behind the platform calls: the Vantrel R4
// (audio device, USB identity and loopback firmware) and any other devices a
// test adds, with fault injection and power messages. Tests, the panel's
// start-up and the control channel drive it through this class; the device
// layer never includes this header.

#include "platform/AudioHardware.h"
#include "platform/HardwareBackend.h"
#include "platform/PowerServices.h"
#include "platform/UsbServices.h"

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace vtr4
{

    enum class AudioSide
    {
        input,
        output
    };

    /** The audio part of a device. With separateObjects the input and output
    streams are two audio objects, each with its own nominal rate; otherwise
    one object serves both and they share one rate. */
    struct VirtualAudioSpec
    {
        juce::String uid;
        juce::String name;
        juce::String manufacturer;
        bool hasInput = true;
        bool hasOutput = true;
        bool separateObjects = false;
        UInt32 channelsPerSide = 4;
        double nominalRate = 48000.0;
    };

    /** The USB part of a device. Only a device with loopbackFirmware answers the
    loopback requests; every other control request is refused with a stall. */
    struct VirtualUsbSpec : UsbIdentity
    {
        bool loopbackFirmware = false;
    };

    /** A device: audio, USB or both. When it has both, its audio objects appear
    audioDelayMs after the USB arrival (counted on the clock, not on the
    message thread, which the arrival handling may keep busy). */
    struct VirtualDeviceSpec
    {
        std::optional<VirtualAudioSpec> audio;
        std::optional<VirtualUsbSpec> usb;
        int audioDelayMs = 0;

        /** "Vantrel R4" by "Vantrel", USB 0x17C8 / 0x700F, release 0x0102. */
        static VirtualDeviceSpec vantrelR4 (bool separateObjects = false);
        /** Audio only: "Built-in Audio" by "Generic". */
        static VirtualDeviceSpec builtInSoundCard();
        /** USB only: 0x046D / 0xC31C, "Logi" / "USB Keyboard". */
        static VirtualDeviceSpec usbKeyboard();
        /** Audio with output streams only: "Vantrel R4" by "Vantrel". */
        static VirtualDeviceSpec outputOnlyDevice();
        /** Audio with an empty name by "Vantrel". */
        static VirtualDeviceSpec emptyNameDevice();
        /** USB only: the interface's ids with the names in other letter case. */
        static VirtualDeviceSpec otherNamesDevice();
        /** USB only: the interface's names and vendor id with product id 0. */
        static VirtualDeviceSpec productIdZeroDevice();
    };

    /** A control request as the device received it; data holds the bytes sent
    with it (none for a device-to-host request). */
    struct UsbControlRequest
    {
        UInt8 bmRequestType = 0;
        UInt8 bRequest = 0;
        UInt16 wValue = 0;
        UInt16 wIndex = 0;
        std::vector<UInt8> data;
        IOReturn result = kIOReturnSuccess;
    };

    /** Narrows an injected audio fault to one object and/or selector (0 = any). */
    struct FaultFilter
    {
        AudioObjectID object = 0;
        UInt32 selector = 0;
    };

    using VirtualDeviceId = int;

    class VirtualHardware
    {
    public:
        /** The process's one virtual hardware. */
        static VirtualHardware& getInstance();

        /** Back to a fresh start: every device and registration gone, faults
        cleared, nothing recorded, then the Vantrel R4 added, plugged in or
        not. Call it with no platform call running. */
        void reset (bool interfacePlugged = true, bool separateObjects = false);

        /** Stops the notification thread; pending notifications are dropped.
        Platform calls keep working; a later notification restarts it. */
        void shutdown();

        //==============================================================================
        // Devices.
        VirtualDeviceId getInterfaceId() const;

        /** Returns the new device's id (never 0). */
        VirtualDeviceId addDevice (const VirtualDeviceSpec& spec, bool plugged = true);

        /** Removes the device as an unplug would, then forgets it. */
        bool removeDevice (VirtualDeviceId device);

        /** False when the device is unknown or already in that state. A negative
        delay uses the one in the device's description (VirtualDeviceSpec). */
        bool plug (VirtualDeviceId device, int audioDelayMs = -1);
        bool unplug (VirtualDeviceId device);
        bool isPlugged (VirtualDeviceId device) const;

        /** The USB device is matched again (as after a driver reload): matched
        notifications report it again, first-match ones do not. */
        bool rematchUsbDevice (VirtualDeviceId device);

        /** 0 while the device's audio objects are absent or it has none for that side. */
        AudioObjectID getAudioObject (VirtualDeviceId device, AudioSide side) const;
        bool isAudioPresent (VirtualDeviceId device) const;

        //==============================================================================
        // The hardware side, as the device itself or another program acts. These
        // ignore injected faults and notify listeners as a platform set does.
        // channel is 1 (left) or 2 (right).
        bool setVolumeDb (VirtualDeviceId device, AudioSide side, int channel, float decibels);
        std::optional<float> getVolumeDb (VirtualDeviceId device, AudioSide side, int channel) const;
        bool setMuted (VirtualDeviceId device, AudioSide side, int channel, bool muted);
        std::optional<bool> isMuted (VirtualDeviceId device, AudioSide side, int channel) const;

        /** Any finite rate above 0, as another program may force it; fails while
        the audio objects are absent. */
        bool setNominalRate (VirtualDeviceId device, AudioSide side, double rate);
        std::optional<double> getNominalRate (VirtualDeviceId device, AudioSide side) const;

        /** The signal generator: peaks of a tone on channels 1 and 2 in dBFS
        (any finite value), or none for silence. Kept across re-plugs;
        fails for a device without audio of that side. */
        bool setSignal (VirtualDeviceId device, AudioSide side, std::optional<std::array<float, 2>> peaksDb);
        std::optional<std::array<float, 2>> getSignal (VirtualDeviceId device, AudioSide side) const;

        /** Whether someone measures the side's levels now (the panel's meters). */
        bool isMetering (VirtualDeviceId device, AudioSide side) const;

        /** Unknown until the firmware accepted a command; kept across re-plugs. */
        std::optional<int> getLoopbackMode (VirtualDeviceId device) const;
        std::vector<UsbControlRequest> getUsbRequests (VirtualDeviceId device) const;
        void clearUsbRequests (VirtualDeviceId device);

        /** True while a device interface holds the device open. */
        bool isUsbOpen (VirtualDeviceId device) const;

        static const std::vector<double>& getSupportedRates();

        /** The two preamble bytes the firmware expects before a command byte. */
        static constexpr UInt8 loopbackPreamble[2] = { 0x5A, 0xA5 };

        //==============================================================================
        // Fault injection. call is a platform call's name ("DeviceRequest",
        // "AudioObjectGetPropertyData", ...). The next count calls fail (count < 0:
        // every call until cleared) after skip calls that pass. A call that returns
        // no status fails with its failure value (null, 0) instead. Rules are
        // checked in the order added; status 0 clears the call's rules instead.
        bool failCall (const juce::String& call,
                       std::optional<std::int32_t> status = {},
                       int count = -1,
                       FaultFilter filter = {},
                       int skip = 0);
        void clearFaults();
        static const juce::StringArray& getFailableCalls();
        static std::int32_t getDefaultFailureStatus (const juce::String& call);

        //==============================================================================
        // Power.
        /** can-sleep, then will-sleep, each as its own message. */
        void sendSleep();
        /** will-power-on, then has-powered-on. */
        void sendWake();
        void sendPowerMessage (natural_t messageType);
        std::vector<PowerAllowance> getPowerAllowances() const;

        //==============================================================================
        // For tests.
        bool isNotificationThread() const;

        /** Waits until no audio notification is queued or running. */
        bool waitForNotifications (int timeoutMs) const;

        /** Handles (services, iterators, connections) not yet released. */
        int getLiveIoObjectCount() const;

        /** Plug-ins and device interfaces not yet released. */
        int getLiveUsbInterfaceCount() const;

        /** Calls of IOAllowPowerChange so far, matched or not. */
        int getPowerAllowedCount() const;

        /** CF objects made by anyone and not yet released (constants excluded). */
        static int getLiveCFObjectCount();

        ~VirtualHardware();

    private:
        VirtualHardware();

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VirtualHardware)
    };

} // namespace vtr4
