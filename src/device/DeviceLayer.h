#pragma once

// The device layer as the panel sees it: the context handed to every device
// callback, the events it reports, the audio objects it found, the sample
// rate, the USB control channel and the arrival, removal and power watch.

#include "platform/AudioHardware.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

enum OLVA_CallbackEvent : std::int32_t
{
    DeviceArrived = 1,
    DeviceRemoved = 2,
    DevicePropertyChanged = 3,
    SystemWillSleep = 5,
    SystemWillPowerOn = 6,
    SystemHasPoweredOn = 7
};

using OLVA_Callback = void (*) (void* owner, void* data, OLVA_CallbackEvent event);

struct DeviceContext
{
    void* owner = nullptr;
    std::int32_t vendorID = 0;
    std::int32_t productID = 0;
    std::int32_t productIDAlt1 = 0;
    std::int32_t productIDAlt2 = 0;
    const char* usbProductName = nullptr;
    const char* audioDeviceName = nullptr;
    const char* vendorName = nullptr;
    OLVA_Callback callback = nullptr;
};

extern DeviceContext mydeviceStruct;

// Atomic because the property listener reads them on the platform's
// notification thread while the message thread finds or clears them.
extern std::atomic<AudioObjectID> gInAudioObjectID;
extern std::atomic<AudioObjectID> gOutAudioObjectID;

//==============================================================================
// Sample rate.
void hw_setSampleRateEx (double rate, int unused1 = 0, int unused2 = 0);
double hw_getSampleRate();

//==============================================================================
// USB control channel: the loopback requests go over the device's control pipe,
// or to the driver's own routing control where the interface's audio device
// has one (kAudioDevicePropertyLoopbackRouting).
using IOReturnCode = std::int32_t;
constexpr IOReturnCode kVtr4IOReturnNoDevice = (IOReturnCode) 0xE00002C0u;

/** Closes a channel left open, registers the USB notifications of the
    control device and opens it when it is already plugged in. */
void OpenUSBControlChannel();

/** Closes and releases the open device, if any, and drains the removal
    notification. */
void CloseUSBControlChannel();

/** Sends a loopback mode (0 or 1) as three control requests, or writes it to
    the driver's routing control. Returns 0, the status of the first failed
    request (of the driver's, for the control), or 0xE00002C0 with no device
    open. */
IOReturnCode ubs_hw_toggleLoopbackMode (unsigned int mode);

/** Called on the message thread with the mode sent and the status a send
    ended with, as ubs_hw_toggleLoopbackMode would have returned it. */
using LoopbackSendDone = std::function<void (unsigned int mode, IOReturnCode status)>;

/** Sends a loopback mode as ubs_hw_toggleLoopbackMode does, on a thread of its
    own, so the message thread never waits for the device; done is called on
    the message thread. False, and nothing sent, while a send is in flight.
    Closing the channel waits for a send in flight and drops its result.
    Message thread only. */
bool ubs_hw_sendLoopbackModeAsync (unsigned int mode, LoopbackSendDone done);

/** True from a send's start until its result has been delivered. */
bool IsLoopbackSendInFlight();

/** The routing the interface's driver shows, where it has the routing
    control; nothing without one (the mode then lives only in the panel). */
std::optional<int> hw_getLoopbackMode();

/** A sentence saying why a loopback send failed, for the user, or an empty
    text when the platform has told the user itself (a missing permission). */
juce::String describeLoopbackFailure (IOReturnCode status, bool channelClosed = true);

//==============================================================================
// Arrival, removal and power. The caller fills mydeviceStruct first; a
// device already present is reported through its callback before this returns.
void RegisterDeviceNotifications();

/** Stops every device event from reaching mydeviceStruct's owner, and removes
    the audio property listeners, waiting for a call in flight. After this
    returns the owner may be destroyed. Call it on the message thread.

    Events from the property listener come from the platform's notification
    thread with the message manager already locked for the callback; an
    event still waiting for that lock when this is called is dropped, so the
    wait cannot deadlock with the message thread. */
void UnregisterDeviceOwner();
