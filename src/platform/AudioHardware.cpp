#include "platform/AudioHardware.h"

#include "platform/FaultInjector.h"
#include "platform/PlatformState.h"

#include <cstring>

using vtr4::FaultInjector;
using vtr4::PlatformState;

namespace
{
    bool isDeviceList (const AudioObjectPropertyAddress& a)
    {
        return a.mSelector == kAudioHardwarePropertyDevices
               && (a.mScope == kAudioObjectPropertyScopeGlobal || a.mScope == kAudioObjectPropertyScopeWildcard)
               && a.mElement == kAudioObjectPropertyElementMain;
    }

    bool badQualifier (UInt32 qualifierSize, const void* qualifier)
    {
        return qualifierSize != 0 && qualifier == nullptr;
    }

    std::optional<OSStatus> injectedFault (const char* call, AudioObjectID object, const AudioObjectPropertyAddress* address)
    {
        return FaultInjector::getInstance().check (call, object, address != nullptr ? address->mSelector : 0);
    }
} // namespace

OSStatus AudioObjectGetPropertyDataSize (AudioObjectID objectId,
                                         const AudioObjectPropertyAddress* address,
                                         UInt32 qualifierSize,
                                         const void* qualifier,
                                         UInt32* outDataSize)
{
    if (auto fault = injectedFault ("AudioObjectGetPropertyDataSize", objectId, address))
        return *fault;

    if (address == nullptr || outDataSize == nullptr || badQualifier (qualifierSize, qualifier))
        return kAudioHardwareIllegalOperationError;

    auto& state = PlatformState::get();
    const std::lock_guard<std::mutex> guard (state.lock);
    state.updateAudioPresenceLocked();

    if (objectId == kAudioObjectSystemObject)
    {
        if (! isDeviceList (*address))
            return kAudioHardwareUnknownPropertyError;

        *outDataSize = (UInt32) (state.getPresentAudioObjects().size() * sizeof (AudioObjectID));
        return kAudioHardwareNoError;
    }

    auto* device = state.findAudioOwner (objectId);

    if (device == nullptr)
        return kAudioHardwareBadObjectError;

    UInt32 size = 0;
    const auto status = device->audio->getPropertyDataSize (objectId, *address, size);

    if (status == kAudioHardwareNoError)
        *outDataSize = size;

    return status;
}

OSStatus AudioObjectGetPropertyData (AudioObjectID objectId,
                                     const AudioObjectPropertyAddress* address,
                                     UInt32 qualifierSize,
                                     const void* qualifier,
                                     UInt32* ioDataSize,
                                     void* outData)
{
    if (auto fault = injectedFault ("AudioObjectGetPropertyData", objectId, address))
        return *fault;

    if (address == nullptr || ioDataSize == nullptr || outData == nullptr || badQualifier (qualifierSize, qualifier))
        return kAudioHardwareIllegalOperationError;

    auto& state = PlatformState::get();
    const std::lock_guard<std::mutex> guard (state.lock);
    state.updateAudioPresenceLocked();

    if (objectId == kAudioObjectSystemObject)
    {
        if (! isDeviceList (*address))
            return kAudioHardwareUnknownPropertyError;

        // As many ids as fit: the list may have grown since its size was asked.
        const auto ids = state.getPresentAudioObjects();
        const auto count = juce::jmin (ids.size(), (size_t) (*ioDataSize / sizeof (AudioObjectID)));

        if (count > 0)
            std::memcpy (outData, ids.data(), count * sizeof (AudioObjectID));

        *ioDataSize = (UInt32) (count * sizeof (AudioObjectID));
        return kAudioHardwareNoError;
    }

    auto* device = state.findAudioOwner (objectId);

    if (device == nullptr)
        return kAudioHardwareBadObjectError;

    return device->audio->getPropertyData (objectId, *address, *ioDataSize, outData);
}

OSStatus AudioObjectSetPropertyData (AudioObjectID objectId,
                                     const AudioObjectPropertyAddress* address,
                                     UInt32 qualifierSize,
                                     const void* qualifier,
                                     UInt32 dataSize,
                                     const void* data)
{
    if (auto fault = injectedFault ("AudioObjectSetPropertyData", objectId, address))
        return *fault;

    if (address == nullptr || data == nullptr || badQualifier (qualifierSize, qualifier))
        return kAudioHardwareIllegalOperationError;

    auto& state = PlatformState::get();
    const std::lock_guard<std::mutex> guard (state.lock);
    state.updateAudioPresenceLocked();

    if (objectId == kAudioObjectSystemObject)
        return isDeviceList (*address) ? kAudioHardwareUnsupportedOperationError : kAudioHardwareUnknownPropertyError;

    auto* device = state.findAudioOwner (objectId);

    if (device == nullptr)
        return kAudioHardwareBadObjectError;

    std::vector<vtr4::VirtualAudioDevice::Change> changes;
    const auto status = device->audio->setPropertyData (objectId, *address, dataSize, data, changes);

    if (status == kAudioHardwareNoError)
        state.notifyChanges (changes);

    return status;
}

OSStatus AudioObjectAddPropertyListener (AudioObjectID objectId,
                                         const AudioObjectPropertyAddress* address,
                                         AudioObjectPropertyListenerProc listener,
                                         void* clientData)
{
    if (auto fault = injectedFault ("AudioObjectAddPropertyListener", objectId, address))
        return *fault;

    if (address == nullptr || listener == nullptr)
        return kAudioHardwareIllegalOperationError;

    auto& state = PlatformState::get();
    const std::lock_guard<std::mutex> guard (state.lock);
    state.updateAudioPresenceLocked();

    if (objectId != kAudioObjectSystemObject && state.findAudioOwner (objectId) == nullptr)
        return kAudioHardwareBadObjectError;

    state.listeners.add (objectId, *address, listener, clientData);
    return kAudioHardwareNoError;
}

OSStatus AudioObjectRemovePropertyListener (AudioObjectID objectId,
                                            const AudioObjectPropertyAddress* address,
                                            AudioObjectPropertyListenerProc listener,
                                            void* clientData)
{
    if (auto fault = injectedFault ("AudioObjectRemovePropertyListener", objectId, address))
        return *fault;

    if (address == nullptr || listener == nullptr)
        return kAudioHardwareIllegalOperationError;

    auto& state = PlatformState::get();
    bool objectExists;

    {
        const std::lock_guard<std::mutex> guard (state.lock);
        state.updateAudioPresenceLocked();
        objectExists = objectId == kAudioObjectSystemObject || state.findAudioOwner (objectId) != nullptr;
    }

    // Without the hardware lock: the call in flight may be reading properties.
    // The wait happens even when the object has gone meanwhile.
    const auto removed = state.listeners.remove (objectId, *address, listener, clientData);

    if (! objectExists)
        return kAudioHardwareBadObjectError;

    return removed ? kAudioHardwareNoError : kAudioHardwareUnknownPropertyError;
}
