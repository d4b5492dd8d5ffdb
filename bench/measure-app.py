#!/usr/bin/python3
"""Whole-application figures for the panel, taken side by side with a minimal
JUCE window application built in the same tree (bench/minimal-app), and
written to docs/PERFORMANCE.md under "## Whole application". With --scale N
(an integer) the desktop announces that display scale through a real
XSETTINGS daemon (xsettingsd, Gdk/WindowScalingFactor) on a 2560x1600
screen, both applications run at it, and the section is printed, not
written.

Each repetition runs both applications in one X server (Xvfb with openbox),
each with its own HOME and runtime folder, the panel with its virtual
interface present, in alternating order, and measures:

  first frame  exec to the first painted frame of the main window: the window
               tree and a row and a column of the window's pixels are polled
               every 2 ms; painted means more than one colour;
  idle CPU     the threads' run times (schedstat) over the idle period, both
               applications idling at the same time;
  memory       VmRSS a few seconds after the first frame and after idling;
  read-back    (panel) an external volume change, on the virtual hardware's
               control socket or made with vtr4-virtual-device, to the new
               value in the read-out under the input-left fader, which is
               grabbed in a tight loop;
  drag FPS     frames painted per second (X DAMAGE) while the window's corner
               is dragged back and forth near the panel's largest size.

Then, with the panel on the Linux backend (VTR4_HARDWARE=linux) against the
interface's sound card as the end-to-end scenarios fake it (a fake ALSA card,
tests/e2e/fake_alsa.py, and a umockdev testbed for udev), it measures the
idle CPU beside the minimal application again, and the read-back of a change
written into the fake card's state or made with amixer. --hardware measures
one backend only; such a run prints its section and writes nothing.

Nothing is asserted on the figures. --smoke makes one short pass that only
checks that every figure comes out (the `bench` test); --max-load waits for a
quiet machine first.

Usage: bench/measure-app.py [--build-dir build] [--repetitions 3] [--launches 5]
                            [--idle-seconds 30] [--max-load 1.0]
                            [--hardware both | virtual | linux]
                            [--doc docs/PERFORMANCE.md | --no-doc] [--smoke]
                            [--scale 1]
"""

import argparse
import ctypes
import ctypes.util
import json
import os
import shlex
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

import performance_doc  # the section of docs/PERFORMANCE.md each script owns

#===============================================================================
# Cheap X11 queries over libX11 with ctypes: a process's top-level windows, their
# map state and a grab of their pixels, each in one or two round trips, so
# that polling every few milliseconds stays cheap and needs nothing installed.
_x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")

Window = ctypes.c_ulong
Atom = ctypes.c_ulong

IS_VIEWABLE = 2
Z_PIXMAP = 2
ALL_PLANES = ctypes.c_ulong(0xFFFFFFFF)
XA_CARDINAL = 6
XA_WINDOW = 33
XA_WM_NAME = 39
ANY_PROPERTY_TYPE = 0


class XWindowAttributes(ctypes.Structure):
    _fields_ = [
        ("x", ctypes.c_int), ("y", ctypes.c_int),
        ("width", ctypes.c_int), ("height", ctypes.c_int),
        ("border_width", ctypes.c_int), ("depth", ctypes.c_int),
        ("visual", ctypes.c_void_p), ("root", Window),
        ("c_class", ctypes.c_int), ("bit_gravity", ctypes.c_int),
        ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
        ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
        ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
        ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int),
        ("all_event_masks", ctypes.c_long), ("your_event_mask", ctypes.c_long),
        ("do_not_propagate_mask", ctypes.c_long), ("override_redirect", ctypes.c_int),
        ("screen", ctypes.c_void_p),
    ]


class XImage(ctypes.Structure):
    # Only the leading fields are read; the image is freed by XDestroyImage.
    _fields_ = [
        ("width", ctypes.c_int), ("height", ctypes.c_int),
        ("xoffset", ctypes.c_int), ("format", ctypes.c_int),
        ("data", ctypes.POINTER(ctypes.c_char)),
        ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
        ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
        ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
        ("bits_per_pixel", ctypes.c_int),
    ]


_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)

_x11.XOpenDisplay.restype = ctypes.c_void_p
_x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
_x11.XDefaultRootWindow.restype = Window
_x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_x11.XInternAtom.restype = Atom
_x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
_x11.XGetWindowProperty.argtypes = [
    ctypes.c_void_p, Window, Atom, ctypes.c_long, ctypes.c_long, ctypes.c_int, Atom,
    ctypes.POINTER(Atom), ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
    ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
_x11.XFree.argtypes = [ctypes.c_void_p]
_x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(XWindowAttributes)]
_x11.XGetImage.restype = ctypes.POINTER(XImage)
_x11.XGetImage.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                           ctypes.c_ulong, ctypes.c_int]
_x11.XDestroyImage.argtypes = [ctypes.POINTER(XImage)]
_x11.XSetErrorHandler.argtypes = [_ERROR_HANDLER]
_x11.XSetErrorHandler.restype = ctypes.c_void_p
_x11.XTranslateCoordinates.argtypes = [
    ctypes.c_void_p, Window, Window, ctypes.c_int, ctypes.c_int,
    ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int), ctypes.POINTER(Window)]


@_ERROR_HANDLER
def _ignore_errors(_display, _event):
    # A window may go away or be unmapped between two requests; the poll
    # simply sees nothing that time.
    return 0


_x11.XSetErrorHandler(_ignore_errors)


try:
    _xdamage = ctypes.CDLL(ctypes.util.find_library("Xdamage") or "libXdamage.so.1")
    _xdamage.XDamageQueryExtension.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int),
                                               ctypes.POINTER(ctypes.c_int)]
    _xdamage.XDamageCreate.restype = ctypes.c_ulong
    _xdamage.XDamageCreate.argtypes = [ctypes.c_void_p, Window, ctypes.c_int]
    _xdamage.XDamageDestroy.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
except OSError:
    _xdamage = None

DAMAGE_REPORT_RAW_RECTANGLES = 0


class XDamageNotifyEvent(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p), ("drawable", ctypes.c_ulong), ("damage", ctypes.c_ulong),
        ("level", ctypes.c_int), ("more", ctypes.c_int), ("timestamp", ctypes.c_ulong),
        ("area", ctypes.c_short * 4), ("geometry", ctypes.c_short * 4),
    ]


class XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("damage", XDamageNotifyEvent), ("pad", ctypes.c_long * 24)]


_x11.XConnectionNumber.argtypes = [ctypes.c_void_p]
_x11.XPending.argtypes = [ctypes.c_void_p]
_x11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(XEvent)]
_x11.XFlush.argtypes = [ctypes.c_void_p]


class DrawCounter(threading.Thread):
    """Counts what an application draws into its window, on a connection of
    its own, with the X DAMAGE extension: every drawing request is reported
    with the server's millisecond time, and requests in the same millisecond
    (the rectangles of one repaint) count as one frame."""

    def __init__(self, display_name, window):
        super().__init__(daemon=True)
        self.handle = _x11.XOpenDisplay(display_name.encode())
        event_base, error_base = ctypes.c_int(), ctypes.c_int()
        if not _xdamage.XDamageQueryExtension(self.handle, ctypes.byref(event_base), ctypes.byref(error_base)):
            raise RuntimeError("no DAMAGE extension")
        self.event_type = event_base.value
        self.damage = _xdamage.XDamageCreate(self.handle, window, DAMAGE_REPORT_RAW_RECTANGLES)
        _x11.XFlush(self.handle)
        self.server_times = []
        self.areas = []
        self.stopping = False
        self.start()

    @staticmethod
    def available():
        return _xdamage is not None

    def run(self):
        import select
        fd = _x11.XConnectionNumber(self.handle)
        event = XEvent()
        while not self.stopping:
            select.select([fd], [], [], 0.05)
            while _x11.XPending(self.handle):
                _x11.XNextEvent(self.handle, ctypes.byref(event))
                if event.type == self.event_type:
                    area = event.damage.area
                    self.server_times.append((time.monotonic(), event.damage.timestamp))
                    self.areas.append(tuple(area))

    def frames_between(self, began, ended):
        frames, last = 0, None
        for arrived, server_time in self.server_times:
            if began <= arrived <= ended and (last is None or server_time - last > 1):
                frames += 1
            last = server_time
        return frames

    def stop(self):
        self.stopping = True
        self.join()
        _xdamage.XDamageDestroy(self.handle, self.damage)
        _x11.XCloseDisplay(self.handle)


_xtst = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")


class Display:
    def __init__(self, name):
        self.handle = _x11.XOpenDisplay(name.encode())
        if not self.handle:
            raise RuntimeError("cannot open display " + name)
        self.root = _x11.XDefaultRootWindow(self.handle)
        self.client_list = _x11.XInternAtom(self.handle, b"_NET_CLIENT_LIST", False)
        self.wm_pid = _x11.XInternAtom(self.handle, b"_NET_WM_PID", False)
        self.wm_check = _x11.XInternAtom(self.handle, b"_NET_SUPPORTING_WM_CHECK", False)
        self.frame_extents_atom = _x11.XInternAtom(self.handle, b"_NET_FRAME_EXTENTS", False)

    def close(self):
        _x11.XCloseDisplay(self.handle)

    def _property(self, window, atom, kind):
        """A property's items: ints for 32-bit formats (longs on the client
        side, as Xlib hands them out), bytes for 8-bit ones."""
        actual_type, actual_format = Atom(), ctypes.c_int()
        count, after, data = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
        status = _x11.XGetWindowProperty(self.handle, window, atom, 0, 4096, False, kind,
                                         ctypes.byref(actual_type), ctypes.byref(actual_format),
                                         ctypes.byref(count), ctypes.byref(after), ctypes.byref(data))
        if status != 0 or not data.value:
            return []
        if actual_format.value == 8:
            values = ctypes.string_at(data, count.value)
        else:
            values = list(ctypes.cast(data, ctypes.POINTER(ctypes.c_ulong))[:count.value])
        _x11.XFree(data)
        return values

    def has_window_manager(self):
        return bool(self._property(self.root, self.wm_check, XA_WINDOW))

    def frame_extents(self, window):
        """The window manager's frame around the window: left, right, top, bottom."""
        extents = self._property(window, self.frame_extents_atom, XA_CARDINAL)
        return tuple(extents) if len(extents) == 4 else (0, 0, 0, 0)

    def title(self, window):
        # The framework sets WM_NAME only, as UTF8_STRING.
        name = self._property(window, XA_WM_NAME, ANY_PROPERTY_TYPE)
        return name.decode(errors="replace") if name else None

    def windows_of(self, pid):
        """Managed top-level windows whose _NET_WM_PID is pid."""
        return [w for w in self._property(self.root, self.client_list, XA_WINDOW)
                if self._property(w, self.wm_pid, XA_CARDINAL) == [pid]]

    def attributes(self, window):
        attributes = XWindowAttributes()
        if not _x11.XGetWindowAttributes(self.handle, window, ctypes.byref(attributes)):
            return None
        return attributes

    def is_viewable(self, window):
        attributes = self.attributes(window)
        return attributes is not None and attributes.map_state == IS_VIEWABLE

    def screen_position(self, window):
        x, y, child = ctypes.c_int(), ctypes.c_int(), Window()
        _x11.XTranslateCoordinates(self.handle, window, self.root, 0, 0,
                                   ctypes.byref(x), ctypes.byref(y), ctypes.byref(child))
        return x.value, y.value

    def move_pointer(self, window, x, y):
        """Puts the pointer on a point of the window, through XTest, as a
        mouse would."""
        left, top = self.screen_position(window)
        _xtst.XTestFakeMotionEvent(self.handle, -1, left + x, top + y, 0)
        _x11.XFlush(self.handle)

    def click(self):
        """Presses and releases the left button where the pointer is, through
        XTest; returns once the server has both."""
        _xtst.XTestFakeButtonEvent(self.handle, 1, True, 0)
        _xtst.XTestFakeButtonEvent(self.handle, 1, False, 0)
        _x11.XFlush(self.handle)

    def grab(self, window, x, y, width, height):
        """The pixels of a rectangle of the window as bytes (4 a pixel, BGRX),
        or None when the window cannot be read (not viewable, gone)."""
        image = _x11.XGetImage(self.handle, window, x, y, width, height, ALL_PLANES, Z_PIXMAP)
        if not image:
            return None
        try:
            contents = image.contents
            if contents.bits_per_pixel != 32:
                raise RuntimeError("expected a 32-bit visual")
            return ctypes.string_at(contents.data, contents.bytes_per_line * contents.height)
        finally:
            _x11.XDestroyImage(image)


#===============================================================================
ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import fake_alsa  # noqa: E402  (the end-to-end tests' fake sound cards)
import harness  # noqa: E402  (the end-to-end tests' desktop)

MINIMAL_TITLE = "VT-R4 Minimal App"

# The panel's geometry: the in-window menu strip above the picture, the
# picture's limits, and the input-left read-out field as fractions of the
# picture (as the panel's layout places it).
MENU_STRIP = 24
PICTURE_ASPECT = 226.0 / 290.0
MAX_PICTURE_WIDTH = 452
READ_OUT = (0.0774336, 0.794828, 0.179204, 0.0551724)
MUTE_IN = (0.172566, 0.884483, 0.170354, 0.0758621)

# The desktop's display scale (--scale): physical pixels per logical pixel.
SCALE = 1

POLL_SECONDS = 0.002
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")

# The panel's environment for each backend (the minimal app ignores it).
VIRTUAL_HARDWARE = {"VTR4_HARDWARE": "virtual", "VTR4_VIRTUAL_DEVICE": "present"}
UMOCKDEV_PRELOAD = "libumockdev-preload.so.0"


class Desktop(harness.Desktop):
    """The end-to-end tests' X server with openbox, and a connection of our
    own to it."""

    def __init__(self, width=1280, height=1024):
        if SCALE != 1:
            width, height = 2560, 1600
        super().__init__(width, height)
        self.name = self.display
        self.x = Display(self.name)
        self.xsettings = None
        if SCALE != 1:
            self.xsettings_folder = tempfile.mkdtemp(prefix="vtr4-measure-xsettings-")
            conf = os.path.join(self.xsettings_folder, "xsettingsd.conf")
            with open(conf, "w") as f:
                f.write(f"Gdk/WindowScalingFactor {SCALE}\n")
            self.xsettings = subprocess.Popen(["xsettingsd", "-c", conf], env=self.env,
                                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # Served once it owns the XSETTINGS selection.
            owner = _x11.XGetSelectionOwner
            owner.restype, owner.argtypes = Window, [ctypes.c_void_p, Atom]
            atom = _x11.XInternAtom(self.x.handle, b"_XSETTINGS_S0", False)
            harness.wait_until(lambda: owner(self.x.handle, atom) != 0, message="xsettingsd")
        # The pointer out of the way: nothing hovers over the windows.
        self.xdotool("mousemove", 0, 0)

    def close(self):
        if self.xsettings is not None:
            self.xsettings.terminate()
            self.xsettings.wait()
            shutil.rmtree(self.xsettings_folder, ignore_errors=True)
        self.x.close()
        super().close()


class App:
    """One running application in a private HOME and runtime folder, its
    stderr read line by line with the time each line arrived."""

    def __init__(self, desktop, binary, title, hardware=None):
        self.desktop, self.title = desktop, title
        self.root = tempfile.mkdtemp(prefix="vtr4-measure-")
        self.runtime = os.path.join(self.root, "run")
        os.makedirs(os.path.join(self.root, "home"))
        os.makedirs(self.runtime, mode=0o700)
        os.chmod(self.runtime, 0o700)
        # The panel's "gross" line at each resize is a diagnostic, printed when asked for.
        env = dict(desktop.env, HOME=os.path.join(self.root, "home"), XDG_RUNTIME_DIR=self.runtime,
                   VTR4_DEBUG="1", **(hardware or VIRTUAL_HARDWARE))
        env.pop("XDG_CONFIG_HOME", None)
        self.env = env
        self.lines = []
        self.started = time.monotonic()
        self.process = subprocess.Popen([binary], env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.window = None

    def _read(self):
        for line in self.process.stderr:
            self.lines.append((time.monotonic(), line.decode(errors="replace").strip()))

    def wait_first_frame(self, timeout=30.0, settle=1.0):
        """Seconds from exec to the first frame with content in the main
        window as it stays. The framework may make and map a native window
        more than once while it sets a window up, at other sizes, so the
        window is watched until it has kept its native window and size for a
        while; the frame counted is the first with content in those."""
        x = self.desktop.x
        deadline = self.started + timeout
        current, since = None, None
        while time.monotonic() < deadline:
            for window in x.windows_of(self.process.pid):
                if x.title(window) != self.title:
                    continue
                attributes = x.attributes(window)
                if attributes is None or attributes.map_state != IS_VIEWABLE:
                    continue
                key = (window, attributes.width, attributes.height)
                # Until the application draws, the unpainted window shows one
                # colour. Both applications draw more than one colour along the
                # window's middle row or column (picture, text); grabbing only
                # those keeps the X server free for the application's own requests.
                if key != current and self._has_content(window, attributes.width, attributes.height):
                    current, since = key, time.monotonic()
            if current is not None and time.monotonic() - since >= settle:
                self.window = current[0]
                return since - self.started
            if self.process.poll() is not None:
                raise RuntimeError(f"{self.title} exited with {self.process.returncode}")
            time.sleep(POLL_SECONDS)
        raise RuntimeError(f"no lasting frame from {self.title}")

    def _has_content(self, window, width, height):
        x = self.desktop.x
        for rect in ((0, height // 2, width, 1), (width // 2, 0, 1, height)):
            pixels = x.grab(window, *rect)
            if pixels and pixels != pixels[:4] * (len(pixels) // 4):
                return True
        return False

    def cpu_seconds(self):
        with open(f"/proc/{self.process.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS

    def cpu_seconds_precise(self):
        """The same from the scheduler's nanosecond counts of the live threads."""
        total = 0
        for task in os.listdir(f"/proc/{self.process.pid}/task"):
            try:
                with open(f"/proc/{self.process.pid}/task/{task}/schedstat") as f:
                    total += int(f.read().split()[0])
            except FileNotFoundError:
                pass
        return total / 1e9

    def wake_ups(self):
        """Times the live threads were put on a processor (schedstat's count
        of time slices): each is a wake-up, or a slice of a busy thread."""
        total = 0
        for task in os.listdir(f"/proc/{self.process.pid}/task"):
            try:
                with open(f"/proc/{self.process.pid}/task/{task}/schedstat") as f:
                    total += int(f.read().split()[2])
            except FileNotFoundError:
                pass
        return total

    def rss_kib(self):
        with open(f"/proc/{self.process.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise RuntimeError("no VmRSS")

    def content_geometry(self):
        x = self.desktop.x
        attributes = x.attributes(self.window)
        left, top = x.screen_position(self.window)
        return left, top, attributes.width, attributes.height

    def control(self, *words):
        """One request on the virtual hardware's control socket."""
        path = os.path.join(self.runtime, "vtr4-virtual-hardware.sock")
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(5)
            s.connect(path)
            s.sendall(json.dumps([str(w) for w in words]).encode())
            s.shutdown(socket.SHUT_WR)
            reply = b""
            while chunk := s.recv(4096):
                reply += chunk
        result = json.loads(reply)
        if not result.get("ok"):
            raise RuntimeError(f"{words}: {result.get('error')}")

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.reader.join(timeout=5)
        shutil.rmtree(self.root, ignore_errors=True)


#===============================================================================
class LinuxCard:
    """The interface as the Linux backend meets it: its sound card as the fake
    ALSA card NUMBER (the end-to-end scenarios' interface()), and udev as a
    umockdev testbed holding the interface's USB device and that card, ready.
    The testbed is built by a helper process (this script with --udev-testbed)
    under umockdev's preload library, without which a device with a parent
    cannot be added: this process, which measures the virtual hardware too,
    stays without it. The testbed lives as long as the helper's stdin is open."""

    NUMBER = 3
    MIC_VOLUME = "Mic Capture Volume"

    def __init__(self, plugin):
        self.cards = fake_alsa.FakeAlsaCards(plugin=plugin)
        self.mic = next(c for c in fake_alsa.interface().controls if c.name == self.MIC_VOLUME)
        self.helper = None
        try:
            self.reset()
            self.helper = subprocess.Popen(
                [sys.executable, os.path.abspath(__file__), "--udev-testbed", str(self.NUMBER)],
                env=dict(os.environ, LD_PRELOAD=UMOCKDEV_PRELOAD), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                text=True)
            root = self.helper.stdout.readline().strip()
            if not root or not os.path.isdir(root):
                raise RuntimeError("the udev testbed did not come up")
        except BaseException:
            self.close()
            raise
        # The panel: the Linux backend, udev from the testbed, hw:N the fake card.
        self.panel_env = dict(self.cards.env, VTR4_HARDWARE="linux", UMOCKDEV_DIR=root,
                              LD_PRELOAD=UMOCKDEV_PRELOAD)

    def reset(self):
        """The card as plugged in, for a new panel."""
        self.cards.add_card(self.NUMBER, fake_alsa.interface())

    def set_input(self, decibels):
        """Input channels' volume written into the card's state as another
        program's write leaves it; the panel hears it as a control event."""
        mic = self.mic
        raw = mic.minimum + round((decibels * 100 - mic.db_minimum) * (mic.maximum - mic.minimum)
                                  / (mic.db_maximum - mic.db_minimum))
        self.cards.set_control(self.NUMBER, self.MIC_VOLUME, [raw] * len(mic.values))

    def amixer(self, decibels, env):
        """amixer setting the input channels, as a user would run it."""
        return (["amixer", "-D", f"hw:{self.NUMBER}", "--", "sset", "Mic", f"{decibels}dB"],
                dict(env, **self.cards.env))

    def close(self):
        if self.helper is not None:
            self.helper.stdin.close()
            try:
                self.helper.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.helper.kill()
                self.helper.wait()
            self.helper.stdout.close()
        self.cards.close()


def udev_testbed(number):
    """The helper of LinuxCard, run under umockdev's preload library: builds
    the testbed, prints its folder, and keeps it until stdin closes."""
    import gi
    gi.require_version("UMockdev", "1.0")
    from gi.repository import UMockdev
    testbed = UMockdev.Testbed.new()
    usb = testbed.add_device(
        "usb", "1-2", None,
        ["idVendor", "17c8", "idProduct", "700f", "bcdDevice", "0100", "manufacturer", "Vantrel",
         "product", "Vantrel R4", "bNumConfigurations", "1", "bConfigurationValue", "1"],
        ["DEVTYPE", "usb_device"])
    card = testbed.add_device("sound", f"card{number}", usb, ["number", str(number), "id", "R4"],
                              ["SOUND_INITIALIZED", "1"])
    if not usb or not card:
        return 1
    print(testbed.get_root_dir(), flush=True)
    sys.stdin.read()
    del testbed  # removes its folder
    return 0


def measure_read_back(panel, trials, change, program):
    """Per trial: seconds from an external volume change to the read-out
    under the input-left fader showing it. Trials alternate between making
    the change directly with change(dB) (timed from the call) and running
    the program that program(dB) gives as (argv, env) (timed from its exec,
    so its own start-up counts)."""
    x = panel.desktop.x
    _, _, width, height = panel.content_geometry()
    strip = round(MENU_STRIP * SCALE)
    picture = height - strip
    fx, fy, fw, fh = READ_OUT
    rect = (int(fx * width), int(fy * picture) + strip, int(fw * width), int(fh * picture))

    # One change first, untimed: the area may still be repainting after the
    # start.
    change(-10)
    time.sleep(0.5)

    result = {"direct": [], "direct_run": [], "program": [], "program_run": [], "poll_period": []}
    for trial in range(trials):
        value = (-20, -30)[trial % 2]
        via_program = trial % 2 == 1
        before = x.grab(panel.window, *rect)
        process, exited = None, None
        if via_program:
            argv, env = program(value)
            sent = time.monotonic()
            process = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        else:
            sent = time.monotonic()
            change(value)
            exited = time.monotonic()
        previous = (sent, sent)
        while True:
            start = time.monotonic()
            now = x.grab(panel.window, *rect)
            end = time.monotonic()
            if process is not None and exited is None and process.poll() is not None:
                exited = end
            if now != before:
                break
            previous = (start, end)
            if end - sent > 2.0:
                raise RuntimeError("the read-out never changed")
        # The change reached the screen between the last unchanged grab and
        # this one: count the middle of that span, so the polling adds no
        # bias, only half a period of spread either way.
        seen = (sum(previous) / 2 + (start + end) / 2) / 2
        result["program" if via_program else "direct"].append(seen - sent)
        result["poll_period"].append((start + end) / 2 - sum(previous) / 2)
        if process is not None:
            if process.wait(timeout=10) != 0:
                raise RuntimeError(f"{argv[0]} failed")
            result["program_run"].append((exited or time.monotonic()) - sent)
        else:
            result["direct_run"].append(exited - sent)
        time.sleep(0.25)
    return result


def measure_repaint_after_rest(app, rest_seconds, trials, rect):
    """Per trial: after rest_seconds in which nothing on the window changed
    (long enough for the window's display tick to stop and its drawing buffer
    to be let go), seconds from a click in the middle of rect, sent through
    XTest, to the first changed pixels of rect. The click's repaint takes
    the window's ordinary way to the screen."""
    x = app.desktop.x
    rx, ry, rw, rh = rect
    x.move_pointer(app.window, rx + rw // 2, ry + rh // 2)
    result = []
    for _ in range(trials):
        time.sleep(rest_seconds)
        before = x.grab(app.window, *rect)
        sent = time.monotonic()
        x.click()
        previous = (sent, sent)
        while True:
            start = time.monotonic()
            now = x.grab(app.window, *rect)
            end = time.monotonic()
            if now != before:
                break
            previous = (start, end)
            if end - sent > 2.0:
                raise RuntimeError(f"{app.title}: the click changed nothing on screen")
        result.append((sum(previous) / 2 + (start + end) / 2) / 2 - sent)
    return result


def measure_drag(app, seconds, settle, step_seconds=0.01):
    """Frames the application paints per second while its window's corner is
    dragged back and forth near the panel's largest size, counted with the X
    DAMAGE extension (draws within one server millisecond are one frame).
    With a native title bar the corner is the window manager's: the grip at
    the bottom-right of the frame. Returns the frames, the pointer's move rate
    that drove them, the content widths seen and, for the panel, its resizes
    (one "gross" line on its stderr each)."""
    left, top, width, height = app.content_geometry()
    _, frame_right, _, frame_bottom = app.desktop.x.frame_extents(app.window)
    grip = (left + width + frame_right - 2, top + height + frame_bottom - 2)

    def pointer_for(picture_width):
        # Where the grip is when the picture is this wide (logical pixels),
        # along its proportions.
        content_height = (picture_width / PICTURE_ASPECT + MENU_STRIP) * SCALE
        return (round(grip[0] + picture_width * SCALE - width), round(grip[1] + content_height - height))

    low = MAX_PICTURE_WIDTH - 40
    ramp = [pointer_for(w) for w in range(round(width / SCALE), low + 1, 4)]
    cycle = list(range(low, MAX_PICTURE_WIDTH, 2)) + list(range(MAX_PICTURE_WIDTH, low, -2))
    moves = []
    while len(moves) * step_seconds < seconds:
        moves.extend(pointer_for(w) for w in cycle)

    def chain(points):
        args = []
        for x, y in points:
            args += ["mousemove", x, y, "sleep", step_seconds]
        return args

    desktop = app.desktop
    draws = DrawCounter(desktop.name, app.window)
    try:
        desktop.xdotool("mousemove", *grip, "sleep", 0.2, "mousedown", 1, "sleep", 0.1, *chain(ramp))
        time.sleep(settle)
        first = len(app.lines)
        widths = []
        began = time.monotonic()
        mover = subprocess.Popen(["xdotool", *[str(a) for a in chain(moves)]], env=desktop.env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while mover.poll() is None:
            widths.append(app.content_geometry()[2])
            time.sleep(0.05)
        ended = time.monotonic()
        desktop.xdotool("mouseup", 1, "sleep", 0.2, "mousemove", 0, 0)
        time.sleep(settle)
    finally:
        draws.stop()
    duration = ended - began
    resizes = [t for t, line in app.lines[first:] if line == "gross"]
    return {"fps": draws.frames_between(began, ended) / duration,
            "resizes": len([t for t in resizes if began <= t <= ended]) / duration,
            "move_rate": len(moves) / duration,
            "widths": (min(widths), max(widths)) if widths else (width, width)}


#===============================================================================
def load_average():
    with open("/proc/loadavg") as f:
        return [float(v) for v in f.read().split()[:3]]


def machine():
    """What the figures ran on."""
    def first_line(path, prefix=""):
        try:
            with open(path) as f:
                for line in f:
                    if line.startswith(prefix):
                        return line.split(":", 1)[-1].strip() if prefix else line.strip()
        except OSError:
            pass
        return "?"

    juce = "?"
    try:
        with open("/usr/share/juce/modules/juce_core/system/juce_StandardHeader.h") as f:
            parts = {}
            for line in f:
                for key in ("JUCE_MAJOR_VERSION", "JUCE_MINOR_VERSION", "JUCE_BUILDNUMBER"):
                    if line.startswith("#define " + key + " "):
                        parts[key] = line.split()[-1]
            juce = ".".join(parts.get(k, "?") for k in ("JUCE_MAJOR_VERSION", "JUCE_MINOR_VERSION", "JUCE_BUILDNUMBER"))
    except OSError:
        pass
    memory_kib = first_line("/proc/meminfo", "MemTotal").split()[0]
    return {"cpu": first_line("/proc/cpuinfo", "model name"), "cores": os.cpu_count(),
            "memory_gib": int(memory_kib) / 1024 / 1024 if memory_kib.isdigit() else 0,
            "kernel": os.uname().release, "debian": first_line("/etc/debian_version"), "juce": juce}


def build_type(build_dir):
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("CMAKE_BUILD_TYPE:"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return "?"


def wait_for_quiet(max_load, patience):
    """Waits until the one-minute load average is below max_load, at most
    patience seconds; timings on a busy machine measure the others' work."""
    deadline = time.monotonic() + patience
    while load_average()[0] >= max_load and time.monotonic() < deadline:
        print(f"load average {load_average()[0]:.2f}, waiting for it to fall below {max_load}", file=sys.stderr)
        time.sleep(15)


def measure_idle(desktop, apps_to_start, args):
    """Starts the applications one after the other, lets them idle side by
    side, so that all see the same load, and returns per name: the idle CPU
    from schedstat and from the ticks (seconds a second), VmRSS after the
    warm-up and after the idle period (KiB). apps_to_start: (name, App
    arguments) in start order."""
    apps = {}
    figures = {}
    try:
        for name, app_args in apps_to_start:
            apps[name] = App(desktop, *app_args)
            apps[name].wait_first_frame(settle=args.settle)
        time.sleep(args.warm_up)
        for name, app in apps.items():
            figures[name] = {"rss_early": app.rss_kib()}
        start = {name: (app.cpu_seconds_precise(), app.cpu_seconds(), app.wake_ups()) for name, app in apps.items()}
        began = time.monotonic()
        time.sleep(args.idle_seconds)
        elapsed = time.monotonic() - began
        for name, app in apps.items():
            figures[name]["idle_cpu"] = (app.cpu_seconds_precise() - start[name][0]) / elapsed
            figures[name]["idle_cpu_ticks"] = (app.cpu_seconds() - start[name][1]) / elapsed
            figures[name]["idle_wake_ups"] = (app.wake_ups() - start[name][2]) / elapsed
            figures[name]["rss"] = app.rss_kib()
    finally:
        for app in apps.values():
            app.close()
    return figures


def repaint_rect(app, name):
    """Where a click repaints: the panel's input mute button, the minimal
    app's fill (a corner clear of its text)."""
    _, _, width, height = app.content_geometry()
    if name != "panel":
        return (8, 8, 40, 40)
    picture = height - MENU_STRIP
    mx, my, mw, mh = MUTE_IN
    return (int(mx * width), int(my * picture) + MENU_STRIP, int(mw * width), int(mh * picture))


def run(args):
    bin_dir = os.path.join(args.build_dir, "bin")
    binaries = {"panel": (os.path.join(bin_dir, "vtr4-panel"), None),
                "minimal": (os.path.join(bin_dir, "vtr4-minimal-app"), MINIMAL_TITLE)}
    # The minimal app on the framework as installed, without patches/juce:
    # idles beside the other two and has its repaint after a rest measured.
    stock = (os.path.join(bin_dir, "vtr4-minimal-app-stock"), MINIMAL_TITLE)
    with_stock = args.hardware in ("both", "virtual") and os.access(stock[0], os.X_OK)
    if not with_stock and not args.no_doc and args.hardware == "both":
        sys.exit("measure-app: build vtr4-minimal-app-stock as well (the figures beside the unpatched framework)")
    on_virtual = args.hardware in ("both", "virtual")
    on_linux = args.hardware in ("both", "linux")
    tool = os.path.join(bin_dir, "vtr4-virtual-device")
    needed = [b for b, _ in binaries.values()] + ([tool] if on_virtual else [])
    for path in needed:
        if not os.access(path, os.X_OK):
            sys.exit(f"measure-app: {path} is missing; build vtr4-panel, vtr4-minimal-app and vtr4-virtual-device first")
    # The panel's window title carries the version it reports.
    panel = binaries["panel"][0]
    version = subprocess.run([panel, "--version"], capture_output=True, text=True, check=True).stdout.split()[-1]
    binaries["panel"] = (panel, "VT-R4 Panel v" + version)
    plugin = os.path.abspath(os.environ.get("VTR4_FAKE_ALSA_PLUGIN")
                             or os.path.join(args.build_dir, "lib", fake_alsa.PLUGIN_NAME))
    if on_linux and not os.path.exists(plugin):
        sys.exit(f"measure-app: {plugin} is missing; build vtr4_fake_alsa_ctl first, or give --hardware virtual")
    if on_linux and not shutil.which("amixer"):
        sys.exit("measure-app: no amixer (package alsa-utils); install it, or give --hardware virtual")

    # "panel" and "minimal": the panel on the virtual hardware and the minimal
    # app beside it; "linux" and "minimal_linux": the panel on the Linux
    # backend and the minimal app idling beside it.
    results = {}
    if on_virtual:
        keys = ("first_frame", "idle_cpu", "idle_cpu_ticks", "rss_early", "rss", "fps", "move_rate", "widths",
                "resizes")
        results = {name: {key: [] for key in keys + ("idle_wake_ups", "repaint")} for name in binaries}
        results["panel"].update(read_back=[], read_back_tool=[], tool_run=[], poll_period=[])
        if with_stock:
            results["minimal_stock"] = {key: [] for key in ("idle_cpu", "idle_cpu_ticks", "idle_wake_ups", "rss_early",
                                                            "rss", "repaint")}
    if on_linux:
        results["linux"] = {key: [] for key in ("idle_cpu", "idle_cpu_ticks", "idle_wake_ups", "read_back", "set_run",
                                                "read_back_amixer", "amixer_run", "poll_period")}
        results["minimal_linux"] = {"idle_cpu": [], "idle_cpu_ticks": [], "idle_wake_ups": []}
    loads = [load_average()]

    desktop = Desktop()
    card = None
    try:
        if on_linux:
            card = LinuxCard(plugin)
            linux_panel = (*binaries["panel"], card.panel_env)
        for repetition in range(args.repetitions):
            order = ["panel", "minimal"] if repetition % 2 == 0 else ["minimal", "panel"]
            progress = []

            if on_virtual:
                # Start-ups, each application alone on the desktop, in turns.
                for _ in range(args.launches):
                    for name in order:
                        app = App(desktop, *binaries[name])
                        try:
                            results[name]["first_frame"].append(app.wait_first_frame(settle=args.settle))
                        finally:
                            app.close()
                        time.sleep(args.pause)
                loads.append(load_average())

                # Both idle side by side, so both see the same load (with the
                # unpatched minimal app as the third).
                idle = measure_idle(desktop, [(name, binaries[name]) for name in order]
                                    + ([("minimal_stock", stock)] if with_stock else []), args)
                for name, figures in idle.items():
                    for key, value in figures.items():
                        results[name][key].append(value)
                loads.append(load_average())

                # The interactive figures, each application alone, so that no
                # other window covers the pixels read.
                for name in order:
                    app = App(desktop, *binaries[name])
                    try:
                        app.wait_first_frame(settle=args.settle)
                        time.sleep(args.pause)
                        if name == "panel":
                            read_back = measure_read_back(
                                app, args.read_back_trials,
                                lambda db, app=app: app.control("set", "volume", "input", "1", db),
                                lambda db, app=app: ([tool, "set", "volume", "input", "1", str(db)], app.env))
                            results[name]["read_back"] += read_back["direct"]
                            results[name]["read_back_tool"] += read_back["program"]
                            results[name]["tool_run"] += read_back["program_run"]
                            results[name]["poll_period"] += read_back["poll_period"]
                        drag = measure_drag(app, args.drag_seconds, args.settle)
                        for key in ("fps", "move_rate", "widths", "resizes"):
                            results[name][key].append(drag[key])
                        results[name]["repaint"] += measure_repaint_after_rest(
                            app, args.rest_seconds, args.rest_trials, repaint_rect(app, name))
                    finally:
                        app.close()
                if with_stock:
                    app = App(desktop, *stock)
                    try:
                        app.wait_first_frame(settle=args.settle)
                        results["minimal_stock"]["repaint"] += measure_repaint_after_rest(
                            app, args.rest_seconds, args.rest_trials, repaint_rect(app, "minimal_stock"))
                    finally:
                        app.close()
                loads.append(load_average())
                progress += [f"{name} first frame"
                             f" {median(results[name]['first_frame'][-args.launches:]) * 1000:.0f} ms, "
                             f"idle {results[name]['idle_cpu'][-1] * 1000:.2f} ms/s, "
                             f"RSS {results[name]['rss'][-1] / 1024:.1f} MiB, "
                             f"{results[name]['fps'][-1]:.1f} frames/s" for name in binaries]
                progress.append(f"read-back {median(results['panel']['read_back']) * 1000:.1f} ms")

            if on_linux:
                # The panel on the Linux backend idling beside the minimal app.
                # Both run under umockdev's preload library, which the fake
                # udev needs and which wraps every read and write in signal
                # mask calls: its cost is the test setup's, not the backend's.
                card.reset()
                names = {"panel": "linux", "minimal": "minimal_linux"}
                minimal_preloaded = (*binaries["minimal"], {"LD_PRELOAD": UMOCKDEV_PRELOAD})
                idle = measure_idle(desktop, [(names[name], linux_panel if name == "panel" else minimal_preloaded)
                                              for name in order], args)
                for name, figures in idle.items():
                    for key in ("idle_cpu", "idle_cpu_ticks", "idle_wake_ups"):
                        results[name][key].append(figures[key])
                loads.append(load_average())

                # Its read-back, alone.
                card.reset()
                app = App(desktop, *linux_panel)
                try:
                    app.wait_first_frame(settle=args.settle)
                    time.sleep(args.pause)
                    read_back = measure_read_back(app, args.read_back_trials, card.set_input,
                                                  lambda db: card.amixer(db, desktop.env))
                finally:
                    app.close()
                linux = results["linux"]
                linux["read_back"] += read_back["direct"]
                linux["set_run"] += read_back["direct_run"]
                linux["read_back_amixer"] += read_back["program"]
                linux["amixer_run"] += read_back["program_run"]
                linux["poll_period"] += read_back["poll_period"]
                loads.append(load_average())
                progress.append(f"Linux backend: panel idle {linux['idle_cpu'][-1] * 1000:.2f} ms/s, minimal app"
                                f" {results['minimal_linux']['idle_cpu'][-1] * 1000:.2f} ms/s, read-back"
                                f" {median(linux['read_back']) * 1000:.1f} ms, with amixer"
                                f" {median(linux['read_back_amixer']) * 1000:.1f} ms")

            print(f"repetition {repetition + 1}/{args.repetitions}: " + "; ".join(progress)
                  + f"; load {loads[-1][0]:.2f}", file=sys.stderr)
    finally:
        if card is not None:
            card.close()
        desktop.close()

    return results, loads


#===============================================================================
def median(values):
    return statistics.median(values)


def check(results):
    """Every figure came out, and is a number: what the smoke test asks."""
    for name, figures in results.items():
        for key, values in figures.items():
            if not values:
                raise RuntimeError(f"no {key} figure for {name}")
            for value in values:
                for v in (value if isinstance(value, tuple) else (value,)):
                    if not isinstance(v, (int, float)) or v != v or v < 0:
                        raise RuntimeError(f"{name} {key}: {value!r} is not a figure")


def report(results, loads, args, command, host):
    on_virtual, on_linux = "panel" in results, "linux" in results

    def verdict(ok):
        return "met" if ok else "**missed**"

    def ratio(a, b):
        return f"{a / b:.2f}" if b > 0 else "–"

    def spread(values, scale=1000.0, unit="ms", digits=0):
        return ", ".join(f"{v * scale:.{digits}f}" for v in values) + " " + unit

    idle_figure = f"CPU while idle, {args.idle_seconds:g} s, interface present"
    read_back_figure = "External volume change to the new value on screen"
    rows, repetitions = [], []
    if on_virtual:
        p, m = results["panel"], results["minimal"]
        ff_p, ff_m = median(p["first_frame"]) * 1000, median(m["first_frame"]) * 1000
        cpu_p, cpu_m = median(p["idle_cpu"]) * 1000, median(m["idle_cpu"]) * 1000
        early_p, early_m = median(p["rss_early"]) / 1024, median(m["rss_early"]) / 1024
        rss_p, rss_m = median(p["rss"]) / 1024, median(m["rss"]) / 1024
        rb = median(p["read_back"]) * 1000
        fps_p, fps_m = median(p["fps"]), median(m["fps"])
        wake_p, wake_m = median(p["idle_wake_ups"]), median(m["idle_wake_ups"])
        rest_p, rest_m = median(p["repaint"]) * 1000, median(m["repaint"]) * 1000
        rows += [
            ("Exec to the first painted frame of the main window", "≤ 1.3 × minimal",
             f"{ff_p:.0f} ms", f"{ff_m:.0f} ms", ratio(ff_p, ff_m), verdict(ff_p <= 1.3 * ff_m)),
            (idle_figure, "≤ 2 ms/s",
             f"{cpu_p:.2f} ms/s", f"{cpu_m:.2f} ms/s", ratio(cpu_p, cpu_m), verdict(cpu_p <= 2.0)),
            ("Wake-ups per second while idle", "a few (≤ 5 /s)",
             f"{wake_p:.1f} /s", f"{wake_m:.1f} /s", ratio(wake_p, wake_m), verdict(wake_p <= 5.0)),
            (f"Resident memory (VmRSS) {args.warm_up:g} s after the first frame", "≤ 1.3 × minimal",
             f"{early_p:.1f} MiB", f"{early_m:.1f} MiB", ratio(early_p, early_m), verdict(early_p <= 1.3 * early_m)),
            (f"Resident memory (VmRSS) after the idle period", "≤ 1.3 × minimal",
             f"{rss_p:.1f} MiB", f"{rss_m:.1f} MiB", ratio(rss_p, rss_m), verdict(rss_p <= 1.3 * rss_m)),
            (read_back_figure, "≤ 50 ms read-back delay + 10 ms",
             f"{rb:.1f} ms", "–", "–", verdict(rb <= 60)),
            ("Frames per second, window corner dragged near the largest size", "≥ 30 /s",
             f"{fps_p:.1f} /s", f"{fps_m:.1f} /s", ratio(fps_p, fps_m), verdict(fps_p >= 30)),
            (f"A click after a {args.rest_seconds:g} s rest to the changed pixels on screen", "≤ one frame (16.7 ms)",
             f"{rest_p:.1f} ms", f"{rest_m:.1f} ms", ratio(rest_p, rest_m), verdict(rest_p <= 1000 / 60)),
        ]
        repetitions += [
            f"- first frame: panel {spread(p['first_frame'])}; minimal app {spread(m['first_frame'])}. The"
            " window tree is polled every 2 ms; \"painted\" is the first time the window's middle row or column"
            " shows more than one colour, in the native window and size that then stay for "
            f"{args.settle:g} s",
            f"- idle CPU from the threads' run times in /proc/<pid>/task/*/schedstat: panel "
            f"{spread(p['idle_cpu'], 1000, 'ms/s', 2)}; minimal app {spread(m['idle_cpu'], 1000, 'ms/s', 2)}; the same"
            f" from utime + stime (10 ms ticks): panel {spread(p['idle_cpu_ticks'], 1000, 'ms/s', 1)}; minimal app "
            f"{spread(m['idle_cpu_ticks'], 1000, 'ms/s', 1)}",
            f"- VmRSS {args.warm_up:g} s after the first frame: panel {spread(p['rss_early'], 1 / 1024, 'MiB', 1)}; "
            f"minimal app {spread(m['rss_early'], 1 / 1024, 'MiB', 1)}; after the idle period: panel "
            f"{spread(p['rss'], 1 / 1024, 'MiB', 1)}; minimal app {spread(m['rss'], 1 / 1024, 'MiB', 1)}",
            f"- read-back, change sent on the virtual hardware's control socket as `vtr4-virtual-device set"
            f" volume input 1 <dB>` sends it, timed from the request ({len(p['read_back'])} changes): min "
            f"{min(p['read_back']) * 1000:.1f}, median {rb:.1f}, max {max(p['read_back']) * 1000:.1f} ms; made by"
            f" running the tool, timed from its exec ({len(p['read_back_tool'])} changes): median "
            f"{median(p['read_back_tool']) * 1000:.1f} ms, of which the tool itself ran {median(p['tool_run']) * 1000:.1f}"
            f" ms (median, exec to exit). The read-out field was grabbed every {median(p['poll_period']) * 1000:.2f} ms"
            " (median); each change counts at the middle between the last grab without it and the first with it",
            f"- idle wake-ups (schedstat's time slices of all threads) per second: panel"
            f" {spread(p['idle_wake_ups'], 1, '/s', 1)}; minimal app {spread(m['idle_wake_ups'], 1, '/s', 1)}",
            f"- a click after a {args.rest_seconds:g} s rest (the panel's input mute button, the minimal app's fill),"
            " sent through XTest, to the first changed pixels, grabbed in a tight loop: panel"
            f" {spread(p['repaint'], 1000, 'ms', 1)}; minimal app {spread(m['repaint'], 1000, 'ms', 1)}",
            f"- dragging: frames per second painted by the panel {', '.join(f'{v:.1f}' for v in p['fps'])}, its"
            f" resizes per second {', '.join(f'{v:.1f}' for v in p['resizes'])}; by the minimal app"
            f" {', '.join(f'{v:.1f}' for v in m['fps'])}. The pointer moved {median(p['move_rate']):.0f} times a"
            " second in 2 px steps on the window manager's corner grip; the content width stayed within"
            f" {', '.join(f'{lo}..{hi}' for lo, hi in p['widths'])} px for the panel (largest {MAX_PICTURE_WIDTH}),"
            f" {', '.join(f'{lo}..{hi}' for lo, hi in m['widths'])} px for the minimal app",
        ]
    if on_linux:
        lp, lm = results["linux"], results["minimal_linux"]
        cpu_lp, cpu_lm = median(lp["idle_cpu"]) * 1000, median(lm["idle_cpu"]) * 1000
        rb_l = median(lp["read_back"]) * 1000
        linux_rows = [
            (idle_figure + ", Linux backend", "≤ 2 ms/s",
             f"{cpu_lp:.2f} ms/s", f"{cpu_lm:.2f} ms/s", ratio(cpu_lp, cpu_lm), verdict(cpu_lp <= 2.0)),
            (read_back_figure + ", Linux backend", "≤ 50 ms read-back delay + 10 ms",
             f"{rb_l:.1f} ms", "–", "–", verdict(rb_l <= 60)),
        ]
        # Each beside its figure on the virtual hardware.
        for row in linux_rows:
            after = [i for i, r in enumerate(rows) if row[0].startswith(r[0])]
            rows.insert(after[0] + 1 if after else len(rows), row)
        repetitions += [
            f"- Linux backend, idle CPU (schedstat) beside the minimal app, both under umockdev's preload library: panel "
            f"{spread(lp['idle_cpu'], 1000, 'ms/s', 2)}; minimal app {spread(lm['idle_cpu'], 1000, 'ms/s', 2)}; from"
            f" the ticks: panel {spread(lp['idle_cpu_ticks'], 1000, 'ms/s', 1)}; minimal app "
            f"{spread(lm['idle_cpu_ticks'], 1000, 'ms/s', 1)}; wake-ups: panel"
            f" {spread(lp['idle_wake_ups'], 1, '/s', 1)}; minimal app {spread(lm['idle_wake_ups'], 1, '/s', 1)}",
            f"- Linux backend, read-back, the fake card's state written as another program's write changes it,"
            f" timed from the call ({len(lp['read_back'])} changes): min {min(lp['read_back']) * 1000:.1f}, median"
            f" {rb_l:.1f}, max {max(lp['read_back']) * 1000:.1f} ms, of which the write took"
            f" {median(lp['set_run']) * 1000:.2f} ms (median); made by running `amixer -D hw:N -- sset Mic <dB>`,"
            f" timed from its exec ({len(lp['read_back_amixer'])} changes): median"
            f" {median(lp['read_back_amixer']) * 1000:.1f} ms; amixer ran {median(lp['amixer_run']) * 1000:.1f} ms"
            " from exec to exit (median): the fake card's plugin in it renames the card's state file into place"
            " and closes an inotify descriptor at exit, both of which can wait in the kernel for longer than the"
            " change's way to the screen. The read-out"
            f" field was grabbed every {median(lp['poll_period']) * 1000:.2f} ms (median)",
        ]

    phases = []
    if on_virtual:
        phases.append(f"{args.launches} start-ups of each application alone on the desktop in turns, then both"
                      " idling side by side, then each alone for the read-back and the corner drag")
    if on_linux:
        phases.append("the panel on the Linux backend idling beside the minimal app (both under umockdev's preload library), then alone for the read-back")
    built = ["vtr4-panel", "vtr4-minimal-app"] + (["vtr4-virtual-device"] if on_virtual else []) \
        + (["vtr4_fake_alsa_ctl"] if on_linux else [])
    hardware = []
    if on_virtual:
        hardware.append("on its virtual hardware with the interface present")
    if on_linux:
        hardware.append("on the Linux backend (`VTR4_HARDWARE=linux`" + (", the rows marked so" if on_virtual else "")
                        + ") against the interface's sound card as the end-to-end scenarios fake it: a fake ALSA"
                        " card (tests/e2e/fake_alsa.py, reached through `ALSA_CONFIG_PATH`) and, for udev, a"
                        " umockdev testbed holding the card and its USB device, the panel run under umockdev's"
                        " preload library")

    busiest = max(l[0] for l in loads)
    lines = [
        "## Whole application",
        "",
        textwrap.fill(
            "Written by `bench/measure-app.py`; running it again replaces this section down to \"### Notes\","
            " which is kept as written. The panel is measured side by side with `vtr4-minimal-app`"
            " (bench/minimal-app: one `DocumentWindow` with a native title bar, 316 x 429, one component painting a"
            " fill and a line of text, linked with the same JUCE libraries), in one X server (Xvfb 1280x1024x24"
            " with openbox), each application with its own HOME and runtime folder, the panel"
            f" {' and '.join(hardware)}. {args.repetitions} repetitions, the order of the two applications"
            f" alternating; in each: {'; then '.join(phases)}. Figures are medians; the ratio is panel / minimal"
            " app.", width=100, break_on_hyphens=False, break_long_words=False),
        "",
        textwrap.fill(f"Command (from the top of the tree, after building {', '.join(f'`{t}`' for t in built[:-1])}"
                      f" and `{built[-1]}`):", width=100, break_on_hyphens=False, break_long_words=False),
        "",
        "```",
        command,
        "```",
        "",
        f"Machine: {host['cpu']}, {host['cores']} cores, {host['memory_gib']:.1f} GiB, Linux {host['kernel']}, "
        f"Debian {host['debian']}, JUCE {host['juce']}, {build_type(args.build_dir)} build. Shared with other "
        f"developers' builds: one-minute load average {loads[0][0]:.2f} at the start, "
        f"{' / '.join(f'{l[0]:.2f}' for l in loads[1:])} after each phase, {loads[-1][0]:.2f} at the end"
        + (" — **loaded**: the timings carry the others' work; the side-by-side ratios are what to read."
           if busiest >= 1.0 else "."),
        "",
        "| Figure | Target | Panel | Minimal app | Ratio | |",
        "|---|---|---|---|---|---|",
    ]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    if "minimal_stock" in results:
        m, st = results["minimal"], results["minimal_stock"]
        lines += [
            "",
            textwrap.fill("The framework's patches (patches/juce), seen on the minimal app: `vtr4-minimal-app` built"
                          " on the patched modules beside `vtr4-minimal-app-stock` built on the modules as installed,"
                          " idling in the same run as the panel.",
                          width=100, break_on_hyphens=False, break_long_words=False),
            "",
            "| Figure | Minimal app, patched | Minimal app, as installed |",
            "|---|---|---|",
            f"| {idle_figure} | {median(m['idle_cpu']) * 1000:.2f} ms/s | {median(st['idle_cpu']) * 1000:.2f} ms/s |",
            f"| Wake-ups per second while idle | {median(m['idle_wake_ups']):.1f} /s |"
            f" {median(st['idle_wake_ups']):.1f} /s |",
            f"| A click after a {args.rest_seconds:g} s rest to the changed pixels on screen |"
            f" {median(m['repaint']) * 1000:.1f} ms | {median(st['repaint']) * 1000:.1f} ms |",
            f"| Resident memory (VmRSS) after the idle period | {median(m['rss']) / 1024:.1f} MiB |"
            f" {median(st['rss']) / 1024:.1f} MiB |",
        ]
        repetitions += [
            f"- the minimal app as installed: idle {spread(st['idle_cpu'], 1000, 'ms/s', 2)},"
            f" {spread(st['idle_wake_ups'], 1, 'wake-ups/s', 1)}; click after a rest"
            f" {spread(st['repaint'], 1000, 'ms', 1)}",
        ]
    lines += ["", "Every repetition:", ""] + repetitions + [""]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    parser.add_argument("--repetitions", type=int, default=3)
    parser.add_argument("--launches", type=int, default=5, help="start-ups of each application per repetition")
    parser.add_argument("--idle-seconds", type=float, default=30.0)
    parser.add_argument("--read-back-trials", type=int, default=12)
    parser.add_argument("--drag-seconds", type=float, default=6.0)
    parser.add_argument("--rest-seconds", type=float, default=5.0,
                        help="the rest before each click of the repaint-after-a-rest figure")
    parser.add_argument("--rest-trials", type=int, default=3)
    parser.add_argument("--hardware", choices=("both", "virtual", "linux"), default="both",
                        help="the panel's backend(s) to measure; a run of one prints its section and writes nothing")
    parser.add_argument("--settle", type=float, default=1.0, help=argparse.SUPPRESS)
    parser.add_argument("--warm-up", type=float, default=3.0, help=argparse.SUPPRESS)
    parser.add_argument("--pause", type=float, default=0.5, help=argparse.SUPPRESS)
    parser.add_argument("--udev-testbed", type=int, metavar="CARD", help=argparse.SUPPRESS)
    parser.add_argument("--max-load", type=float,
                        help="first wait (up to --patience seconds) for the one-minute load average to fall below this")
    parser.add_argument("--patience", type=float, default=3600.0)
    parser.add_argument("--doc", default=os.path.join(ROOT, "docs", "PERFORMANCE.md"))
    parser.add_argument("--no-doc", action="store_true", help="print the section instead of writing it")
    parser.add_argument("--scale", type=int, default=1,
                        help="the desktop's display scale, announced by xsettingsd; a run at another scale than 1"
                             " prints its section and writes nothing")
    parser.add_argument("--smoke", action="store_true",
                        help="one short pass that only checks that every figure comes out; writes nothing")
    args = parser.parse_args()
    if args.udev_testbed is not None:
        sys.exit(udev_testbed(args.udev_testbed))
    if args.smoke:
        args.repetitions, args.launches, args.idle_seconds = 1, 1, 1.0
        args.read_back_trials, args.drag_seconds = 2, 0.5
        args.rest_seconds, args.rest_trials = 0.5, 1
        args.settle, args.warm_up, args.pause = 0.3, 0.2, 0.1
        args.no_doc, args.max_load = True, None
    global SCALE
    SCALE = args.scale
    if SCALE != 1 and not args.no_doc:
        print("measure-app: at another scale than 1, the section is printed and not written", file=sys.stderr)
        args.no_doc = True
    if args.hardware != "both" and not args.no_doc:
        # The section holds both backends' rows: one alone would drop the other's.
        print("measure-app: one backend only, the section is printed and not written", file=sys.stderr)
        args.no_doc = True

    command = " ".join(["bench/measure-app.py"] + [shlex.quote(a) for a in sys.argv[1:]])
    if args.max_load is not None:
        wait_for_quiet(args.max_load, args.patience)
    results, loads = run(args)
    check(results)
    section = report(results, loads, args, command, machine())
    print(section)
    if not args.no_doc:
        performance_doc.write_section(args.doc, "## Whole application", section)
        print(f"written to {args.doc}", file=sys.stderr)


if __name__ == "__main__":
    main()
