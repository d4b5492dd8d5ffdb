"""Shared fixtures for the end-to-end scenarios.

Every scenario gets its own X server (Xvfb with openbox), its own HOME and
its own runtime folder, so no scenario sees another's panel or settings.
"""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import xml.etree.ElementTree as ElementTree

from PIL import Image

from atspi import BUS_TIMEOUT, DesktopSession

BIN_DIR = os.environ.get("VTR4_BIN_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build", "bin"))
PANEL = os.path.join(BIN_DIR, "vtr4-panel")
TOOL = os.path.join(BIN_DIR, "vtr4-virtual-device")


def build_version():
    """The build's version: as CMake hands it to the tests, else as the
    program says it. The program is asked without the driver's preload (the
    Linux scenarios' umockdev): a sanitizer's runtime refuses to start when
    another library comes before it."""
    if os.environ.get("VTR4_VERSION"):
        return os.environ["VTR4_VERSION"]
    env = {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}
    return subprocess.run([PANEL, "--version"], capture_output=True, text=True, env=env,
                          check=True).stdout.split()[-1]


TITLE = "VT-R4 Panel v" + build_version() if os.path.exists(PANEL) else None
# Height of the in-window menu strip above the picture.
MENU_STRIP = 24
SANITIZER_OPTIONS = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS")


def sanitized(binary):
    """Whether the binary was built with the address or thread sanitizer."""
    out = subprocess.run(["ldd", binary], capture_output=True, text=True).stdout
    return "libasan" in out or "libtsan" in out


# A sanitizer build runs the GUI thread several times slower: one resize
# from the corner, each step rescaling both pictures, keeps the thread
# sanitizer's panel busy for seconds. Waits on the panel's answers are
# stretched by this much there.
SLOWDOWN = 3.0 if os.path.exists(PANEL) and sanitized(PANEL) else 1.0
# How long a wait for the panel to answer a key or a click may take: the GUI
# thread answers within a moment (an arrival's retries run from a timer), and
# this leaves a wide margin for a loaded machine.
ANSWER_TIMEOUT = 10.0 * SLOWDOWN


# A person's click: the pointer rests on the target before the press, and the
# button is held for a moment. A press and release in the same instant is no
# hand's click, and the framework's popup menus do not always see its release.
POINTER_REST = "0.1"
BUTTON_HELD = "0.08"


def press_and_release(button):
    return ["mousedown", button, "sleep", BUTTON_HELD, "mouseup", button]


def wait_until(predicate, timeout=10.0, interval=0.02, message="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + message)
        time.sleep(interval)


class Desktop:
    """An X server with a window manager."""

    def __init__(self, width=1280, height=1024):
        self.width, self.height = width, height
        self.processes = []
        # The X server, the window manager and the X tools are not under test:
        # umockdev's preload, which the Linux scenarios' driver runs under,
        # stays out of them (openbox now and then did not come up in those
        # scenarios alone). A panel on the Linux backend is given it itself.
        outside = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "UMOCKDEV_DIR")}
        read_fd, write_fd = os.pipe()
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{width}x{height}x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=outside)
        os.close(write_fd)
        with os.fdopen(read_fd) as pipe:
            number = pipe.readline().strip()
        self.processes.append(xvfb)
        self.display = ":" + number
        self.env = dict(outside, DISPLAY=self.display)
        self.processes.append(subprocess.Popen(["openbox", "--sm-disable"], env=self.env,
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        # A loaded machine (the sanitizer builds' scenarios in parallel) can take
        # longer than an answer's timeout to start the window manager.
        wait_until(lambda: self.run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK", check=False).find("window id") >= 0,
                   timeout=30.0, message="openbox")

    def run(self, *args, check=True, env=None):
        result = subprocess.run(list(args), env=env or self.env, capture_output=True, text=True, timeout=30)
        if check and result.returncode != 0:
            raise AssertionError(f"{args} failed: {result.stderr.strip()}")
        return result.stdout

    def xdotool(self, *args, check=True):
        return self.run("xdotool", *[str(a) for a in args], check=check)

    def click(self, window, x, y, button=1, gaps=()):
        """Clicks as a person does at a window's coordinates (the screen's
        without a window): the pointer comes to rest there, the button goes
        down and comes up a moment later. Each gap (in seconds) adds a further click that long after
        the last one's release, the pointer still: (0.3,) is a double
        click. The whole gesture is one xdotool run, so its timing is
        xdotool's, not this process's."""
        where = ["--window", window] if window else []
        gesture = ["mousemove", *where, x, y, "sleep", POINTER_REST, *press_and_release(button)]
        for gap in gaps:
            gesture += ["sleep", f"{gap:.3f}", *press_and_release(button)]
        self.xdotool(*gesture)

    def press_at(self, x, y, window=None, button=1):
        """Moves the pointer to a point (screen, or a window's), lets it rest
        and presses the button: the start of a drag."""
        where = ["--window", window] if window else []
        self.xdotool("mousemove", *where, x, y, "sleep", POINTER_REST, "mousedown", button)

    def release(self, button=1):
        """Lets the pointer rest where it was dragged to and releases."""
        self.xdotool("sleep", POINTER_REST, "mouseup", button)

    def close(self):
        for process in reversed(self.processes):
            process.terminate()
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()


class User:
    """A user account's private folders: HOME and the runtime folder."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="vtr4-e2e-")
        self.home = os.path.join(self.root, "home")
        self.runtime = os.path.join(self.root, "run")
        os.makedirs(self.home)
        os.makedirs(self.runtime, mode=0o700)
        os.chmod(self.runtime, 0o700)
        self.sanitizer_logs = os.path.join(self.root, "sanitizer")
        os.makedirs(self.sanitizer_logs)
        self.session = None

    def start_session(self, desktop):
        """The user's session on the desktop: a session bus on which the
        desktop's accessibility starts when the first panel asks for it.
        The bus and what it starts keep their files in a folder of their
        own: the runtime folder is the panel's, as a scenario sees it."""
        folder = os.path.join(self.root, "session")
        os.makedirs(folder, mode=0o700)
        self.session = DesktopSession(dict(self.env(desktop), XDG_RUNTIME_DIR=folder),
                                      os.path.join(self.root, "atspi-client.log"))
        return self.session

    @property
    def settings_file(self):
        return os.path.join(self.home, ".config", "VT-R4 Panel", "VT-R4 Panel.settings")

    def settings(self):
        """The settings file as a dict, or None when there is none."""
        if not os.path.exists(self.settings_file):
            return None
        root = ElementTree.parse(self.settings_file).getroot()
        return {value.get("name"): value.get("val") for value in root.iter("VALUE")}

    def write_settings(self, values):
        os.makedirs(os.path.dirname(self.settings_file), exist_ok=True)
        root = ElementTree.Element("PROPERTIES")
        for name, val in values.items():
            ElementTree.SubElement(root, "VALUE", name=name, val=str(val))
        ElementTree.ElementTree(root).write(self.settings_file, encoding="UTF-8", xml_declaration=True)

    def env(self, desktop, **extra):
        # The virtual hardware unless a scenario asks for the machine's own.
        env = dict(desktop.env, HOME=self.home, XDG_RUNTIME_DIR=self.runtime, VTR4_HARDWARE="virtual")
        env.pop("XDG_CONFIG_HOME", None)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        if self.session is not None:
            env["DBUS_SESSION_BUS_ADDRESS"] = self.session.address
        # In a sanitizer build every process started here writes its reports
        # into the user's folder, where the scenario looks for them: a report
        # from a panel that quits after the scenario has seen what it wanted
        # would otherwise go unnoticed.
        for name in SANITIZER_OPTIONS:
            log_path = "log_path=" + os.path.join(self.sanitizer_logs, "report")
            env[name] = ":".join(filter(None, (env.get(name), log_path)))
        env.update({k: str(v) for k, v in extra.items()})
        return env

    def sanitizer_reports(self):
        reports = []
        if not os.path.isdir(self.sanitizer_logs):  # closed already
            return reports
        for name in sorted(os.listdir(self.sanitizer_logs)):
            with open(os.path.join(self.sanitizer_logs, name), errors="replace") as report:
                reports.append(f"--- {name}\n{report.read()}")
        return reports

    def close(self):
        if self.session is not None:
            self.session.close()
        shutil.rmtree(self.root, ignore_errors=True)


def rate_item(rate):
    """A sample rate's item in its menu: "44100  Hz", "176400 Hz"."""
    return f"{rate:<6} Hz"


class Panel:
    """A running vtr4-panel and what it printed."""

    def __init__(self, desktop, user, args=(), env=None, wait_for_window=True, scale=1.0):
        self.desktop, self.user = desktop, user
        # The desktop's display scale, by which the window's physical size
        # is its logical size.
        self.scale = scale
        self.log = open(os.path.join(user.root, f"panel-{time.monotonic_ns()}.log"), "w+")
        self.process = subprocess.Popen([PANEL, *args], env=env or user.env(desktop),
                                        stdout=self.log, stderr=subprocess.STDOUT)
        self.window = None
        self._menu_titles = None
        if wait_for_window:
            self.window = self.wait_for_window()

    def wait_for_window(self, timeout=15.0):
        """The panel's window once it has settled: the framework may replace
        its native window while it sets it up, and the panel puts the window
        back in place if the window manager framed it elsewhere."""
        def find():
            out = self.desktop.xdotool("search", "--onlyvisible", "--name", "^" + TITLE + "$", check=False)
            ids = out.split()
            return ids[-1] if ids else None

        last = {"id": None, "geometry": None, "since": 0.0}

        def settled():
            window = find()
            geometry = None
            if window:
                out = self.desktop.run("xwininfo", "-id", window, check=False)
                # The framework's first native window is shown at a size of
                # its own for a moment (longer in a sanitizer build); the
                # panel's never leaves the size limits.
                geometry = out if "Map State: IsViewable" in out and within_size_limits(out, self.scale) else None
            now = time.monotonic()
            if window != last["id"] or geometry != last["geometry"] or geometry is None:
                last.update(id=window, geometry=geometry, since=now)
                return None
            return window if now - last["since"] > 0.5 else None

        return wait_until(settled, timeout=timeout, message="the panel's window")

    def output(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()

    def tool(self, *args, check=True):
        result = subprocess.run([TOOL, *[str(a) for a in args]], env=self.user.env(self.desktop),
                                capture_output=True, text=True, timeout=30)
        if check and result.returncode != 0:
            raise AssertionError(f"vtr4-virtual-device {args} failed: {result.stderr.strip()}")
        return result

    def status(self):
        return json.loads(self.tool("status").stdout)

    def geometry(self, settle=0.2):
        """Position and size of the window's content, in screen pixels, once
        it has stopped changing."""
        previous = None
        deadline = time.monotonic() + 10
        while True:
            current = self._geometry_now()
            if current == previous or time.monotonic() > deadline:
                return current
            previous = current
            time.sleep(settle)

    def live_window(self):
        """The window's current native id: the framework replaces the native
        window when it changes some of its properties (always on top, for
        one)."""
        out = self.desktop.run("xwininfo", "-id", self.window, check=False)
        if "Map State: IsViewable" not in out:
            self.window = self.wait_for_window()
        return self.window

    def _geometry_now(self):
        return window_geometry(self.desktop, self.live_window())

    def screenshot(self):
        """The window's content as an RGB picture."""
        path = os.path.join(self.user.root, "shot.png")
        self.desktop.run("import", "-window", self.live_window(), path)
        return Image.open(path).convert("RGB")

    def find_window(self, title_pattern):
        out = self.desktop.xdotool("search", "--onlyvisible", "--name", title_pattern, check=False)
        ids = out.split()
        return ids[-1] if ids else None

    def find_settled_window(self, title_pattern, timeout=10.0):
        """A window of that title that is still the one a moment later: a
        dialog's native window may be replaced right after it is shown (an
        always-on-top change makes a new one), and a click sent to the one
        going is lost or refused."""
        seen = {"id": None}

        def settled():
            current = self.find_window(title_pattern)
            if current and current == seen["id"]:
                return current
            seen["id"] = current
            return None

        return wait_until(settled, timeout=timeout, interval=0.3, message=f"a settled {title_pattern} window")

    def window_screenshot(self, window):
        path = os.path.join(self.user.root, "window-shot.png")
        self.desktop.run("import", "-window", window, path)
        return Image.open(path).convert("RGB")

    def wait_for_screen(self, predicate, timeout=ANSWER_TIMEOUT, message="the screen"):
        """The first screenshot of the content that satisfies predicate."""
        found = {}

        def check():
            shot = self.screenshot()
            if predicate(shot):
                found["shot"] = shot
                return True
            return False

        wait_until(check, timeout=timeout, interval=0.05, message=message)
        return found["shot"]

    def wait_for_status(self, predicate, timeout=ANSWER_TIMEOUT, message="the device"):
        """The first device status that satisfies predicate."""
        found = {}

        def check():
            found["status"] = self.status()
            return predicate(found["status"])

        try:
            wait_until(check, timeout=timeout, interval=0.05, message=message)
        except AssertionError as error:
            raise AssertionError(f"{error}; last status {found.get('status')}") from None
        return found["status"]

    def click(self, x, y, button=1, gaps=()):
        """Clicks at content coordinates as a person does (Desktop.click)."""
        self.desktop.click(self.live_window(), x, y, button, gaps)

    def drag(self, start, end, steps=8):
        """Presses at one content point, moves in steps to another, releases."""
        (x0, y0), (x1, y1) = start, end
        self.desktop.press_at(x0, y0, self.live_window())
        for i in range(1, steps + 1):
            self.desktop.xdotool("mousemove", "--window", self.window,
                                 round(x0 + (x1 - x0) * i / steps), round(y0 + (y1 - y0) * i / steps))
        self.desktop.release()

    def picture_size(self):
        """The picture area: the window's content less the menu strip."""
        w, h = self.geometry()[2:]
        return w, h - MENU_STRIP

    def frame_extents(self):
        return self.frame_extents_of(self.live_window())

    def frame_extents_of(self, window):
        """The window manager's frame around a window's content: left, right,
        top, bottom."""
        out = self.desktop.run("xprop", "-id", window, "_NET_FRAME_EXTENTS")
        return tuple(int(v) for v in out.split("=")[1].split(","))

    def resize_from_corner(self, dx, dy):
        """Drags the window's bottom-right corner by (dx, dy) screen pixels.
        With the native title bar the framework hides its own corner resizer
        and the window manager's frame carries the corner."""
        self.geometry()
        drag_corner(self.desktop, self.live_window(), dx, dy)
        # A person sees the window settle before doing the next thing; the
        # framework closes a menu opened while its window is still being
        # configured.
        self.geometry()

    # --- menus -------------------------------------------------------------
    # What a person finds in the menus; where each title and item is, which
    # is ticked and which opens a sub-menu, the panel's accessibility tree
    # tells (the screen reader's view of it), and the pointer goes there.

    MENUS = {
        "File": ["Always on top", "Audio Settings", "Close"],
        "Config": ["Factory Defaults", "Sample rate", "Level meters"],
        "Loopback": ["Loopback", "Reset"],
        "Help": ["About"],
    }
    RATES = [44100, 48000, 88200, 96000, 176400, 192000]
    SUBMENUS = {("Config", "Sample rate"): [rate_item(rate) for rate in RATES]}

    def accessibility(self):
        """The assistive technology client of the user's session, which
        finds this panel by its process."""
        if self.user.session is None:
            raise AssertionError("the panel was started outside a desktop session: it has no accessibility tree")
        return self.user.session.client()

    def menus(self):
        """The menu bar and the open popup menus as the panel's tree has them
        (atspi_client.py), once the panel is listed on the desktop's bus."""
        client = self.accessibility()
        return wait_until(lambda: client.menus(self.process.pid), timeout=BUS_TIMEOUT, interval=0.1,
                          message="the panel on the desktop's accessibility bus")

    def menu_titles(self):
        """Centres of the menu bar's titles, across the window's content; the
        strip does not scale with the window. The framework leaves the bar
        out of the tree while a menu is open (the window is blocked then)."""
        if self._menu_titles is None:
            found = {}

            def bar():
                found["menus"] = self.menus()
                return found["menus"]["bar"]

            titles = wait_until(bar, timeout=ANSWER_TIMEOUT, message="the menu bar in the panel's tree")
            names = [t["name"] for t in titles]
            if names != list(self.MENUS):
                raise AssertionError(f"the menu bar shows {names}, expected {list(self.MENUS)}")
            window_x = found["menus"]["window"][0]
            self._menu_titles = {t["name"]: t["extents"][0] + t["extents"][2] // 2 - window_x for t in titles}
        return self._menu_titles

    def is_active(self):
        return self.desktop.xdotool("getactivewindow", check=False).strip() == self.live_window()

    def activate(self):
        """Brings the panel forward as a person does, with a click on the
        picture's logo, where no control is."""
        if not self.is_active():
            self.click(self._geometry_now()[2] // 2, MENU_STRIP + 20)
            wait_until(self.is_active, timeout=ANSWER_TIMEOUT, message="the panel to become the active window")

    def popup(self, window, names, what="the menu"):
        """The popup menu shown in a native window, once its items are
        those named."""
        return Popup(self, window, names, what)

    def open_menu(self, title):
        """Clicks a menu bar title and returns the popup that opens. The panel
        is brought forward first: while the focus changes hands from another
        window, the framework closes the popup that click opens."""
        self.activate()
        x = self.menu_titles()[title]
        before = set(visible_popups(self.desktop))
        self.click(x, MENU_STRIP // 2)
        # One click opens it: a click the panel loses is a failure.
        window = wait_until(lambda: next(iter(set(visible_popups(self.desktop)) - before), None),
                            timeout=ANSWER_TIMEOUT, message=f"the {title} menu after one click on its title")
        return self.popup(window, self.MENUS[title], f"the {title} menu")

    def choose(self, title, item, rate=None):
        """Opens a menu with the mouse and clicks an item; with a rate, the
        item of the sample-rate sub-menu. The menus close once it is chosen."""
        popup = self.open_menu(title)
        if rate is None:
            popup.choose(item)
        else:
            popup.open_submenu(item, self.SUBMENUS[title, item]).choose(rate_item(rate))
        wait_until(lambda: not visible_popups(self.desktop), timeout=ANSWER_TIMEOUT,
                   message=f"the menus to close after one click on {title} > {rate or item}")

    def ticks(self, title, item=None):
        """Which items of a menu (or of the sub-menu of one of its items) show
        a tick; the menu is closed again afterwards."""
        popup = self.open_menu(title)
        if item is not None:
            popup = popup.open_submenu(item, self.SUBMENUS[title, item])
        ticked = popup.ticked()
        self.dismiss_menus()
        return ticked

    def dismiss_menus(self):
        """Closes the open menus, a sub-menu's too, with one click outside
        them on the picture where no control is: the logo, or a lower corner
        where a menu hangs over the logo."""
        popups = [window_geometry(self.desktop, p) for p in visible_popups(self.desktop)]
        if not popups:
            return
        x0, y0, w, h = self._geometry_now()
        spots = [(w // 2, MENU_STRIP + 20), (4, h - 4), (w - 4, h - 4)]
        free = [(x, y) for x, y in spots
                if not any(px <= x0 + x < px + pw and py <= y0 + y < py + ph for px, py, pw, ph in popups)]
        if not free:
            raise AssertionError(f"the menus {popups} cover every free spot of the panel at {(x0, y0, w, h)}")
        self.click(*free[0])
        wait_until(lambda: not visible_popups(self.desktop), timeout=ANSWER_TIMEOUT,
                   message="the menus to close after one click outside them")

    # --- the window as the window manager and the system see it ------------

    def wm_state(self):
        return self.desktop.run("xprop", "-id", self.live_window(), "_NET_WM_STATE")

    def visible_windows(self):
        """Titles of the panel's visible top-level windows."""
        out = self.desktop.run("xdotool", "search", "--onlyvisible", "--pid", str(self.process.pid), check=False)
        titles = []
        for window in out.split():
            title = self.desktop.xdotool("getwindowname", window, check=False).strip()
            if title and title != "menu":
                titles.append(title)
        return sorted(titles)

    def rss_kb(self):
        with open(f"/proc/{self.process.pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise AssertionError("no VmRSS")

    def wait_exit(self, timeout=15.0):
        return self.process.wait(timeout=timeout)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                # A sanitizer build checks for leaks on its way out.
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


def within_size_limits(xwininfo, scale=1.0):
    """Whether xwininfo's window has a size the panel can have, in physical
    pixels at a display scale."""
    fields = dict(line.strip().split(":", 1) for line in xwininfo.splitlines() if ":" in line)
    try:
        w, h = int(fields["Width"]), int(fields["Height"]) - round(MENU_STRIP * scale)
    except (KeyError, ValueError):
        return False
    return round(226 * scale) <= w <= round(452 * scale) and round(290 * scale) <= h <= round(580 * scale)


def drag_corner(desktop, window, dx, dy):
    """Drags the bottom-right corner of a window's frame by (dx, dy) screen
    pixels, as a person does: press, move in steps, release."""
    x, y, w, h = window_geometry(desktop, window)
    out = desktop.run("xprop", "-id", window, "_NET_FRAME_EXTENTS")
    _, right, _, bottom = (int(v) for v in out.split("=")[1].split(","))
    x0, y0 = x + w + right - 2, y + h + bottom - 2
    desktop.press_at(x0, y0)
    for i in range(1, 11):
        desktop.xdotool("mousemove", x0 + dx * i // 10, y0 + dy * i // 10)
    desktop.release()


def window_geometry(desktop, window):
    """Position and size of a window's content, in screen pixels."""
    out = desktop.run("xwininfo", "-id", window)
    fields = {}
    for line in out.splitlines():
        if ":" in line:
            key, _, value = line.strip().partition(":")
            fields[key.strip()] = value.strip()
    return (int(fields["Absolute upper-left X"]), int(fields["Absolute upper-left Y"]),
            int(fields["Width"]), int(fields["Height"]))


def visible_popups(desktop):
    """The framework's popup menu windows on screen."""
    return desktop.xdotool("search", "--onlyvisible", "--name", "^menu$", check=False).split()


class Popup:
    """An open popup menu: its native window, and its items as the panel's
    accessibility tree has them (names, places in screen pixels, ticks,
    sub-menus); the tree's popup is the one where the window is."""

    def __init__(self, panel, window, names, what="the menu"):
        self.panel, self.desktop, self.window, self.names, self.what = panel, panel.desktop, window, names, what
        self.items()
        # A person reads the menu before pointing into it; the framework
        # ignores a click in the first moments of a menu.
        time.sleep(0.3)

    def items(self):
        """The items, once the popup in the tree is the window's and has the
        items expected: each as the tree describes it."""
        geometry = window_geometry(self.desktop, self.window)
        found = {"names": None}

        def matching():
            for popup in self.panel.menus()["popups"]:
                # A window is placed in whole layout pixels: at a display
                # scale the window system may have it a pixel away.
                if all(abs(a - b) <= 1 for a, b in zip(popup["extents"], geometry)):
                    found["names"] = [item["name"] for item in popup["children"]]
                    return popup["children"] if found["names"] == self.names else None
            return None

        try:
            return wait_until(matching, timeout=ANSWER_TIMEOUT, message=f"{self.what}'s items {self.names}")
        except AssertionError as error:
            shown = "no such menu in the panel's tree" if found["names"] is None else f"the tree shows {found['names']}"
            raise AssertionError(f"{error} at {geometry}: {shown}") from None

    def item(self, name):
        return self.items()[self.names.index(name)]

    def ticked(self):
        return ["checked" in item["states"] for item in self.items()]

    def hover(self, name):
        """Brings the pointer to the middle of the item (screen pixels)."""
        x, y, w, h = self.item(name)["extents"]
        self.desktop.xdotool("mousemove", x + w // 2, y + h // 2)
        return x + w // 2, y + h // 2

    def choose(self, name):
        """Clicks the item as a person does: the pointer comes to it, the
        item lights up under it, then the click."""
        x, y = self.hover(name)
        wait_until(lambda: "selected" in self.item(name)["states"], timeout=ANSWER_TIMEOUT,
                   message=f"{name} lit under the mouse")
        self.desktop.click(None, x, y)

    def open_submenu(self, name, names):
        """Rests the pointer on an item until its sub-menu opens."""
        if "expandable" not in self.item(name)["states"]:
            raise AssertionError(f"{name} in {self.what} opens no sub-menu")
        before = set(visible_popups(self.desktop))
        self.hover(name)
        window = wait_until(lambda: next(iter(set(visible_popups(self.desktop)) - before), None),
                            timeout=ANSWER_TIMEOUT, message=f"the sub-menu of {name}")
        return self.panel.popup(window, names, f"the {name} menu")


class Scenario(unittest.TestCase):
    """A fresh desktop and user for each test."""

    def setUp(self):
        self.desktop = Desktop()
        self.user = User()
        self.user.start_session(self.desktop)
        self.panels = []

    def tearDown(self):
        for panel in self.panels:
            panel.stop()
        self.desktop.close()
        reports = self.user.sanitizer_reports()
        self.user.close()
        if reports:
            self.fail("sanitizer reports:\n" + "\n".join(reports))

    def start_panel(self, *args, env=None, wait_for_window=True, scale=1.0, **env_extra):
        panel = Panel(self.desktop, self.user, args,
                      env=env or self.user.env(self.desktop, **env_extra), wait_for_window=wait_for_window,
                      scale=scale)
        self.panels.append(panel)
        return panel
