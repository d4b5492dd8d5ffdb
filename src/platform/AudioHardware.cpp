/*
 * Answers the audio object property calls on top of a replaceable hardware backend. Each public
 * call first asks for an injected fault, then checks its arguments, and only then looks at the
 * object. The system object is answered here and knows one property, the device list; property
 * calls for other ids go to the backend, and without one they fail as a bad object. Listeners are
 * kept in the shared PlatformState, not in the backend.
 */
#include "platform/AudioHardware.h"

#include "platform/FaultSource.h"
#include "platform/HardwareBackend.h"
#include "platform/PlatformState.h"

#include <cstring>

using vtr4::PlatformState;

namespace
{
    // The wildcard scope is accepted like the global one, but the element must be the main one: a
    // wildcard element does not match.
    bool isDeviceList (const AudioObjectPropertyAddress& a)
    {
        return a.mSelector == kAudioHardwarePropertyDevices
               && (a.mScope == kAudioObjectPropertyScopeGlobal || a.mScope == kAudioObjectPropertyScopeWildcard)
               && a.mElement == kAudioObjectPropertyElementMain;
    }

    // A size without data is an error. Qualifiers are checked for this only and are not handed on
    // to the backend.
    bool badQualifier (UInt32 qualifierSize, const void* qualifier)
    {
        return qualifierSize != 0 && qualifier == nullptr;
    }

    // Runs before the argument checks, so the address may still be null; selector 0 then stands in
    // for it.
    std::optional<OSStatus> injectedFault (const char* call, AudioObjectID object, const AudioObjectPropertyAddress* address)
    {
        return vtr4::injectedFault (call, object, address != nullptr ? address->mSelector : 0);
    }

    // Without a backend the list is empty, so asking for the devices succeeds with a size of 0
    // instead of failing.
    std::vector<AudioObjectID> presentObjects()
    {
        auto* backend = vtr4::getHardwareBackend();
        return backend != nullptr ? backend->getAudioObjects() : std::vector<AudioObjectID>();
    }

    // The system object exists even when there is no backend, so a listener on the device list can
    // be added before any hardware is there.
    bool objectExists (AudioObjectID object)
    {
        auto* backend = vtr4::getHardwareBackend();
        return object == kAudioObjectSystemObject || (backend != nullptr && backend->hasAudioObject (object));
    }
} // namespace

OSStatus AudioObjectGetPropertyDataSize (AudioObjectID objectId,
                                         const AudioObjectPropertyAddress* address,
                                         UInt32 qualifierSize,
                                         const void* qualifier,
                                         UInt32* outDataSize)
{
    // An injected fault wins over the argument checks and is returned as it is, with the output
    // left unwritten.
    if (auto fault = injectedFault ("AudioObjectGetPropertyDataSize", objectId, address))
        return *fault;

    if (address == nullptr || outDataSize == nullptr || badQualifier (qualifierSize, qualifier))
        return kAudioHardwareIllegalOperationError;

    if (objectId == kAudioObjectSystemObject)
    {
        if (! isDeviceList (*address))
            return kAudioHardwareUnknownPropertyError;

        *outDataSize = (UInt32) (presentObjects().size() * sizeof (AudioObjectID));
        return kAudioHardwareNoError;
    }

    auto* backend = vtr4::getHardwareBackend();

    if (backend == nullptr)
        return kAudioHardwareBadObjectError;

    // The backend fills a local, so the caller's size stays unchanged when the query fails.
    UInt32 size = 0;
    const auto status = backend->getPropertyDataSize (objectId, *address, size);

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

    if (objectId == kAudioObjectSystemObject)
    {
        if (! isDeviceList (*address))
            return kAudioHardwareUnknownPropertyError;

        // As many ids as fit: the list may have grown since its size was asked.
        const auto ids = presentObjects();
        // The division rounds down to whole ids: with three devices and a 10-byte buffer, 10 / 4
        // gives 2, so 8 bytes are copied and 8 is reported back. A buffer below 4 bytes gets no id
        // and still succeeds.
        const auto count = juce::jmin (ids.size(), (size_t) (*ioDataSize / sizeof (AudioObjectID)));

        // An empty vector may return a null data pointer, which memcpy must not be given even for
        // 0 bytes.
        if (count > 0)
            std::memcpy (outData, ids.data(), count * sizeof (AudioObjectID));

        *ioDataSize = (UInt32) (count * sizeof (AudioObjectID));
        return kAudioHardwareNoError;
    }

    auto* backend = vtr4::getHardwareBackend();
    return backend != nullptr ? backend->getPropertyData (objectId, *address, *ioDataSize, outData) : kAudioHardwareBadObjectError;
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

    // The device list can be read but not set, so it gets a different error from a property the
    // system object does not have.
    if (objectId == kAudioObjectSystemObject)
        return isDeviceList (*address) ? kAudioHardwareUnsupportedOperationError : kAudioHardwareUnknownPropertyError;

    auto* backend = vtr4::getHardwareBackend();
    return backend != nullptr ? backend->setPropertyData (objectId, *address, dataSize, data) : kAudioHardwareBadObjectError;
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

    // Only the object is checked. Whether it has the addressed property is not, so registering for
    // one it lacks is no error here.
    if (! objectExists (objectId))
        return kAudioHardwareBadObjectError;

    PlatformState::get().listeners.add (objectId, *address, listener, clientData);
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

    // Looked up before the removal but only used after it, so that a vanished object cannot cut
    // the removal short.
    const auto existed = objectExists (objectId);

    // Without any hardware lock: the call in flight may be reading properties.
    // The wait happens even when the object has gone meanwhile.
    const auto removed = PlatformState::get().listeners.remove (objectId, *address, listener, clientData);

    // A vanished object is reported as bad even if its listener was just removed; the caller must
    // not take this status as a sign that the listener is still registered.
    if (! existed)
        return kAudioHardwareBadObjectError;

    // For an object that exists, this error means that no matching registration was found.
    return removed ? kAudioHardwareNoError : kAudioHardwareUnknownPropertyError;
}
