/*
 * Answers the usbfs requests of a program under umockdev as a device whose interface 0 can be held
 * by the audio driver or claimed by the program. Each request arrives in handle(), which checks it
 * against that state, changes the state, logs a line of text and sends the answer. A control
 * transfer takes two requests, since submitting only notes its address and a later reap hands it
 * back. Tests steer and watch all this from other threads through the remaining methods, which
 * share one mutex with handle(). A stall or a hold has to be set before the transfer it is meant
 * for.
 */
#include "FakeUsbfs.h"

// Before usbdevice_fs.h, which uses its macros without including it.
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace vtr4::test
{
    namespace
    {
        // Fetches the struct that the request's argument points to. The caller owns the returned
        // reference and must drop it, and changes made in the data reach the client when the
        // request is completed.
        template <typename Struct>
        UMockdevIoctlData* resolve (UMockdevIoctlClient* client)
        {
            return umockdev_ioctl_data_resolve (umockdev_ioctl_client_get_arg (client), 0, sizeof (Struct), nullptr);
        }
    } // namespace

    FakeUsbfs::FakeUsbfs()
    {
        handler = umockdev_ioctl_base_new();
        g_signal_connect (handler, "handle-ioctl", G_CALLBACK (&FakeUsbfs::handleIoctl), this);
    }

    FakeUsbfs::~FakeUsbfs() { g_object_unref (handler); }

    // Returns a copy made under the lock, so a test can walk through it while further requests are
    // being logged.
    std::vector<std::string> FakeUsbfs::calls()
    {
        const std::lock_guard<std::mutex> guard (lock);
        return log;
    }

    // Must not take the lock itself, because calls() does and the mutex is not recursive. Claims
    // and the like are matched as whole words, so "claim: file there" is left out, while "control"
    // and "configuration" match as prefixes because their details follow.
    std::vector<std::string> FakeUsbfs::ownershipAndTransfers()
    {
        auto all = calls();
        all.erase (std::remove_if (all.begin(), all.end(), [] (const std::string& c)
                                   { return c != "detach" && c != "claim" && c != "release" && c != "attach"
                                            && c.rfind ("control", 0) != 0 && c.rfind ("configuration", 0) != 0; }),
                   all.end());
        return all;
    }

    // Counts entries since the log began, not since this call, so it returns at once when enough
    // are already there. False means that ten seconds went by without them.
    bool FakeUsbfs::waitForCalls (const std::string& call, long count)
    {
        std::unique_lock<std::mutex> guard (lock);
        return changed.wait_for (guard, std::chrono::seconds (10), [&]
                                 { return std::count (log.begin(), log.end(), call) >= count; });
    }

    bool FakeUsbfs::driverBound()
    {
        const std::lock_guard<std::mutex> guard (lock);
        return bound;
    }

    // Takes the driver away silently: unlike a detach request, it adds nothing to the log and does
    // not run onDetach.
    void FakeUsbfs::unbindDriver()
    {
        const std::lock_guard<std::mutex> guard (lock);
        bound = false;
    }

    void FakeUsbfs::watchFileAtClaim (const std::string& path)
    {
        const std::lock_guard<std::mutex> guard (lock);
        watched = path;
    }

    // The index counts submitted transfers from 0, and refused ones count too. If the same index
    // is also held, the hold wins.
    void FakeUsbfs::stallTransfer (int index)
    {
        const std::lock_guard<std::mutex> guard (lock);
        stallAt = index;
    }

    void FakeUsbfs::holdTransfer (int index)
    {
        const std::lock_guard<std::mutex> guard (lock);
        holdAt = index;
    }

    bool FakeUsbfs::isHoldingTransfer()
    {
        const std::lock_guard<std::mutex> guard (lock);
        return heldUrb != 0;
    }

    // Permission alone does not bring the transfer back. The client must also have discarded it,
    // and must then reap it.
    void FakeUsbfs::letHeldTransferGo()
    {
        const std::lock_guard<std::mutex> guard (lock);
        heldMayGo = true;
    }

    // Returning TRUE tells umockdev that the request has been dealt with here.
    gboolean FakeUsbfs::handleIoctl (UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self)
    {
        static_cast<FakeUsbfs*> (self)->handle (client);
        return TRUE;
    }

    // Call only with the lock held, since it changes the log that waitForCalls reads. The notify
    // wakes those waiters to count again.
    void FakeUsbfs::record (const std::string& call)
    {
        log.push_back (call);
        changed.notify_all();
    }

    void FakeUsbfs::handle (UMockdevIoctlClient* client)
    {
        // Held until the answer is sent, also while onDetach and onAttach run. Those callbacks
        // must therefore not call the public methods that take this mutex, or they would wait
        // forever.
        const std::lock_guard<std::mutex> guard (lock);
        const auto request = umockdev_ioctl_client_get_request (client);
        long result = 0;
        int error = 0;

        if (request == USBDEVFS_GET_CAPABILITIES)
        {
            auto* data = resolve<__u32> (client);
            const __u32 caps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
            std::memcpy (data->data, &caps, sizeof (caps));
            g_object_unref (data);
            record ("capabilities");
        }
        else if (request == USBDEVFS_GETDRIVER)
        {
            auto* data = resolve<usbdevfs_getdriver> (client);
            auto* getdriver = reinterpret_cast<usbdevfs_getdriver*> (data->data);

            if (bound && getdriver->interface == 0)
                std::snprintf (getdriver->driver, sizeof (getdriver->driver), "snd-usb-audio");
            else
                result = -1, error = ENODATA;

            g_object_unref (data);
            record ("getdriver");
        }
        else if (request == USBDEVFS_IOCTL)
        {
            auto* data = resolve<usbdevfs_ioctl> (client);
            const auto code = reinterpret_cast<usbdevfs_ioctl*> (data->data)->ioctl_code;
            g_object_unref (data);

            if (code == (int) USBDEVFS_DISCONNECT)
            {
                if (! bound)
                    result = -1, error = ENODATA;

                // The attempt is logged and onDetach runs even if no driver was bound, and only
                // the answer tells the two cases apart.
                bound = false;
                record ("detach");

                if (onDetach)
                    onDetach();
            }
            else if (code == (int) USBDEVFS_CONNECT)
            {
                // The kernel answers 1 when the driver took the interface.
                result = claimed ? 0 : 1;
                // The driver can take the interface only when the client no longer claims it, so a
                // release has to come before the attach.
                bound = ! claimed;
                record ("attach");

                if (bound && onAttach)
                    onAttach();
            }
            else
            {
                result = -1, error = EINVAL;
                record ("ioctl " + std::to_string (code));
            }
        }
        else if (request == USBDEVFS_CLAIMINTERFACE || request == USBDEVFS_RELEASEINTERFACE)
        {
            const auto claim = request == USBDEVFS_CLAIMINTERFACE;
            auto* data = resolve<unsigned int> (client);
            unsigned int number = 0;
            std::memcpy (&number, data->data, sizeof (number));
            g_object_unref (data);

            // The order decides which error is given: a wrong interface number first, then a claim
            // while the driver is still bound, then a release of something not claimed. Only a
            // request that passes all three changes the state.
            if (number != 0)
                result = -1, error = ENOENT;
            else if (claim && bound)
                result = -1, error = EBUSY;
            else if (! claim && ! claimed)
                result = -1, error = EINVAL;
            else
                claimed = claim;

            record (claim ? "claim" : "release");

            // Looks for the file at the moment of the claim, so the log shows whether it existed
            // by then. The extra entry comes right after "claim", even if the claim was refused.
            if (claim && ! watched.empty() && access (watched.c_str(), F_OK) == 0)
                record ("claim: file there");
        }
        else if (request == USBDEVFS_SETCONFIGURATION)
        {
            auto* data = resolve<unsigned int> (client);
            unsigned int value = 0;
            std::memcpy (&value, data->data, sizeof (value));
            g_object_unref (data);

            // Refused while a driver holds an interface; afterwards the
            // audio driver takes the new configuration's interface.
            if (bound)
                result = -1, error = EBUSY;
            else
                bound = true;

            record ("configuration " + std::to_string (value));
        }
        else if (request == USBDEVFS_SUBMITURB)
        {
            auto* data = resolve<usbdevfs_urb> (client);
            auto* urb = reinterpret_cast<usbdevfs_urb*> (data->data);
            auto* buffer = umockdev_ioctl_data_resolve (data, offsetof (usbdevfs_urb, buffer), (gsize) urb->buffer_length, nullptr);
            urb = reinterpret_cast<usbdevfs_urb*> (data->data);

            // The setup packet, then what its data stage carries.
            std::string text = "control";
            char hex[4];

            for (gint i = 0; i < buffer->data_len; ++i)
            {
                // A buffer of ten bytes gives "control", eight hex pairs, " :" and two more pairs.
                // Each piece is a space and two digits, which with the closing zero fills the four
                // characters of hex.
                std::snprintf (hex, sizeof (hex), " %02x", buffer->data[i]);
                text += (i == 8 ? " :" : "") + std::string (hex);
            }

            // Counted before the checks below, so a refused transfer uses up an index as well.
            const auto index = transfers++;

            if (urb->type != USBDEVFS_URB_TYPE_CONTROL || ! claimed)
            {
                // usbfs refuses a request to an interface nobody here holds.
                result = -1, error = urb->type != USBDEVFS_URB_TYPE_CONTROL ? EINVAL : EBUSY;
            }
            else if (index == holdAt)
            {
                // The submit succeeds, but nothing becomes ready to reap, so the client sees a
                // transfer that does not finish.
                heldUrb = data->client_addr;
            }
            else
            {
                // A stall is not an error of the submit. It travels in the status and shows when
                // the transfer is reaped.
                urb->status = index == stallAt ? -EPIPE : 0;
                // The buffer starts with the 8 bytes of the setup packet, which do not count as
                // transferred data: a buffer of 10 gives a length of 2.
                urb->actual_length = index == stallAt ? 0 : urb->buffer_length - 8;
                pendingUrb = data->client_addr;
            }

            g_object_unref (buffer);
            g_object_unref (data);
            record (text);
        }
        else if (request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY)
        {
            if (pendingUrb == 0 && heldDiscarded && heldMayGo)
            {
                // The cancelled transfer, as the kernel gives it back.
                auto* data = resolve<void*> (client);
                // The client gets back the address it submitted, in its own memory, and knows the
                // transfer by it.
                std::memcpy (data->data, &heldUrb, sizeof (heldUrb));
                g_object_unref (data);
                heldUrb = 0;
                heldDiscarded = false;
            }
            else if (pendingUrb == 0)
            {
                result = -1, error = EAGAIN;
            }
            else
            {
                auto* data = resolve<void*> (client);
                std::memcpy (data->data, &pendingUrb, sizeof (pendingUrb));
                g_object_unref (data);
                pendingUrb = 0;
            }
        }
        else if (request == USBDEVFS_DISCARDURB)
        {
            auto* data = resolve<usbdevfs_urb> (client);

            // Only the transfer being held can be cancelled. One that has already finished, or is
            // not known, gets EINVAL.
            if (heldUrb != 0 && data->client_addr == heldUrb)
            {
                auto* urb = reinterpret_cast<usbdevfs_urb*> (data->data);
                urb->status = -ENOENT;
                urb->actual_length = 0;
                // Cancelling just marks the transfer. It stays held until a reap finds this mark
                // and the test's permission together.
                heldDiscarded = true;
            }
            else
            {
                result = -1, error = EINVAL;
            }

            g_object_unref (data);
            record ("discard");
        }
        else
        {
            result = -1, error = ENOTTY;
            record ("unknown " + std::to_string (request));
        }

        // All branches end here, so each request gets exactly one answer. It goes out after the
        // logging, so a client that has its answer can count on its call being in the log.
        umockdev_ioctl_client_complete (client, result, error);
    }
} // namespace vtr4::test
