/*
 * Drives the simulated hardware from the outside: it builds ready-made device descriptions, and
 * adds, plugs, changes and inspects devices. The devices themselves live in the backend singleton;
 * a typical call takes the platform runtime's lock, looks the device up by id and works on it
 * before letting go. An unknown id is an ordinary outcome and gives false, 0 or an empty value.
 * Audio property sets need the device's audio objects to be present and notify listeners, while
 * reads go straight to the device model. Fault rules are passed to the fault injector, and power
 * messages to the platform state.
 */
#include "backends/virtual/VirtualHardware.h"

#include "backends/virtual/FaultInjector.h"
#include "backends/virtual/VirtualBackend.h"
#include "platform/CFInternals.h"
#include "platform/InterfaceSampleRates.h"
#include "platform/PlatformState.h"

#include <cmath>

namespace vtr4
{

    namespace
    {
        constexpr int vantrelVendorId = 0x17C8;
        constexpr int vantrelProductId = 0x700F;

        // The channel number doubles as the property element: channel 2 of the output side becomes
        // output scope, element 2.
        AudioObjectPropertyAddress channelAddress (AudioObjectPropertySelector selector, AudioSide side, int channel)
        {
            return { selector,
                     side == AudioSide::input ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput,
                     (AudioObjectPropertyElement) channel };
        }

        // Only the first two channels can be reached from here, even when the description has 4
        // per side. Channel 0, the main element in Core Audio, is refused as well.
        bool isChannel (int channel)
        {
            return channel == 1 || channel == 2;
        }
    } // namespace

    //==============================================================================
    VirtualDeviceSpec VirtualDeviceSpec::vantrelR4 (bool separateObjects)
    {
        VirtualDeviceSpec spec;
        // The values are matched to the fields by position: uid, name, manufacturer, input,
        // output, separate objects, channels per side, rate. Swapping two fields of the same type
        // in VirtualAudioSpec would still compile and silently change every description built this
        // way.
        spec.audio = VirtualAudioSpec { "VantrelR4:0001", "Vantrel R4", "Vantrel", true, true, separateObjects, 4, 48000.0 };

        VirtualUsbSpec usb;
        usb.vendorId = vantrelVendorId;
        usb.productId = vantrelProductId;
        usb.releaseNumber = 0x0102;
        usb.vendorName = "Vantrel";
        usb.productName = "Vantrel R4";
        usb.loopbackFirmware = true;
        spec.usb = usb;
        return spec;
    }

    VirtualDeviceSpec VirtualDeviceSpec::builtInSoundCard()
    {
        VirtualDeviceSpec spec;
        spec.audio = VirtualAudioSpec { "BuiltInAudio:0", "Built-in Audio", "Generic", true, true, false, 2, 44100.0 };
        return spec;
    }

    VirtualDeviceSpec VirtualDeviceSpec::usbKeyboard()
    {
        VirtualDeviceSpec spec;
        VirtualUsbSpec usb;
        usb.vendorId = 0x046D;
        usb.productId = 0xC31C;
        usb.releaseNumber = 0x4900;
        usb.vendorName = "Logi";
        usb.productName = "USB Keyboard";
        spec.usb = usb;
        return spec;
    }

    VirtualDeviceSpec VirtualDeviceSpec::outputOnlyDevice()
    {
        VirtualDeviceSpec spec;
        // Name and manufacturer equal those of the interface, so a search by name alone finds this
        // device too; only the missing input side and the uid tell them apart.
        spec.audio = VirtualAudioSpec { "OutputOnly:0", "Vantrel R4", "Vantrel", false, true, false, 4, 48000.0 };
        return spec;
    }

    VirtualDeviceSpec VirtualDeviceSpec::emptyNameDevice()
    {
        VirtualDeviceSpec spec;
        spec.audio = VirtualAudioSpec { "EmptyName:0", "", "Vantrel", true, true, false, 4, 48000.0 };
        return spec;
    }

    VirtualDeviceSpec VirtualDeviceSpec::otherNamesDevice()
    {
        // Starting from the interface's description keeps the vendor id, product id and release
        // equal to it, so a change there carries over to this device.
        auto spec = vantrelR4();
        spec.audio.reset();
        spec.usb->vendorName = "VANTREL";
        spec.usb->productName = "vantrel r4";
        spec.usb->loopbackFirmware = false;
        return spec;
    }

    VirtualDeviceSpec VirtualDeviceSpec::productIdZeroDevice()
    {
        auto spec = vantrelR4();
        spec.audio.reset();
        spec.usb->productId = 0;
        spec.usb->loopbackFirmware = false;
        return spec;
    }

    //==============================================================================
    VirtualHardware& VirtualHardware::getInstance()
    {
        // Built on the first call, which also installs the backend. C++ makes the initialization
        // of a local static thread-safe, so two first callers still get one instance.
        static VirtualHardware instance;
        return instance;
    }

    VirtualHardware::VirtualHardware()
    {
        {
            // The devices are set up before the backend is installed, so platform calls that reach
            // it find the interface already plugged in. The inner block ends the lock before
            // setHardwareBackend runs.
            const std::lock_guard<std::mutex> guard (PlatformState::get().lock);
            VirtualBackend::get().resetLocked (true, false);
        }

        setHardwareBackend (&VirtualBackend::get());
    }

    VirtualHardware::~VirtualHardware() = default;

    void VirtualHardware::reset (bool interfacePlugged, bool separateObjects)
    {
        auto& state = PlatformState::get();
        const std::lock_guard<std::mutex> guard (state.lock);
        // One hold of the lock covers the whole reset, so others who take the lock see the old
        // devices or the new ones, not a mixture.
        VirtualBackend::get().resetLocked (interfacePlugged, separateObjects);
    }

    void VirtualHardware::shutdown()
    {
        PlatformState::get().notificationThread.stop();
    }

    //==============================================================================
    VirtualDeviceId VirtualHardware::getInterfaceId() const
    {
        auto& state = PlatformState::get();
        const std::lock_guard<std::mutex> guard (state.lock);
        return VirtualBackend::get().interfaceId;
    }

    VirtualDeviceId VirtualHardware::addDevice (const VirtualDeviceSpec& spec, bool plugged)
    {
        auto& state = PlatformState::get();
        const std::lock_guard<std::mutex> guard (state.lock);
        const auto id = VirtualBackend::get().addDeviceLocked (spec);

        // Adding and plugging happen under one hold of the lock, so no other lock holder sees the
        // device unplugged in between. The lookup is dereferenced without a check, relying on the
        // id having been added just above. The -1 selects the delay from the device's description.
        if (plugged)
            VirtualBackend::get().plugLocked (*VirtualBackend::get().findDevice (id), -1);

        return id;
    }

    bool VirtualHardware::removeDevice (VirtualDeviceId id)
    {
        const std::lock_guard<std::mutex> guard (PlatformState::get().lock);
        return VirtualBackend::get().removeDeviceLocked (id);
    }

    bool VirtualHardware::plug (VirtualDeviceId id, int audioDelayMs)
    {
        auto& state = PlatformState::get();
        const std::lock_guard<std::mutex> guard (state.lock);
        // The pointer leads to an entry owned by the backend and may be used only while the lock
        // is held, since removeDevice can drop that entry from another thread.
        auto* device = VirtualBackend::get().findDevice (id);
        return device != nullptr && VirtualBackend::get().plugLocked (*device, audioDelayMs);
    }

    bool VirtualHardware::unplug (VirtualDeviceId id)
    {
        auto& state = PlatformState::get();
        const std::lock_guard<std::mutex> guard (state.lock);
        auto* device = VirtualBackend::get().findDevice (id);
        return device != nullptr && VirtualBackend::get().unplugLocked (*device);
    }

    bool VirtualHardware::isPlugged (VirtualDeviceId id) const
    {
        auto& state = PlatformState::get();
        const std::lock_guard<std::mutex> guard (state.lock);
        auto* device = VirtualBackend::get().findDevice (id);
        return device != nullptr && device->plugged;
    }

    bool VirtualHardware::rematchUsbDevice (VirtualDeviceId id)
    {
        auto& state = PlatformState::get();
        const std::lock_guard<std::mutex> guard (state.lock);
        auto* device = VirtualBackend::get().findDevice (id);
        return device != nullptr && VirtualBackend::get().rematchLocked (*device);
    }

    AudioObjectID VirtualHardware::getAudioObject (VirtualDeviceId id, AudioSide side) const
    {
        auto& state = PlatformState::get();
        const std::lock_guard<std::mutex> guard (state.lock);
        // Due arrivals are applied on demand and must be handled before audioPresent is read. With
        // a delay of 500 ms, a call 600 ms after plugging finds the objects even if nothing else
        // has brought them in yet.
        VirtualBackend::get().updateAudioPresenceLocked();
        auto* device = VirtualBackend::get().findDevice (id);

        // A true audioPresent is relied on to mean that audio is not null, so a USB-only device
        // has to leave here.
        if (device == nullptr || ! device->audioPresent)
            return 0;

        return device->audio->getObjectFor (side);
    }

    bool VirtualHardware::isAudioPresent (VirtualDeviceId id) const
    {
        auto& state = PlatformState::get();
        const std::lock_guard<std::mutex> guard (state.lock);
        // As in getAudioObject, the update comes first; otherwise an arrival that is already due
        // could be reported as absent.
        VirtualBackend::get().updateAudioPresenceLocked();
        auto* device = VirtualBackend::get().findDevice (id);
        return device != nullptr && device->audioPresent;
    }

    //==============================================================================
    namespace
    {
        /** A set as another program makes it: through the device's properties,
        listeners notified, faults not consulted. */
        bool setFromOutside (VirtualDeviceId id, AudioSide side, const AudioObjectPropertyAddress& address, UInt32 size, const void* data)
        {
            auto& state = PlatformState::get();
            const std::lock_guard<std::mutex> guard (state.lock);
            VirtualBackend::get().updateAudioPresenceLocked();
            auto* device = VirtualBackend::get().findDevice (id);

            // Being described is not enough for a set: the audio objects must have arrived, since
            // the address is applied to a live object id.
            if (device == nullptr || ! device->audioPresent || ! device->audio->hasSide (side))
                return false;

            std::vector<VirtualAudioDevice::Change> changes;

            // The device only collects its changes in the list and leaves the notifying to the
            // caller. A refused set returns here, before any listener is told.
            if (device->audio->setPropertyData (device->audio->getObjectFor (side), address, size, data, changes) != kAudioHardwareNoError)
                return false;

            VirtualBackend::get().notifyChanges (changes);
            return true;
        }

        // Runs read on the device's audio model under the lock. It does not ask for audioPresent,
        // so values can be inspected while the audio objects are absent. An empty result means an
        // unknown device, no audio part or no such side. The callable must not use a method that
        // takes the runtime's lock again, because std::mutex is not recursive.
        template <typename Result, typename Read>
        std::optional<Result> readAudio (VirtualDeviceId id, AudioSide side, Read&& read)
        {
            auto& state = PlatformState::get();
            const std::lock_guard<std::mutex> guard (state.lock);
            auto* device = VirtualBackend::get().findDevice (id);

            if (device == nullptr || device->audio == nullptr || ! device->audio->hasSide (side))
                return {};

            return read (*device->audio);
        }
    } // namespace

    bool VirtualHardware::setVolumeDb (VirtualDeviceId id, AudioSide side, int channel, float decibels)
    {
        // The channel is checked first, so channel 3 is refused without taking the lock. The 4 is
        // the size in bytes of the float passed.
        return isChannel (channel)
               && setFromOutside (id, side, channelAddress (kAudioDevicePropertyVolumeDecibels, side, channel), 4, &decibels);
    }

    std::optional<float> VirtualHardware::getVolumeDb (VirtualDeviceId id, AudioSide side, int channel) const
    {
        // Empty rather than 0, because 0 dB is a real volume.
        if (! isChannel (channel))
            return {};

        return readAudio<float> (id, side, [&] (const VirtualAudioDevice& a)
                                 { return a.getVolumeDb (side, channel); });
    }

    bool VirtualHardware::setMuted (VirtualDeviceId id, AudioSide side, int channel, bool muted)
    {
        // Core Audio's mute property is a UInt32. Passing the bool itself would offer fewer bytes
        // than the 4 announced below.
        const UInt32 value = muted ? 1 : 0;
        return isChannel (channel)
               && setFromOutside (id, side, channelAddress (kAudioDevicePropertyMute, side, channel), 4, &value);
    }

    std::optional<bool> VirtualHardware::isMuted (VirtualDeviceId id, AudioSide side, int channel) const
    {
        // Callers must keep an empty result apart from false: empty means there is no such
        // channel, side or device, false means that it is not muted.
        if (! isChannel (channel))
            return {};

        return readAudio<bool> (id, side, [&] (const VirtualAudioDevice& a)
                                { return a.isMuted (side, channel); });
    }

    bool VirtualHardware::setSignal (VirtualDeviceId id, AudioSide side, std::optional<std::array<float, 2>> peaksDb)
    {
        // Both peaks have to be finite: -6 together with infinity is refused as a whole, and the
        // earlier signal stays. No peaks at all passes this check and means silence.
        if (peaksDb.has_value() && ! (std::isfinite ((*peaksDb)[0]) && std::isfinite ((*peaksDb)[1])))
            return false;

        auto& state = PlatformState::get();
        const std::lock_guard<std::mutex> guard (state.lock);
        auto* device = VirtualBackend::get().findDevice (id);

        // Unlike the property sets, this asks only for an audio part with that side, so a signal
        // can be prepared before the device is plugged in.
        if (device == nullptr || device->audio == nullptr || ! device->audio->hasSide (side))
            return false;

        std::vector<VirtualAudioDevice::Change> changes;
        device->audio->setSignal (side, peaksDb, changes);

        // Only a present device's listeners hear it; the tone waits for its arrival.
        if (device->audioPresent)
            VirtualBackend::get().notifyChanges (changes);

        return true;
    }

    std::optional<std::array<float, 2>> VirtualHardware::getSignal (VirtualDeviceId id, AudioSide side) const
    {
        // The device's answer is itself optional, so readAudio returns one optional inside
        // another. Flattening them makes a missing device and a silent one look the same, both
        // nullopt.
        return readAudio<std::optional<std::array<float, 2>>> (id, side, [&] (const VirtualAudioDevice& a)
                                                               { return a.getSignal (side); })
            .value_or (std::nullopt);
    }

    bool VirtualHardware::isMetering (VirtualDeviceId id, AudioSide side) const
    {
        // A missing device or side counts as not metered, so callers cannot tell the two cases
        // apart.
        return readAudio<bool> (id, side, [&] (const VirtualAudioDevice& a)
                                { return a.isMetering (side); })
            .value_or (false);
    }

    bool VirtualHardware::setNominalRate (VirtualDeviceId id, AudioSide side, double rate)
    {
        const Float64 value = rate;
        // The rate belongs to the audio object as a whole, hence the global scope and main
        // element; the side only picks the object. When one object serves both sides, setting the
        // input rate therefore changes the output rate too. The rate is not compared with
        // getSupportedRates here, and 8 is the size of a Float64.
        return setFromOutside (id,
                               side,
                               { kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain },
                               8,
                               &value);
    }

    std::optional<double> VirtualHardware::getNominalRate (VirtualDeviceId id, AudioSide side) const
    {
        return readAudio<double> (id, side, [&] (const VirtualAudioDevice& a)
                                  { return a.getNominalRate (side); });
    }

    std::optional<int> VirtualHardware::getLoopbackMode (VirtualDeviceId id) const
    {
        auto& state = PlatformState::get();
        const std::lock_guard<std::mutex> guard (state.lock);
        auto* device = VirtualBackend::get().findDevice (id);
        // Empty covers two cases: a device without firmware, and firmware that has not accepted a
        // command yet. After command byte 3 the result is 1.
        return device != nullptr && device->firmware != nullptr ? device->firmware->getLoopbackMode() : std::nullopt;
    }

    std::vector<UsbControlRequest> VirtualHardware::getUsbRequests (VirtualDeviceId id) const
    {
        auto& state = PlatformState::get();
        const std::lock_guard<std::mutex> guard (state.lock);
        auto* device = VirtualBackend::get().findDevice (id);
        // The log is copied while the lock is held. A reference would lead to a vector that later
        // requests append to and, once it is full, erase from.
        return device != nullptr && device->firmware != nullptr ? device->firmware->getRequests() : std::vector<UsbControlRequest>();
    }

    void VirtualHardware::clearUsbRequests (VirtualDeviceId id)
    {
        auto& state = PlatformState::get();
        const std::lock_guard<std::mutex> guard (state.lock);

        // An unknown device or one without firmware is passed over silently. Only the log is
        // emptied: the loopback mode and a half-received preamble stay as they are.
        if (auto* device = VirtualBackend::get().findDevice (id))
            if (device->firmware != nullptr)
                device->firmware->clearRequests();
    }

    bool VirtualHardware::isUsbOpen (VirtualDeviceId id) const
    {
        auto& state = PlatformState::get();
        const std::lock_guard<std::mutex> guard (state.lock);
        auto* device = VirtualBackend::get().findDevice (id);
        // Open means that the USB entry names an owner; a device without an entry counts as
        // closed.
        return device != nullptr && device->usbEntry != nullptr && device->usbEntry->openedBy != nullptr;
    }

    const std::vector<double>& VirtualHardware::getSupportedRates()
    {
        // Filled once from the platform's rate table and kept until the process ends, so callers
        // may hold on to the reference.
        static const std::vector<double> rates (std::begin (interfaceSampleRates), std::end (interfaceSampleRates));
        return rates;
    }

    //==============================================================================
    bool VirtualHardware::failCall (const juce::String& call, std::optional<std::int32_t> status, int count, FaultFilter filter, int skip)
    {
        auto& faults = FaultInjector::getInstance();

        // Checked before anything else, so a misspelt name gives false instead of a rule that
        // could not match.
        if (! FaultInjector::isKnownCall (call))
            return false;

        // A missing status and a status of 0 differ: the first falls through to the call's default
        // failure below, the second removes rules. Count, filter and skip are ignored when
        // clearing, so rules cannot be cleared for a single object this way.
        if (status.has_value() && *status == 0)
        {
            faults.clearCall (call);
            return true;
        }

        // With skip 1 and count 2, the first matching call passes, the next two fail and the
        // fourth passes again.
        return faults.add (call, status.value_or (FaultInjector::getDefaultStatus (call)), count, filter.object, filter.selector, skip);
    }

    void VirtualHardware::clearFaults()
    {
        FaultInjector::getInstance().clear();
    }

    const juce::StringArray& VirtualHardware::getFailableCalls()
    {
        return FaultInjector::getCallNames();
    }

    std::int32_t VirtualHardware::getDefaultFailureStatus (const juce::String& call)
    {
        return FaultInjector::getDefaultStatus (call);
    }

    //==============================================================================
    void VirtualHardware::sendSleep()
    {
        // Each message takes and releases the lock on its own, so other threads can act between
        // the two. The second is sent without looking at any answer to the first, so a refusal of
        // can-sleep does not hold back will-sleep.
        sendPowerMessage (kIOMessageCanSystemSleep);
        sendPowerMessage (kIOMessageSystemWillSleep);
    }

    void VirtualHardware::sendWake()
    {
        sendPowerMessage (kIOMessageSystemWillPowerOn);
        sendPowerMessage (kIOMessageSystemHasPoweredOn);
    }

    void VirtualHardware::sendPowerMessage (natural_t messageType)
    {
        auto& state = PlatformState::get();
        const std::lock_guard<std::mutex> guard (state.lock);
        state.sendPowerMessageLocked (messageType);
    }

    std::vector<PowerAllowance> VirtualHardware::getPowerAllowances() const
    {
        auto& state = PlatformState::get();
        const std::lock_guard<std::mutex> guard (state.lock);
        // Returned as a copy made under the lock, so the caller can read it while further
        // allowances are recorded.
        return state.powerAllowances;
    }

    int VirtualHardware::getPowerAllowedCount() const
    {
        auto& state = PlatformState::get();
        const std::lock_guard<std::mutex> guard (state.lock);
        // Counts the same list that getPowerAllowances returns, but the two calls lock separately,
        // so their results can differ if an allowance comes in between.
        return (int) state.powerAllowances.size();
    }

    //==============================================================================
    bool VirtualHardware::isNotificationThread() const
    {
        return PlatformState::get().notificationThread.isCurrentThread();
    }

    bool VirtualHardware::waitForNotifications (int timeoutMs) const
    {
        // The runtime's lock is not held while waiting, so a callback that needs it can still
        // finish.
        return PlatformState::get().notificationThread.waitUntilIdle (timeoutMs);
    }

    int VirtualHardware::getLiveIoObjectCount() const
    {
        auto& state = PlatformState::get();
        const std::lock_guard<std::mutex> guard (state.lock);
        return (int) state.handles.size();
    }

    int VirtualHardware::getLiveUsbInterfaceCount() const
    {
        // This counter is atomic and read without the lock, unlike the handle table above.
        return PlatformState::get().liveUsbInterfaces.load();
    }

    int VirtualHardware::getLiveCFObjectCount()
    {
        // The count covers the whole process, so a leak shows as a difference between two readings
        // rather than as a value above 0.
        return cf::getLiveObjectCount();
    }

} // namespace vtr4
