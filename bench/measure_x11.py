"""Cheap X11 queries over libX11 with ctypes: a process's top-level windows, their
map state and a grab of their pixels, each in one or two round trips, so
that polling every few milliseconds stays cheap and needs nothing installed;
and a count of what a window draws (X DAMAGE). Used by bench/measure-app.py
and bench/measure-answer.py."""

import ctypes
import ctypes.util
import threading
import time


libx11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")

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

libx11.XOpenDisplay.restype = ctypes.c_void_p
libx11.XOpenDisplay.argtypes = [ctypes.c_char_p]
libx11.XCloseDisplay.argtypes = [ctypes.c_void_p]
libx11.XDefaultRootWindow.restype = Window
libx11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
libx11.XInternAtom.restype = Atom
libx11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
libx11.XGetWindowProperty.argtypes = [
    ctypes.c_void_p, Window, Atom, ctypes.c_long, ctypes.c_long, ctypes.c_int, Atom,
    ctypes.POINTER(Atom), ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
    ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
libx11.XFree.argtypes = [ctypes.c_void_p]
libx11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(XWindowAttributes)]
libx11.XGetImage.restype = ctypes.POINTER(XImage)
libx11.XGetImage.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                           ctypes.c_ulong, ctypes.c_int]
libx11.XDestroyImage.argtypes = [ctypes.POINTER(XImage)]
libx11.XSetErrorHandler.argtypes = [_ERROR_HANDLER]
libx11.XSetErrorHandler.restype = ctypes.c_void_p
libx11.XTranslateCoordinates.argtypes = [
    ctypes.c_void_p, Window, Window, ctypes.c_int, ctypes.c_int,
    ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int), ctypes.POINTER(Window)]


@_ERROR_HANDLER
def _ignore_errors(_display, _event):
    # A window may go away or be unmapped between two requests; the poll
    # simply sees nothing that time.
    return 0


libx11.XSetErrorHandler(_ignore_errors)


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


libx11.XConnectionNumber.argtypes = [ctypes.c_void_p]
libx11.XPending.argtypes = [ctypes.c_void_p]
libx11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(XEvent)]
libx11.XFlush.argtypes = [ctypes.c_void_p]


class DrawCounter(threading.Thread):
    """Counts what an application draws into its window, on a connection of
    its own, with the X DAMAGE extension: every drawing request is reported
    with the server's millisecond time, and requests in the same millisecond
    (the rectangles of one repaint) count as one frame."""

    def __init__(self, display_name, window):
        super().__init__(daemon=True)
        self.handle = libx11.XOpenDisplay(display_name.encode())
        event_base, error_base = ctypes.c_int(), ctypes.c_int()
        if not _xdamage.XDamageQueryExtension(self.handle, ctypes.byref(event_base), ctypes.byref(error_base)):
            raise RuntimeError("no DAMAGE extension")
        self.event_type = event_base.value
        self.damage = _xdamage.XDamageCreate(self.handle, window, DAMAGE_REPORT_RAW_RECTANGLES)
        libx11.XFlush(self.handle)
        self.server_times = []
        self.areas = []
        self.stopping = False
        self.start()

    @staticmethod
    def available():
        return _xdamage is not None

    def run(self):
        import select
        fd = libx11.XConnectionNumber(self.handle)
        event = XEvent()
        while not self.stopping:
            select.select([fd], [], [], 0.05)
            while libx11.XPending(self.handle):
                libx11.XNextEvent(self.handle, ctypes.byref(event))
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
        libx11.XCloseDisplay(self.handle)


libxtst = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")


class Display:
    def __init__(self, name):
        self.handle = libx11.XOpenDisplay(name.encode())
        if not self.handle:
            raise RuntimeError("cannot open display " + name)
        self.root = libx11.XDefaultRootWindow(self.handle)
        self.client_list = libx11.XInternAtom(self.handle, b"_NET_CLIENT_LIST", False)
        self.wm_pid = libx11.XInternAtom(self.handle, b"_NET_WM_PID", False)
        self.wm_check = libx11.XInternAtom(self.handle, b"_NET_SUPPORTING_WM_CHECK", False)
        self.frame_extents_atom = libx11.XInternAtom(self.handle, b"_NET_FRAME_EXTENTS", False)

    def close(self):
        libx11.XCloseDisplay(self.handle)

    def _property(self, window, atom, kind):
        """A property's items: ints for 32-bit formats (longs on the client
        side, as Xlib hands them out), bytes for 8-bit ones."""
        actual_type, actual_format = Atom(), ctypes.c_int()
        count, after, data = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
        status = libx11.XGetWindowProperty(self.handle, window, atom, 0, 4096, False, kind,
                                         ctypes.byref(actual_type), ctypes.byref(actual_format),
                                         ctypes.byref(count), ctypes.byref(after), ctypes.byref(data))
        if status != 0 or not data.value:
            return []
        if actual_format.value == 8:
            values = ctypes.string_at(data, count.value)
        else:
            values = list(ctypes.cast(data, ctypes.POINTER(ctypes.c_ulong))[:count.value])
        libx11.XFree(data)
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
        if not libx11.XGetWindowAttributes(self.handle, window, ctypes.byref(attributes)):
            return None
        return attributes

    def is_viewable(self, window):
        attributes = self.attributes(window)
        return attributes is not None and attributes.map_state == IS_VIEWABLE

    def screen_position(self, window):
        x, y, child = ctypes.c_int(), ctypes.c_int(), Window()
        libx11.XTranslateCoordinates(self.handle, window, self.root, 0, 0,
                                   ctypes.byref(x), ctypes.byref(y), ctypes.byref(child))
        return x.value, y.value

    def move_pointer(self, window, x, y):
        """Puts the pointer on a point of the window, through XTest, as a
        mouse would."""
        left, top = self.screen_position(window)
        libxtst.XTestFakeMotionEvent(self.handle, -1, left + x, top + y, 0)
        libx11.XFlush(self.handle)

    def click(self):
        """Presses and releases the left button where the pointer is, through
        XTest; returns once the server has both."""
        libxtst.XTestFakeButtonEvent(self.handle, 1, True, 0)
        libxtst.XTestFakeButtonEvent(self.handle, 1, False, 0)
        libx11.XFlush(self.handle)

    def grab(self, window, x, y, width, height):
        """The pixels of a rectangle of the window as bytes (4 a pixel, BGRX),
        or None when the window cannot be read (not viewable, gone)."""
        image = libx11.XGetImage(self.handle, window, x, y, width, height, ALL_PLANES, Z_PIXMAP)
        if not image:
            return None
        try:
            contents = image.contents
            if contents.bits_per_pixel != 32:
                raise RuntimeError("expected a 32-bit visual")
            return ctypes.string_at(contents.data, contents.bytes_per_line * contents.height)
        finally:
            libx11.XDestroyImage(image)
