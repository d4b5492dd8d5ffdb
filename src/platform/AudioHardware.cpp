#include "platform/AudioHardware.h"

OSStatus AudioObjectGetPropertyDataSize (AudioObjectID, const AudioObjectPropertyAddress*, UInt32, const void*, UInt32*)
{
    return kAudioHardwareBadObjectError;
}

OSStatus AudioObjectGetPropertyData (AudioObjectID, const AudioObjectPropertyAddress*, UInt32, const void*, UInt32*, void*)
{
    return kAudioHardwareBadObjectError;
}

OSStatus AudioObjectSetPropertyData (AudioObjectID, const AudioObjectPropertyAddress*, UInt32, const void*, UInt32, const void*)
{
    return kAudioHardwareBadObjectError;
}

OSStatus AudioObjectAddPropertyListener (AudioObjectID, const AudioObjectPropertyAddress*, AudioObjectPropertyListenerProc, void*)
{
    return kAudioHardwareBadObjectError;
}

OSStatus AudioObjectRemovePropertyListener (AudioObjectID, const AudioObjectPropertyAddress*, AudioObjectPropertyListenerProc, void*)
{
    return kAudioHardwareBadObjectError;
}
