#pragma once

// The default control pipe of one USB device, reached through libusb on its
// usbfs node. The kernel lets a class request to an interface through only
// to the program that has claimed that interface, and the interface's audio
// driver holds interface 0: a burst of requests takes interface 0 from its
// driver (the sound card goes away meanwhile) and hands it back once the
// requests stop, after a failed one at once.

#include "platform/UsbServices.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

struct libusb_context;
struct libusb_device_handle;

namespace vtr4
{

    class UsbControlPipe
    {
    public:
        /** Where udev found the device. */
        struct Location
        {
            juce::String devnode; // /dev/bus/usb/BBB/DDD
            int busNumber = 0;
            int deviceNumber = 0;

            /** Exists while interface 0 is away from its driver, so that a
            start after a crash can give it back; none when empty. */
            juce::File detachedMarker;
        };

        /** burstEnded is called at the end of each burst (interface 0 given
        back to its driver, the device closed), on whichever thread ended it
        and with no lock of this pipe held. */
        explicit UsbControlPipe (Location where, std::function<void()> burstEnded = {});

        /** Hands interface 0 back to its driver if this still holds it. */
        ~UsbControlPipe();

        /** One request on the default pipe; data is what a host-to-device
        request sends. */
        IOReturn send (const IOUSBDevRequest& request, const std::vector<UInt8>& data);

        /** Gives interface 0 back to its driver if it has none, as a crash in
        the middle of a burst leaves it. */
        void restoreDriver();

        /** From the start of a burst until it has ended: a card that goes
        meanwhile went because the burst took interface 0 from its driver. */
        bool isSending() const { return sending; }

        /** How long after its last request a burst ends. The requests of one
        setting follow each other at once; this only has to outlast the gaps
        between them. */
        static constexpr std::chrono::milliseconds burstEnd { 200 };

    private:
        IOReturn sendLocked (const IOUSBDevRequest& request, const std::vector<UInt8>& data);
        IOReturn openLocked();
        IOReturn beginLocked();

        /** Ends the burst: releases interface 0, gives it back to its driver
        and closes the device. */
        void finishLocked();
        void waitForBurstEnd();

        /** Calls burstEnded if a burst has ended since. Without the lock. */
        void tellIfBurstEnded();

        const Location location;

        std::mutex lock;
        std::condition_variable burstChanged;
        libusb_context* context = nullptr;
        libusb_device_handle* handle = nullptr;
        bool claimed = false;
        bool detached = false;
        std::atomic<bool> sending { false }, burstEndedPending { false };
        const std::function<void()> burstEndedCallback;
        std::chrono::steady_clock::time_point lastRequest;
        bool quitting = false;
        std::thread ender;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UsbControlPipe)
    };

} // namespace vtr4
