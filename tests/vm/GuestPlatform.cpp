/*
 * Reaches the device layer for the guest tests: it registers one shared owner, dispatches messages
 * while a condition is awaited, and reads or writes volume and mute as audio object properties.
 * The property helpers hand back the OSStatus untouched, so a caller checks it before using a
 * value.
 */
#include "GuestPlatform.h"

#include "GuestSystem.h"
#include "PlatformQueries.h"
#include "platform/PlatformState.h"
#include "platform/UsbServices.h"

namespace vtr4::vmtest
{
    Owner owner;

    bool pumpUntil (const std::function<bool()>& done)
    {
        // Owner::callback takes the MessageManagerLock, which another thread gets only while
        // messages are dispatched, so merely sleeping here would hold its events back.
        return vtr4::test::pumpUntil (done, guestPatienceMs);
    }

    std::vector<AudioObjectID> objectsNamed (const juce::String& name)
    {
        std::vector<AudioObjectID> found;

        for (auto id : vtr4::test::audioObjects())
            if (vtr4::test::textOf (id, kAudioObjectPropertyName) == name)
                found.push_back (id);

        return found;
    }

    OSStatus readDb (AudioObjectID object, AudioObjectPropertyScope scope, UInt32 element, Float32& db)
    {
        const AudioObjectPropertyAddress address { kAudioDevicePropertyVolumeDecibels, scope, element };
        // Goes in as the room in db and comes back as the bytes written.
        UInt32 size = sizeof (db);
        return AudioObjectGetPropertyData (object, &address, 0, nullptr, &size, &db);
    }

    OSStatus writeDb (AudioObjectID object, AudioObjectPropertyScope scope, UInt32 element, Float32 db)
    {
        const AudioObjectPropertyAddress address { kAudioDevicePropertyVolumeDecibels, scope, element };
        return AudioObjectSetPropertyData (object, &address, 0, nullptr, sizeof (db), &db);
    }

    OSStatus readMute (AudioObjectID object, AudioObjectPropertyScope scope, UInt32 element, UInt32& mute)
    {
        const AudioObjectPropertyAddress address { kAudioDevicePropertyMute, scope, element };
        UInt32 size = sizeof (mute);
        return AudioObjectGetPropertyData (object, &address, 0, nullptr, &size, &mute);
    }

    OSStatus writeMute (AudioObjectID object, AudioObjectPropertyScope scope, UInt32 element, UInt32 mute)
    {
        const AudioObjectPropertyAddress address { kAudioDevicePropertyMute, scope, element };
        return AudioObjectSetPropertyData (object, &address, 0, nullptr, sizeof (mute), &mute);
    }

    bool interfaceAttached()
    {
        // Both directions must be found: with the output alone this stays false.
        return gInAudioObjectID != 0 && gOutAudioObjectID != 0 && interfaceCard() >= 0;
    }

    void registerOwner()
    {
        // Clearing first drops whatever an earlier registration left, and the fields are filled
        // before notifications start so that a callback already finds its owner.
        mydeviceStruct = {};
        mydeviceStruct.owner = &owner;
        mydeviceStruct.vendorID = 0x17C8;
        mydeviceStruct.productID = 0x700F;
        mydeviceStruct.usbProductName = "Vantrel R4";
        mydeviceStruct.audioDeviceName = "Vantrel R4";
        mydeviceStruct.vendorName = "Vantrel";
        mydeviceStruct.callback = Owner::callback;
        RegisterDeviceNotifications();
        OpenUSBControlChannel();
    }
} // namespace vtr4::vmtest
