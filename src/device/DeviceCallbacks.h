#pragma once

// The device layer's platform callbacks and the pieces its files share: the
// audio discovery, the property listener, the USB and power callbacks, the
// open control device and the event hand-over to the owner. The panel needs
// only DeviceLayer.h; this is for the layer itself and its tests.

#include "device/DeviceLayer.h"
#include "platform/CoreFoundationLite.h"
#include "platform/PowerServices.h"
#include "platform/UsbServices.h"

#include <optional>

//==============================================================================
// Audio discovery and the property listener.

/** Finds the audio objects of the device with this name and manufacturer,
    records them in gInAudioObjectID / gOutAudioObjectID and registers the
    property listener on them with context. With a USB location other than 0
    only the audio objects of that USB device count, whatever their names. */
void CreateInputDeviceArray (CFStringRef deviceName, CFStringRef manufacturer, void* context, UInt32 usbLocation = 0);

/** Runs on the platform's notification thread; context is a DeviceContext. */
OSStatus myAudioObjectPropertyListenerProc (AudioObjectID object,
                                            UInt32 count,
                                            const AudioObjectPropertyAddress* addresses,
                                            void* context);

/** Takes away every listener the discovery registered, waiting for a call in
    flight. Message thread only. */
void RemoveAudioPropertyListeners();

//==============================================================================
// Arrival, removal and power; refCon is a DeviceContext.
void USBPlugCallback (void* refCon, io_iterator_t iterator);
void USBRemoveCallback (void* refCon, io_iterator_t iterator);
void MySleepCallBack (void* refCon, io_service_t service, natural_t messageType, void* messageArgument);

/** True while an arrival's tries for the audio objects are still to come. */
bool IsSearchingForAudioObjects();

/** The USB location of the interface the panel drives, once one arrived; the
    control channel sends to that one. */
std::optional<UInt32> ChosenInterfaceLocation();

//==============================================================================
// USB control channel.
extern IOUSBDeviceInterface** gUSBdevice;

void RawDeviceAdded (void* refCon, io_iterator_t iterator);
void RawDeviceRemoved (void* refCon, io_iterator_t iterator);

//==============================================================================
// Event hand-over to the owner.

/** Calls context's callback with event, unless the owner has been released.
    From a thread other than the message thread the call is made with the
    message manager locked; a teardown meanwhile cancels it. */
void SendDeviceEvent (DeviceContext* context, OLVA_CallbackEvent event);

/** False between UnregisterDeviceOwner and the next RegisterDeviceNotifications. */
bool IsDeviceOwnerListening();

/** Stops every further event, clears mydeviceStruct's owner and callback and
    cancels the events waiting for the message thread. */
void ReleaseDeviceOwner();

/** Lets events reach mydeviceStruct's owner again. */
void AcceptDeviceOwner();

/** Events from the notification thread now waiting for the message thread. */
int CountDeviceEventsWaitingForMessageThread();
