/*
 * Keeps the set of simulated devices and carries them through being added, plugged in, unplugged
 * and removed, while passing property calls and USB requests to the device concerned. Methods
 * ending in Locked expect the caller to hold the PlatformState lock, and the public calls at the
 * end take it themselves. Audio may arrive some time after the USB side: plugging records a due
 * time, and updateAudioPresenceLocked makes the audio visible once that has passed, run by a timer
 * and at the start of each audio call.
 */
#include "backends/virtual/VirtualBackend.h"

#include "backends/virtual/FaultInjector.h"

namespace vtr4
{

    namespace
    {
        const AudioObjectPropertyAddress deviceListAddress { kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain };
    } // namespace

    VirtualBackend& VirtualBackend::get()
    {
        static VirtualBackend instance;
        return instance;
    }

    //==============================================================================
    void VirtualBackend::resetLocked (bool interfacePlugged, bool separateObjects)
    {
        // Devices are dropped without going through unplugLocked, so no removal notice is sent for
        // them from here. An audio arrival still waiting on the notification thread does no harm,
        // as it names no device and just looks for whatever is due.
        PlatformState::get().resetLocked();
        devices.clear();
        FaultInjector::getInstance().clear();

        interfaceId = addDeviceLocked (VirtualDeviceSpec::vantrelR4 (separateObjects));

        // A delay of 0 overrides the one in the spec, so the audio is already present when this
        // returns.
        if (interfacePlugged)
            plugLocked (devices[interfaceId], 0);
    }

    VirtualDeviceId VirtualBackend::addDeviceLocked (const VirtualDeviceSpec& spec)
    {
        const auto id = PlatformState::get().nextId();
        auto& device = devices[id];
        device.id = id;
        device.spec = spec;

        if (spec.audio.has_value())
        {
            // The device id doubles as the USB location its audio reports. The USB entry made in
            // plugLocked carries the same id, so the two halves can be matched.
            device.audio = std::make_unique<VirtualAudioDevice> (*spec.audio, nextAudioObject, spec.usb.has_value() ? (UInt32) id : 0u);
            // Two ids are set aside even if the device uses one, as the constructor may take the
            // next id too. Starting from 100, the following device gets 102 either way.
            nextAudioObject += 2;
        }

        if (spec.usb.has_value())
            device.firmware = std::make_unique<VirtualFirmware> (spec.usb->loopbackFirmware);

        return id;
    }

    bool VirtualBackend::removeDeviceLocked (VirtualDeviceId id)
    {
        auto* device = findDevice (id);

        if (device == nullptr)
            return false;

        // Unplugging comes first, while the audio and the USB entry still exist, so that listeners
        // are dropped and the device list change is announced. After the erase the pointer is no
        // longer valid.
        unplugLocked (*device);
        devices.erase (id);
        return true;
    }

    VirtualBackend::Device* VirtualBackend::findDevice (VirtualDeviceId id)
    {
        const auto found = devices.find (id);
        return found != devices.end() ? &found->second : nullptr;
    }

    // A negative audioDelayMs means the delay in the spec, 0 means at once. Returns false and
    // changes nothing if the device is already plugged in.
    bool VirtualBackend::plugLocked (Device& device, int audioDelayMs)
    {
        if (device.plugged)
            return false;

        device.plugged = true;
        auto& state = PlatformState::get();

        if (device.spec.usb.has_value())
        {
            // The firmware object outlives an unplug, so it is restarted here, before the new
            // entry is added.
            device.firmware->powerCycle();
            device.usbEntry = std::make_shared<PlatformState::UsbEntry> (device.id, *device.spec.usb);
            state.addUsbEntryLocked (device.usbEntry);
        }

        if (device.audio != nullptr)
        {
            const auto delay = audioDelayMs < 0 ? device.spec.audioDelayMs : audioDelayMs;

            // Only USB devices can have their audio arrive late; for others any delay is ignored.
            if (device.spec.usb.has_value() && delay > 0)
            {
                device.audioDue = Clock::now() + std::chrono::milliseconds (delay);
                scheduleAudioArrival (*device.audioDue);
            }
            else
            {
                device.audioPresent = true;
                state.listeners.notify (kAudioObjectSystemObject, { deviceListAddress });
            }
        }

        return true;
    }

    bool VirtualBackend::unplugLocked (Device& device)
    {
        if (! device.plugged)
            return false;

        device.plugged = false;
        // Cancels an arrival still pending. Its timer fires all the same but finds nothing due. If
        // the device is plugged in again meanwhile, say due at 700 ms with the old timer at 500,
        // the old one leaves it alone and the new one brings it in.
        device.audioDue.reset();
        auto& state = PlatformState::get();

        if (device.audioPresent)
        {
            device.audioPresent = false;
            device.audio->stopMetering();

            // Listeners on the vanishing objects go before the system object's listeners are told
            // that the list has changed.
            for (auto id : device.audio->getObjectIds())
                state.listeners.removeAllFor (id);

            state.listeners.notify (kAudioObjectSystemObject, { deviceListAddress });
        }

        if (device.usbEntry != nullptr)
        {
            // sendUsbRequest takes an empty usbEntry as unplugged, so requests are refused from
            // here on although the firmware object remains.
            device.usbEntry.reset();
            state.removeUsbEntryLocked (device.id);
        }

        return true;
    }

    bool VirtualBackend::rematchLocked (Device& device)
    {
        return device.plugged && device.usbEntry != nullptr && PlatformState::get().rematchUsbEntryLocked (device.id);
    }

    void VirtualBackend::scheduleAudioArrival (Clock::time_point due)
    {
        // The callback takes the lock itself, and plugLocked gets here with that lock held, so it
        // has to run later and never inside postAt. It captures no device, since the device may be
        // removed before the time comes.
        PlatformState::get().notificationThread.postAt (due, [this]
                                                        {
            const std::lock_guard<std::mutex> guard (PlatformState::get().lock);
            updateAudioPresenceLocked(); });
    }

    void VirtualBackend::updateAudioPresenceLocked()
    {
        const auto now = Clock::now();
        auto appeared = false;

        // Goes through all devices but sends a single notice, however many arrive together.
        // Clearing audioDue keeps a device from being announced twice.
        for (auto& d : devices)
        {
            auto& device = d.second;

            if (device.plugged && device.audioDue.has_value() && *device.audioDue <= now)
            {
                device.audioDue.reset();
                device.audioPresent = true;
                appeared = true;
            }
        }

        if (appeared)
            PlatformState::get().listeners.notify (kAudioObjectSystemObject, { deviceListAddress });
    }

    // Audio that is unplugged or still on its way has no owner here, so the property calls answer
    // with a bad object error.
    VirtualBackend::Device* VirtualBackend::findAudioOwner (AudioObjectID object)
    {
        for (auto& d : devices)
            if (d.second.audioPresent && d.second.audio->ownsObject (object))
                return &d.second;

        return nullptr;
    }

    std::vector<AudioObjectID> VirtualBackend::getPresentAudioObjectsLocked() const
    {
        std::vector<AudioObjectID> ids;

        for (auto& d : devices)
            if (d.second.audioPresent)
                for (auto id : d.second.audio->getObjectIds())
                    ids.push_back (id);

        return ids;
    }

    void VirtualBackend::notifyChanges (const std::vector<VirtualAudioDevice::Change>& changes)
    {
        for (auto& change : changes)
            PlatformState::get().listeners.notify (change.object, change.addresses);
    }

    //==============================================================================
    std::optional<std::int32_t> VirtualBackend::injectedFault (const char* call, std::uint32_t object, std::uint32_t selector)
    {
        // The property and USB calls below do not ask for a fault themselves; their caller has to
        // do so first.
        return FaultInjector::getInstance().check (call, object, selector);
    }

    std::vector<AudioObjectID> VirtualBackend::getAudioObjects()
    {
        const std::lock_guard<std::mutex> guard (PlatformState::get().lock);
        // Brings in audio whose time has come even if the timer has not run yet, so the answer
        // does not hang on thread timing.
        updateAudioPresenceLocked();
        return getPresentAudioObjectsLocked();
    }

    bool VirtualBackend::hasAudioObject (AudioObjectID object)
    {
        const std::lock_guard<std::mutex> guard (PlatformState::get().lock);
        updateAudioPresenceLocked();
        return findAudioOwner (object) != nullptr;
    }

    OSStatus VirtualBackend::getPropertyDataSize (AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32& size)
    {
        const std::lock_guard<std::mutex> guard (PlatformState::get().lock);
        updateAudioPresenceLocked();
        auto* device = findAudioOwner (object);
        return device != nullptr ? device->audio->getPropertyDataSize (object, address, size) : kAudioHardwareBadObjectError;
    }

    OSStatus VirtualBackend::getPropertyData (AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32& ioSize, void* data)
    {
        const std::lock_guard<std::mutex> guard (PlatformState::get().lock);
        updateAudioPresenceLocked();
        auto* device = findAudioOwner (object);
        return device != nullptr ? device->audio->getPropertyData (object, address, ioSize, data) : kAudioHardwareBadObjectError;
    }

    OSStatus VirtualBackend::setPropertyData (AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 size, const void* data)
    {
        const std::lock_guard<std::mutex> guard (PlatformState::get().lock);
        updateAudioPresenceLocked();
        auto* device = findAudioOwner (object);

        if (device == nullptr)
            return kAudioHardwareBadObjectError;

        std::vector<VirtualAudioDevice::Change> changes;
        const auto status = device->audio->setPropertyData (object, address, size, data, changes);

        // Listeners are told once the new value is stored, with the lock still held.
        if (status == kAudioHardwareNoError)
            notifyChanges (changes);

        return status;
    }

    IOReturn VirtualBackend::sendUsbRequest (int deviceKey, IOUSBDevRequest& request, const std::vector<UInt8>& data)
    {
        const std::lock_guard<std::mutex> guard (PlatformState::get().lock);
        auto* device = findDevice (deviceKey);

        // Covers an unknown key, a device without USB and one that is unplugged, all with the same
        // answer.
        if (device == nullptr || device->firmware == nullptr || device->usbEntry == nullptr)
            return kIOReturnNoDevice;

        return device->firmware->handleRequest (request, data);
    }

} // namespace vtr4
