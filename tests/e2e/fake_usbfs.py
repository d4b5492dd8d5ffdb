"""usbfs of the interface for scenarios on the Linux backend: a umockdev ioctl
handler on the device node that answers what the kernel would for a device
whose interface 0 belongs to the audio driver (a claim is refused until the
driver is disconnected) and records what came: "detach", "claim", "release",
"attach", and each control transfer as "control" with its 8 setup bytes and
its data in hex ("control 21 01 00 20 00 03 01 00 : 03").

With hold_transfers set, a control transfer is taken and never completed,
as by a device that does not answer: the host gives up after its timeout and
discards it, which the handler grants.

The scenario's process must run under umockdev's preload library, and the
handler must be attached before the device node is added."""

import errno
import struct
import threading
import time

import gi

gi.require_version("UMockdev", "1.0")
from gi.repository import UMockdev  # noqa: E402

DEVNODE = "/dev/bus/usb/001/005"
HELD_REAP_PAUSE = 0.005


def _ioc(direction, number, size):
    return (direction << 30) | (size << 16) | (ord("U") << 8) | number


# struct usbdevfs_urb on a 64-bit machine: type, endpoint, status at 4,
# flags, buffer at 16, buffer_length at 24, actual_length at 28, ... 56 bytes.
URB_SIZE, URB_STATUS, URB_BUFFER, URB_LENGTH, URB_ACTUAL = 56, 4, 16, 24, 28
URB_TYPE_CONTROL = 2

GET_CAPABILITIES = _ioc(2, 26, 4)
GETDRIVER = _ioc(1, 8, 260)
IOCTL = _ioc(3, 18, 16)
CLAIMINTERFACE = _ioc(2, 15, 4)
RELEASEINTERFACE = _ioc(2, 16, 4)
SETCONFIGURATION = _ioc(2, 5, 4)
SUBMITURB = _ioc(2, 10, URB_SIZE)
DISCARDURB = _ioc(0, 11, 0)
REAPURB = _ioc(1, 12, 8)
REAPURBNDELAY = _ioc(1, 13, 8)
DISCONNECT = _ioc(0, 22, 0)
CONNECT = _ioc(0, 23, 0)

# The interface in sysfs, with the descriptors libusb reads (device,
# configuration 1, interface 0 of the audio class). Node and attributes as the
# kernel makes them for bus 1, device 5.
INTERFACE_DEVICE = "\n".join([
    "P: /devices/pci0000:00/0000:00:14.0/usb1/1-2",
    "N: bus/usb/001/005",
    "E: SUBSYSTEM=usb",
    "E: DEVTYPE=usb_device",
    "E: DEVNAME=" + DEVNODE,
    "A: idVendor=17c8",
    "A: idProduct=700f",
    "A: bcdDevice=0100",
    "A: manufacturer=Vantrel",
    "A: product=Vantrel R4",
    "A: busnum=1",
    "A: devnum=5",
    "A: speed=480",
    "A: bNumConfigurations=1",
    "A: bConfigurationValue=1",
    "H: descriptors=" + "".join([
        "12010002000000" "40" "c817" "0f70" "0001" "010200" "01",  # device
        "09021200" "01" "01" "00" "80" "32",  # configuration 1, one interface
        "0904000000" "010100" "00",  # interface 0: audio control
    ]),
    "",
])


class FakeUsbfs:
    def __init__(self, testbed):
        self.lock = threading.Lock()
        self.log = []
        self.bound = True
        self.claimed = False
        self.pending_urb = 0
        self.held_urb = 0
        self.hold_transfers = False
        self.reaps = 0  # asked for a finished transfer, also in vain
        self.handler = UMockdev.IoctlBase()
        self.handler.connect("handle-ioctl", self._handle)
        testbed.attach_ioctl(DEVNODE, self.handler)

    def calls(self):
        with self.lock:
            return list(self.log)

    def ownership_and_transfers(self):
        return [c for c in self.calls() if c in ("detach", "claim", "release", "attach") or c.startswith("control")]

    def _handle(self, handler, client):
        with self.lock:
            result, error = self._answer(client)
        client.complete(result, error)
        return True

    def _answer(self, client):
        request = client.get_request()
        arg = client.get_arg()
        if request == GET_CAPABILITIES:
            arg.resolve(0, 4).update(0, struct.pack("I", 0))
            return 0, 0
        if request == GETDRIVER:
            data = arg.resolve(0, 260)
            interface = struct.unpack("I", data.retrieve()[:4])[0]
            self.log.append("getdriver")
            if not self.bound or interface != 0:
                return -1, errno.ENODATA
            data.update(4, b"snd-usb-audio\0")
            return 0, 0
        if request == IOCTL:
            code = struct.unpack("ii", arg.resolve(0, 16).retrieve()[:8])[1]
            if code == DISCONNECT:
                self.log.append("detach")
                was_bound, self.bound = self.bound, False
                return (0, 0) if was_bound else (-1, errno.ENODATA)
            if code == CONNECT:
                self.log.append("attach")
                # The kernel answers 1 when the driver took the interface.
                self.bound = not self.claimed
                return (1 if self.bound else 0), 0
            return -1, errno.EINVAL
        if request in (CLAIMINTERFACE, RELEASEINTERFACE):
            claim = request == CLAIMINTERFACE
            number = struct.unpack("I", arg.resolve(0, 4).retrieve())[0]
            self.log.append("claim" if claim else "release")
            if number != 0:
                return -1, errno.ENOENT
            if claim and self.bound:
                return -1, errno.EBUSY
            if not claim and not self.claimed:
                return -1, errno.EINVAL
            self.claimed = claim
            return 0, 0
        if request == SETCONFIGURATION:
            self.log.append("configuration")
            return (-1, errno.EBUSY) if self.bound else (0, 0)
        if request == SUBMITURB:
            urb = arg.resolve(0, URB_SIZE)
            fields = urb.retrieve()
            kind = fields[0]
            length = struct.unpack("i", fields[URB_LENGTH:URB_LENGTH + 4])[0]
            data = urb.resolve(URB_BUFFER, length).retrieve()
            self.log.append("control " + " ".join(f"{b:02x}" for b in data[:8])
                            + (" : " + " ".join(f"{b:02x}" for b in data[8:]) if len(data) > 8 else ""))
            if kind != URB_TYPE_CONTROL or not self.claimed:
                return -1, errno.EBUSY
            urb.update(URB_STATUS, struct.pack("i", 0))
            urb.update(URB_ACTUAL, struct.pack("i", length - 8))
            if self.hold_transfers:
                self.held_urb = urb.client_addr
            else:
                self.pending_urb = urb.client_addr
            return 0, 0
        if request in (REAPURB, REAPURBNDELAY):
            self.reaps += 1
            if not self.pending_urb and self.held_urb:
                # A real node wakes the host only when a transfer ends; this
                # one always reads as ready, so the host asks again at once.
                # Slowed, that spin loads the machine less while a transfer
                # is held.
                time.sleep(HELD_REAP_PAUSE)
            if not self.pending_urb:
                return -1, errno.EAGAIN
            arg.resolve(0, 8).update(0, struct.pack("Q", self.pending_urb))
            self.pending_urb = 0
            return 0, 0
        if request == DISCARDURB:
            # A discarded transfer is reaped like any other; the host knows
            # it asked for the discard.
            if self.held_urb:
                self.log.append("discard")
                self.pending_urb, self.held_urb = self.held_urb, 0
                return 0, 0
            return -1, errno.EINVAL
        self.log.append(f"unknown {request:#x}")
        return -1, errno.ENOTTY
