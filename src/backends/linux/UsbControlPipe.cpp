/*
 * Sends control requests to a USB device in bursts, borrowing its control interface from the
 * kernel's audio driver while requests keep coming. The first request opens the device and claims
 * the interface, later ones reuse the open handle, and a background thread ends the burst after a
 * quiet spell. A null handle means that no burst is open. Methods ending in Locked need their
 * caller to hold the lock. The end of a burst is noted under the lock and reported after it is let
 * go. A separate path gives the interface back after a crash.
 */
#include "backends/linux/UsbControlPipe.h"

#include "platform/UserNotice.h"

#include <libusb.h>

#include <algorithm>
#include <cstring>
#include <iostream>

namespace vtr4
{

    namespace
    {
        // The audio control interface, which the loopback control belongs to.
        constexpr int controlInterface = 0;
        constexpr unsigned int transferTimeoutMs = 1000;

        /** Lets go of the device's other audio interfaces where a driver still
        holds them. The audio driver claims its streaming interfaces when it
        takes the control interface and keeps them when only that one is
        taken from it: given back alone, it would make a card without its
        playback and recording devices. Free, they are claimed again. */
        void freeStreamingInterfaces (libusb_device_handle* handle)
        {
            libusb_config_descriptor* config = nullptr;

            // Best effort: without a descriptor nothing is freed, and the caller still tries to
            // attach the driver.
            if (libusb_get_active_config_descriptor (libusb_get_device (handle), &config) != 0)
                return;

            for (int i = 0; i < config->bNumInterfaces; ++i)
            {
                const auto& interface = config->interface[i];

                // Interfaces of another class, such as HID, keep their drivers.
                if (interface.num_altsetting < 1 || interface.altsetting[0].bInterfaceNumber == controlInterface
                    || interface.altsetting[0].bInterfaceClass != LIBUSB_CLASS_AUDIO)
                    continue;

                const int number = interface.altsetting[0].bInterfaceNumber;

                if (libusb_kernel_driver_active (handle, number) == 1)
                    libusb_detach_kernel_driver (handle, number);
            }

            libusb_free_config_descriptor (config);
        }

        // Callers know IOKit's codes, not libusb's. An error without a case here, such as an
        // overflow, becomes the general kIOReturnIOError.
        IOReturn statusFor (int libusbError)
        {
            switch (libusbError)
            {
                case LIBUSB_ERROR_ACCESS:
                    return kIOReturnNotPrivileged;
                case LIBUSB_ERROR_NO_DEVICE:
                case LIBUSB_ERROR_NOT_FOUND:
                    return kIOReturnNoDevice;
                case LIBUSB_ERROR_BUSY:
                    return kIOReturnExclusiveAccess;
                case LIBUSB_ERROR_TIMEOUT:
                    return kIOReturnTimeout;
                case LIBUSB_ERROR_PIPE:
                    return kIOUSBPipeStalled;
                case LIBUSB_ERROR_NO_MEM:
                    return kIOReturnNoMemory;
                case LIBUSB_ERROR_NOT_SUPPORTED:
                    return kIOReturnUnsupported;
                default:
                    return kIOReturnIOError;
            }
        }

        void say (const juce::String& devnode, const juce::String& what, int libusbError)
        {
            std::cerr << "vtr4-panel: " << what << " on the USB device " << devnode << ": "
                      << libusb_strerror (libusbError) << std::endl;
        }
    } // namespace

    UsbControlPipe::UsbControlPipe (Location where, std::function<void()> whenBurstEnded)
        : location (std::move (where)),
          burstEndedCallback (std::move (whenBurstEnded))
    {
    }

    // quitting is set under the lock, so the ender thread cannot miss it between its test and its
    // wait, and join lets that thread finish before the members go. A burst still open here ends
    // without a report, as finishLocked sees quitting.
    UsbControlPipe::~UsbControlPipe()
    {
        {
            const std::lock_guard<std::mutex> guard (lock);
            quitting = true;
            finishLocked();
        }

        burstChanged.notify_all();

        if (ender.joinable())
            ender.join();
    }

    // A failed transfer ends the burst inside sendLocked, so the report is made on failure too,
    // once the guard's scope has closed.
    IOReturn UsbControlPipe::send (const IOUSBDevRequest& request, const std::vector<UInt8>& data)
    {
        IOReturn status = kIOReturnSuccess;

        {
            const std::lock_guard<std::mutex> guard (lock);
            status = sendLocked (request, data);
        }

        tellIfBurstEnded();
        return status;
    }

    // The exchange clears the flag as it reads it, so if a sender and the ender thread both get
    // here, one of them makes the call. Under the lock, a callback that used send would wait for
    // itself.
    void UsbControlPipe::tellIfBurstEnded()
    {
        if (burstEndedPending.exchange (false) && burstEndedCallback != nullptr)
            burstEndedCallback();
    }

    IOReturn UsbControlPipe::sendLocked (const IOUSBDevRequest& request, const std::vector<UInt8>& data)
    {
        if (quitting)
            return kIOReturnNoDevice;

        // An open handle means that the burst is still running and the interface already claimed.
        if (handle == nullptr)
            if (const auto status = beginLocked(); status != kIOReturnSuccess)
                return status;

        const auto deviceToHost = (request.bmRequestType & LIBUSB_ENDPOINT_IN) != 0;
        // wLength sets the size, not data: with wLength 4 and two bytes of data, two zeros follow,
        // and longer data is cut.
        std::vector<unsigned char> buffer (request.wLength, 0);

        if (! deviceToHost)
            std::copy_n (data.begin(), std::min (data.size(), buffer.size()), buffer.begin());

        const auto result = libusb_control_transfer (handle, request.bmRequestType, request.bRequest, request.wValue, request.wIndex, buffer.data(), request.wLength, transferTimeoutMs);

        if (result < 0)
        {
            // The driver gets its interface back before the caller hears of it.
            finishLocked();
            return statusFor (result);
        }

        // result is the number of bytes that came, which can be fewer than wLength; the rest of
        // pData stays as it was.
        if (deviceToHost && request.pData != nullptr)
            std::memcpy (request.pData, buffer.data(), (size_t) result);

        lastRequest = std::chrono::steady_clock::now();

        // Started by the first request that gets through and kept for later bursts. It needs the
        // lock, so it waits until this send lets go.
        if (! ender.joinable())
            ender = std::thread ([this]
                                 { waitForBurstEnd(); });

        // At the start of a later burst the ender is asleep without a deadline and has to be
        // woken.
        burstChanged.notify_all();
        return kIOReturnSuccess;
    }

    //==============================================================================
    void UsbControlPipe::restoreDriver()
    {
        const std::lock_guard<std::mutex> guard (lock);

        // A burst that is open gives the interface back itself when it ends.
        if (handle != nullptr || openLocked() != kIOReturnSuccess)
            return;

        // Exactly 0 means that no driver is there; a negative result is an error and changes
        // nothing.
        if (libusb_kernel_driver_active (handle, controlInterface) == 0)
        {
            freeStreamingInterfaces (handle);

            if (const auto error = libusb_attach_kernel_driver (handle, controlInterface); error < 0)
                say (location.devnode, "cannot give the control interface back to its driver", error);
        }

        // Nothing was claimed or detached on this path, so this just closes the device.
        finishLocked();
        location.detachedMarker.deleteFile();
    }

    // The order matters: a configuration is chosen before the interface is claimed, and the claim
    // fails while a driver holds it. A failure once the device is open goes through finishLocked,
    // which gives back what was taken so far.
    IOReturn UsbControlPipe::beginLocked()
    {
        // Set before the card can go, which it does as the driver lets go.
        sending = true;

        if (const auto status = openLocked(); status != kIOReturnSuccess)
            return status;

        auto error = 0;
        libusb_device* device = libusb_get_device (handle);

        // Choosing a configuration fails while drivers hold its interfaces, and
        // the one in use is the one wanted unless the device was reset.
        libusb_config_descriptor* first = nullptr;

        if (libusb_get_config_descriptor (device, 0, &first) == 0)
        {
            const int wanted = first->bConfigurationValue;
            libusb_free_config_descriptor (first);
            int active = 0;

            // If the first configuration is 1 and the device reports 0, as an unconfigured one
            // does, 1 is chosen. If it reports 1, nothing is touched.
            if (libusb_get_configuration (handle, &active) == 0 && active != wanted)
            {
                if (error = libusb_set_configuration (handle, wanted); error < 0)
                {
                    say (location.devnode, "cannot choose configuration " + juce::String (wanted), error);
                    finishLocked();
                    return statusFor (error);
                }
            }
        }

        if (libusb_kernel_driver_active (handle, controlInterface) == 1)
        {
            // Written first: a crash before the driver is back leaves it behind.
            if (location.detachedMarker != juce::File())
                location.detachedMarker.replaceWithText (location.devnode + "\n");

            // NOT_FOUND means that the driver went after the test above, so the interface can be
            // claimed all the same.
            if (error = libusb_detach_kernel_driver (handle, controlInterface); error < 0 && error != LIBUSB_ERROR_NOT_FOUND)
            {
                say (location.devnode, "cannot take the control interface from its driver", error);
                finishLocked();
                return statusFor (error);
            }

            // Tells finishLocked to attach the driver again; one that was not taken here is not
            // given back.
            detached = error == 0;
        }

        if (error = libusb_claim_interface (handle, controlInterface); error < 0)
        {
            say (location.devnode, "cannot claim the control interface", error);
            finishLocked();
            return statusFor (error);
        }

        claimed = true;
        return kIOReturnSuccess;
    }

    // Shared by beginLocked and restoreDriver: it opens the device but leaves its interfaces
    // alone.
    IOReturn UsbControlPipe::openLocked()
    {
        if (const auto error = libusb_init (&context); error < 0)
        {
            context = nullptr;
            say (location.devnode, "cannot start libusb", error);
            return statusFor (error);
        }

        libusb_device** devices = nullptr;
        libusb_device* device = nullptr;
        const auto count = libusb_get_device_list (context, &devices);

        // The extra reference keeps the chosen device when the list is freed below along with its
        // own references. A negative count skips the loop and ends as no device.
        for (ssize_t i = 0; i < count; ++i)
            if (libusb_get_bus_number (devices[i]) == location.busNumber
                && libusb_get_device_address (devices[i]) == location.deviceNumber)
                device = libusb_ref_device (devices[i]);

        if (count >= 0)
            libusb_free_device_list (devices, 1);

        if (device == nullptr)
        {
            finishLocked();
            std::cerr << "vtr4-panel: the USB device " << location.devnode << " is not there any more" << std::endl;
            return kIOReturnNoDevice;
        }

        const auto error = libusb_open (device, &handle);
        libusb_unref_device (device);

        if (error < 0)
        {
            // With a null handle, finishLocked ends the context and closes no device.
            handle = nullptr;
            finishLocked();

            // Said where the user looks too: the setting they chose did not arrive.
            if (error == LIBUSB_ERROR_ACCESS)
                tellUser ("Loopback",
                          "no permission to use the USB device " + location.devnode
                              + ", so the setting was not sent. The panel's udev rule gives the logged-in user access:"
                                " install 70-vtr4-panel.rules (it comes with the panel) in /usr/lib/udev/rules.d,"
                                " then unplug the interface and plug it in again.");
            else
                say (location.devnode, "cannot open", error);

            return statusFor (error);
        }

        return kIOReturnSuccess;
    }

    // Undoes just what was reached, so it can be called at any stage, even with nothing open.
    void UsbControlPipe::finishLocked()
    {
        if (handle != nullptr)
        {
            // Released first, as the kernel's driver cannot take an interface that is still
            // claimed.
            if (claimed)
                libusb_release_interface (handle, controlInterface);

            // Without its driver the interface's sound card stays away.
            if (detached)
            {
                freeStreamingInterfaces (handle);

                // An unplugged device has no driver to go back to, so that error is not reported.
                if (const auto error = libusb_attach_kernel_driver (handle, controlInterface); error < 0 && error != LIBUSB_ERROR_NO_DEVICE)
                    say (location.devnode, "cannot give the control interface back to its driver", error);

                location.detachedMarker.deleteFile();
            }

            libusb_close (handle);
            burstEndedPending = ! quitting;
        }

        if (context != nullptr)
            libusb_exit (context);

        handle = nullptr;
        context = nullptr;
        claimed = false;
        detached = false;
        // Cleared after the driver is back, so isSending covers the handover too.
        sending = false;
    }

    // Sleeps without a deadline while no burst is open, otherwise until burstEnd after the last
    // request. Each wake works out the deadline anew: requests at 0 and 150 ms end the burst at
    // 350 ms, not at 200.
    void UsbControlPipe::waitForBurstEnd()
    {
        std::unique_lock<std::mutex> guard (lock);

        while (! quitting)
        {
            if (handle == nullptr)
            {
                burstChanged.wait (guard);
                continue;
            }

            const auto end = lastRequest + burstEnd;

            if (std::chrono::steady_clock::now() >= end)
            {
                finishLocked();
                // The callback may call send, which needs the lock. The loop tests quitting again
                // once the lock is back.
                guard.unlock();
                tellIfBurstEnded();
                guard.lock();
            }
            else
            {
                burstChanged.wait_until (guard, end);
            }
        }
    }

} // namespace vtr4
