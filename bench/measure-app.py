#!/usr/bin/python3
"""Whole-application figures for the panel, taken side by side with a minimal
JUCE window application built in the same tree (bench/minimal-app), and
written to docs/PERFORMANCE.md under "## Whole application".

Each repetition starts both applications in one X server (Xvfb with openbox),
each with its own HOME and runtime folder, the panel with its virtual
interface present, in alternating order, and measures:

  first frame  exec to the first painted frame of the main window: the window
               tree and the window's pixels are polled every 2 ms;
  idle CPU     utime + stime from /proc/<pid>/stat over the idle period, both
               applications idling at the same time;
  memory       VmRSS a few seconds after start;
  read-back    (panel) an external volume change, sent on the virtual
               hardware's control socket as `vtr4-virtual-device set volume
               input 1 <dB>` sends it, to the new value on screen: the
               read-out field under the input-left fader is grabbed in a
               tight loop;
  resize FPS   (panel) resizes per second while the window's corner is
               dragged back and forth near the largest size: one "gross" line
               on the panel's stderr per resize.

Usage: bench/measure-app.py [--build-dir build] [--repetitions 3]
                            [--idle-seconds 30] [--doc docs/PERFORMANCE.md | --no-doc]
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
import threading
import time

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

PANEL_TITLE = "VT-R4 Panel v1.3.0.0"
MINIMAL_TITLE = "VT-R4 Minimal App"

# The panel's geometry: the in-window menu strip above the picture, the
# picture's limits, and the input-left read-out field as fractions of the
# picture (as the panel's layout places it).
MENU_STRIP = 24
PICTURE_ASPECT = 226.0 / 290.0
MAX_PICTURE_WIDTH = 452
READ_OUT = (0.0774336, 0.794828, 0.179204, 0.0551724)

POLL_SECONDS = 0.002
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def wait_until(predicate, timeout, what, interval=0.01):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise RuntimeError("timed out waiting for " + what)
        time.sleep(interval)


class Desktop:
    """Xvfb with openbox, and a connection of our own to it."""

    def __init__(self, width=1280, height=1024):
        self.processes = []
        read_fd, write_fd = os.pipe()
        self.processes.append(subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{width}x{height}x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        os.close(write_fd)
        with os.fdopen(read_fd) as pipe:
            self.name = ":" + pipe.readline().strip()
        self.env = dict(os.environ, DISPLAY=self.name)
        self.x = Display(self.name)
        self.processes.append(subprocess.Popen(["openbox", "--sm-disable"], env=self.env,
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_until(self.x.has_window_manager, 20, "openbox")
        # The pointer out of the way: nothing hovers over the windows.
        self.xdotool("mousemove", 0, 0)

    def xdotool(self, *args):
        subprocess.run(["xdotool", *[str(a) for a in args]], env=self.env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)

    def close(self):
        self.x.close()
        for process in reversed(self.processes):
            process.terminate()
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


class App:
    """One running application in a private HOME and runtime folder, its
    stderr read line by line with the time each line arrived."""

    def __init__(self, desktop, binary, title):
        self.desktop, self.title = desktop, title
        self.root = tempfile.mkdtemp(prefix="vtr4-measure-")
        self.runtime = os.path.join(self.root, "run")
        os.makedirs(os.path.join(self.root, "home"))
        os.makedirs(self.runtime, mode=0o700)
        os.chmod(self.runtime, 0o700)
        env = dict(desktop.env, HOME=os.path.join(self.root, "home"), XDG_RUNTIME_DIR=self.runtime,
                   VTR4_HARDWARE="virtual", VTR4_VIRTUAL_DEVICE="present")
        env.pop("XDG_CONFIG_HOME", None)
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
                pixels = x.grab(window, 0, 0, attributes.width, attributes.height)
                # Until the application draws, the unpainted window shows one colour.
                if key != current and pixels and pixels != pixels[:4] * (len(pixels) // 4):
                    current, since = key, time.monotonic()
            if current is not None and time.monotonic() - since >= settle:
                self.window = current[0]
                return since - self.started
            if self.process.poll() is not None:
                raise RuntimeError(f"{self.title} exited with {self.process.returncode}")
            time.sleep(POLL_SECONDS)
        raise RuntimeError(f"no lasting frame from {self.title}")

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
def measure_read_back(panel, trials):
    """Per trial: seconds from sending the change to the read-out showing it,
    and the polling period around the moment it changed."""
    x = panel.desktop.x
    _, _, width, height = panel.content_geometry()
    picture = height - MENU_STRIP
    fx, fy, fw, fh = READ_OUT
    rect = (int(fx * width), int(fy * picture) + MENU_STRIP, int(fw * width), int(fh * picture))

    # One change first, untimed: the area may still be repainting after the
    # other application's window went away.
    panel.control("set", "volume", "input", "1", -10)
    time.sleep(0.5)

    latencies, periods = [], []
    for trial in range(trials):
        value = (-20, -30)[trial % 2]
        before = x.grab(panel.window, *rect)
        sent = time.monotonic()
        panel.control("set", "volume", "input", "1", value)
        previous = (sent, sent)
        while True:
            start = time.monotonic()
            now = x.grab(panel.window, *rect)
            end = time.monotonic()
            if now != before:
                break
            previous = (start, end)
            if end - sent > 2.0:
                raise RuntimeError("the read-out never changed")
        # The change reached the screen between the last unchanged grab and
        # this one: count the middle of that span, so the polling adds no
        # bias, only half a period of spread either way.
        seen = (sum(previous) / 2 + (start + end) / 2) / 2
        latencies.append(seen - sent)
        periods.append((start + end) / 2 - sum(previous) / 2)
        time.sleep(0.25)
    return latencies, periods


def measure_resize_fps(panel, seconds):
    """Resizes per second while the window's corner is dragged near the
    largest size, and the pointer's move rate that drove them. With a native
    title bar the corner to drag is the window manager's: the grip at the
    bottom-right of the frame."""
    left, top, width, height = panel.content_geometry()
    _, frame_right, _, frame_bottom = panel.desktop.x.frame_extents(panel.window)
    grip = (left + width + frame_right - 2, top + height + frame_bottom - 2)

    def pointer_for(picture_width):
        # Where the grip is when the picture is this wide, along its proportions.
        content_height = picture_width / PICTURE_ASPECT + MENU_STRIP
        return (grip[0] + picture_width - width, round(grip[1] + content_height - height))

    step_seconds = 0.01
    low = MAX_PICTURE_WIDTH - 40
    ramp = [pointer_for(w) for w in range(width, low + 1, 4)]
    cycle = list(range(low, MAX_PICTURE_WIDTH, 2)) + list(range(MAX_PICTURE_WIDTH, low, -2))
    moves = []
    while len(moves) * step_seconds < seconds:
        moves.extend(pointer_for(w) for w in cycle)

    def chain(points):
        args = []
        for x, y in points:
            args += ["mousemove", x, y, "sleep", step_seconds]
        return args

    desktop = panel.desktop
    draws = DrawCounter(desktop.name, panel.window) if DrawCounter.available() else None
    desktop.xdotool("mousemove", *grip, "sleep", 0.2, "mousedown", 1, "sleep", 0.1, *chain(ramp))
    time.sleep(1.0)
    first = len(panel.lines)
    widths = []
    began = time.monotonic()
    mover = subprocess.Popen(["xdotool", *[str(a) for a in chain(moves)]], env=desktop.env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while mover.poll() is None:
        widths.append(panel.content_geometry()[2])
        time.sleep(0.05)
    ended = time.monotonic()
    desktop.xdotool("mouseup", 1, "sleep", 0.2, "mousemove", 0, 0)
    time.sleep(1.0)
    if draws is not None:
        draws.stop()
    resizes = [t for t, line in panel.lines[first:] if line == "gross"]
    during = [t for t in resizes if began <= t <= ended]
    late = [t for t in resizes if t > ended]
    duration = ended - began
    return {"fps": (draws.frames_between(began, ended) if draws else len(during)) / duration,
            "resizes": len(during) / duration,
            "move_rate": len(moves) / duration,
            "lag": (max(late) - ended) if late else 0.0,
            "widths": (min(widths), max(widths)) if widths else (width, width)}


#===============================================================================
def machine_state():
    with open("/proc/loadavg") as f:
        load = f.read().split()[:3]
    return {"load": [float(v) for v in load], "cores": os.cpu_count(),
            "uptime": subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()}


def run(args):
    bin_dir = os.path.join(args.build_dir, "bin")
    binaries = {"panel": (os.path.join(bin_dir, "vtr4-panel"), PANEL_TITLE),
                "minimal": (os.path.join(bin_dir, "vtr4-minimal-app"), MINIMAL_TITLE)}
    for path, _ in binaries.values():
        if not os.access(path, os.X_OK):
            sys.exit(f"measure-app: {path} is missing; build vtr4-panel and vtr4-minimal-app first")

    results = {k: {"first_frame": [], "idle_cpu": [], "idle_cpu_precise": [], "rss_early": [], "rss": []}
               for k in binaries}
    results["panel"].update(read_back=[], poll_period=[], fps=[], resizes=[], move_rate=[], lag=[], widths=[])
    before = machine_state()

    desktop = Desktop()
    try:
        for repetition in range(args.repetitions):
            order = ["panel", "minimal"] if repetition % 2 == 0 else ["minimal", "panel"]

            # Start-up, each application alone on the desktop, in turns.
            for _ in range(args.launches):
                for name in order:
                    app = App(desktop, *binaries[name])
                    try:
                        results[name]["first_frame"].append(app.wait_first_frame())
                    finally:
                        app.close()
                    time.sleep(0.5)

            # Both idle side by side, so both see the same load.
            apps = {}
            try:
                for name in order:
                    apps[name] = App(desktop, *binaries[name])
                    apps[name].wait_first_frame()
                time.sleep(3.0)
                for name, app in apps.items():
                    results[name]["rss_early"].append(app.rss_kib())

                start = {name: (app.cpu_seconds(), app.cpu_seconds_precise()) for name, app in apps.items()}
                began = time.monotonic()
                time.sleep(args.idle_seconds)
                elapsed = time.monotonic() - began
                for name, app in apps.items():
                    results[name]["idle_cpu"].append((app.cpu_seconds() - start[name][0]) / elapsed)
                    results[name]["idle_cpu_precise"].append((app.cpu_seconds_precise() - start[name][1]) / elapsed)
                    results[name]["rss"].append(app.rss_kib())

                apps.pop("minimal").close()
                panel = apps["panel"]
                time.sleep(0.5)
                latencies, periods = measure_read_back(panel, args.read_back_trials)
                results["panel"]["read_back"] += latencies
                results["panel"]["poll_period"] += periods
                drag = measure_resize_fps(panel, args.drag_seconds)
                for key in ("fps", "resizes", "move_rate", "lag", "widths"):
                    results["panel"][key].append(drag[key])
            finally:
                for app in apps.values():
                    app.close()
            print(f"repetition {repetition + 1}/{args.repetitions}: "
                  + ", ".join(f"{name} first frame {median(results[name]['first_frame'][-args.launches:]) * 1000:.0f} ms, "
                              f"idle {results[name]['idle_cpu'][-1] * 1000:.1f} ms/s, "
                              f"RSS {results[name]['rss'][-1] / 1024:.1f} MiB" for name in binaries)
                  + f", read-back {median(latencies) * 1000:.1f} ms, frames {results['panel']['fps'][-1]:.1f}/s",
                  file=sys.stderr)
    finally:
        desktop.close()

    after = machine_state()
    return results, before, after


#===============================================================================
def median(values):
    return statistics.median(values)


def report(results, before, after, args, command):
    p, m = results["panel"], results["minimal"]
    ff_p, ff_m = median(p["first_frame"]) * 1000, median(m["first_frame"]) * 1000
    cpu_p, cpu_m = median(p["idle_cpu"]) * 1000, median(m["idle_cpu"]) * 1000
    rss_p, rss_m = median(p["rss"]) / 1024, median(m["rss"]) / 1024
    rb = median(p["read_back"]) * 1000
    period = median(p["poll_period"]) * 1000
    fps = median(p["fps"])

    def verdict(ok):
        return "met" if ok else "**missed**"

    def spread(values, scale=1000.0, unit="ms", digits=0):
        return ", ".join(f"{v * scale:.{digits}f}" for v in values) + " " + unit

    loaded = before["load"][0] > before["cores"] * 0.5 or after["load"][0] > after["cores"] * 0.5
    rows = [
        ("Exec to first painted frame", f"{ff_p:.0f} ms", f"{ff_m:.0f} ms", f"{ff_p / ff_m:.2f} x",
         "≤ 1.3 x minimal", verdict(ff_p <= 1.3 * ff_m)),
        (f"CPU while idle ({args.idle_seconds} s, device present)", f"{cpu_p:.1f} ms/s", f"{cpu_m:.1f} ms/s",
         f"{cpu_p / cpu_m:.2f} x" if cpu_m > 0 else "–", "≤ 1.0 x minimal", verdict(cpu_p <= cpu_m)),
        ("Resident memory after start (VmRSS, after the idle period)", f"{rss_p:.1f} MiB", f"{rss_m:.1f} MiB", f"{rss_p / rss_m:.2f} x",
         "≤ 1.3 x minimal", verdict(rss_p <= 1.3 * rss_m)),
        ("External volume change to value on screen", f"{rb:.1f} ms", "–", f"{rb / 60:.2f} x target",
         "≤ 50 ms read-back delay + 10 ms", verdict(rb <= 60)),
        (f"{'Frames painted' if DrawCounter.available() else 'Resizes'} per second, corner dragged near the largest size",
         f"{fps:.1f} /s", "–",
         f"{fps / 30:.2f} x target", "≥ 30 /s", verdict(fps >= 30)),
    ]

    lines = [
        "## Whole application",
        "",
        "Written by `bench/measure-app.py`; re-running it replaces everything in this section above",
        "\"### Notes\", which is kept as written. The panel is measured side by side with",
        "`vtr4-minimal-app` (bench/minimal-app: one `DocumentWindow` with a native title bar, 316 x 429,",
        "one component painting a fill and a line of text, linked with the same JUCE libraries), in one",
        "X server (Xvfb 1280x1024x24 with openbox), each application with its own HOME and runtime folder,",
        f"the panel with its virtual interface present. {args.repetitions} repetitions; in each, "
        f"{args.launches} start-ups of each",
        "application alone on the desktop in turns, then both idling side by side, then the panel's",
        "read-back and resize figures. Medians; the ratio is panel / minimal app, or figure / target.",
        "",
        "Command:",
        "",
        "```",
        command,
        "```",
        "",
        f"Machine: {before['cores']} cores; load average before {' '.join(f'{v:.2f}' for v in before['load'])}, "
        f"after {' '.join(f'{v:.2f}' for v in after['load'])}"
        + (" — **the machine was loaded** (other developers compiling): timings are noisy and longer than on"
           " an idle machine; the side-by-side ratios are what to read." if loaded else "."),
        "",
        "| Figure | Panel | Minimal app | Ratio | Target | |",
        "|---|---|---|---|---|---|",
    ]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    lines += [
        "",
        "Every repetition:",
        "",
        f"- first frame: panel {spread(p['first_frame'])}; minimal app {spread(m['first_frame'])}",
        f"- idle CPU (utime + stime, in 10 ms ticks): panel {spread(p['idle_cpu'], 1000, 'ms/s', 1)}; minimal app "
        f"{spread(m['idle_cpu'], 1000, 'ms/s', 1)}; the same from the threads' nanosecond run times "
        f"(/proc/<pid>/task/*/schedstat): panel {spread(p['idle_cpu_precise'], 1000, 'ms/s', 2)}, median "
        f"{median(p['idle_cpu_precise']) * 1000:.2f}; minimal app {spread(m['idle_cpu_precise'], 1000, 'ms/s', 2)}, "
        f"median {median(m['idle_cpu_precise']) * 1000:.2f}",
        f"- VmRSS after the idle period: panel {spread(p['rss'], 1 / 1024, 'MiB', 1)}; minimal app "
        f"{spread(m['rss'], 1 / 1024, 'MiB', 1)}; 3 s after the later of the two first frames, while the framework "
        f"still holds start-up caches: panel {spread(p['rss_early'], 1 / 1024, 'MiB', 1)}, minimal app "
        f"{spread(m['rss_early'], 1 / 1024, 'MiB', 1)}",
        f"- read-back ({len(p['read_back'])} changes): min {min(p['read_back']) * 1000:.1f}, "
        f"median {rb:.1f}, max {max(p['read_back']) * 1000:.1f} ms; the read-out was grabbed every "
        f"{period:.2f} ms (median) and each change is counted at the middle between the last grab "
        "without it and the first with it, so the polling adds ± half a period, no bias",
        f"- dragging: painted frames per second {', '.join(f'{v:.1f}' for v in p['fps'])}; resizes "
        f"(\"gross\" lines) per second {', '.join(f'{v:.1f}' for v in p['resizes'])}; the pointer moved "
        f"{median(p['move_rate']):.0f} times a second in 2 px steps on the window manager's corner grip, "
        f"the window's content width staying within "
        f"{', '.join(f'{lo}..{hi}' for lo, hi in p['widths'])} px (largest {MAX_PICTURE_WIDTH}); resizes "
        f"still arriving after the last move: {', '.join(f'{v * 1000:.0f}' for v in p['lag'])} ms",
        "",
    ]
    return "\n".join(lines)


def write_section(path, generated):
    """Replaces the generated part of "## Whole application" in path, keeping
    its "### Notes" and every other section."""
    text = open(path).read() if os.path.exists(path) else "# Performance\n\n"
    heading = "## Whole application"
    start = text.find("\n" + heading + "\n")
    start = 0 if text.startswith(heading + "\n") else (start + 1 if start >= 0 else -1)
    notes = ""
    if start < 0:
        before_text, after_text = text.rstrip("\n") + "\n\n", ""
    else:
        end = text.find("\n## ", start + len(heading))
        end = len(text) if end < 0 else end + 1
        section = text[start:end]
        before_text, after_text = text[:start], text[end:]
        at = section.find("\n### Notes\n")
        if at >= 0:
            notes = section[at + 1:].rstrip("\n") + "\n"
    body = generated.rstrip("\n") + "\n" + ("\n" + notes if notes else "")
    if after_text:
        body += "\n"
    with open(path, "w") as f:
        f.write(before_text + body + after_text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    parser.add_argument("--repetitions", type=int, default=3)
    parser.add_argument("--launches", type=int, default=3, help="start-ups of each application per repetition")
    parser.add_argument("--idle-seconds", type=float, default=30.0)
    parser.add_argument("--read-back-trials", type=int, default=12)
    parser.add_argument("--drag-seconds", type=float, default=6.0)
    parser.add_argument("--doc", default=os.path.join(ROOT, "docs", "PERFORMANCE.md"))
    parser.add_argument("--no-doc", action="store_true", help="print the section instead of writing it")
    args = parser.parse_args()

    command = "bench/measure-app.py " + " ".join(shlex.quote(a) for a in sys.argv[1:])
    results, before, after = run(args)
    section = report(results, before, after, args, command.strip())
    print(section)
    if not args.no_doc:
        write_section(args.doc, section)
        print(f"written to {args.doc}", file=sys.stderr)


if __name__ == "__main__":
    main()
