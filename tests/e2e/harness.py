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

BIN_DIR = os.environ.get("VTR4_BIN_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build", "bin"))
PANEL = os.path.join(BIN_DIR, "vtr4-panel")
TOOL = os.path.join(BIN_DIR, "vtr4-virtual-device")
TITLE = "VT-R4 Panel v1.3.0.0"
# Height of the in-window menu strip above the picture.
MENU_STRIP = 24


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
        read_fd, write_fd = os.pipe()
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{width}x{height}x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as pipe:
            number = pipe.readline().strip()
        self.processes.append(xvfb)
        self.display = ":" + number
        self.env = dict(os.environ, DISPLAY=self.display)
        self.processes.append(subprocess.Popen(["openbox", "--sm-disable"], env=self.env,
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_until(lambda: self.run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK", check=False).find("window id") >= 0,
                   message="openbox")

    def run(self, *args, check=True, env=None):
        result = subprocess.run(list(args), env=env or self.env, capture_output=True, text=True, timeout=30)
        if check and result.returncode != 0:
            raise AssertionError(f"{args} failed: {result.stderr.strip()}")
        return result.stdout

    def xdotool(self, *args, check=True):
        return self.run("xdotool", *[str(a) for a in args], check=check)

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
        env = dict(desktop.env, HOME=self.home, XDG_RUNTIME_DIR=self.runtime)
        env.pop("XDG_CONFIG_HOME", None)
        env.update({k: str(v) for k, v in extra.items()})
        return env

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Panel:
    """A running vtr4-panel and what it printed."""

    def __init__(self, desktop, user, args=(), env=None, wait_for_window=True):
        self.desktop, self.user = desktop, user
        self.log = open(os.path.join(user.root, f"panel-{time.monotonic_ns()}.log"), "w+")
        self.process = subprocess.Popen([PANEL, *args], env=env or user.env(desktop),
                                        stdout=self.log, stderr=subprocess.STDOUT)
        self.window = None
        if wait_for_window:
            self.window = self.wait_for_window()

    def wait_for_window(self, timeout=15.0):
        """The panel's window once it has settled: the framework may replace
        its native window while it sets it up."""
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
                geometry = out if "Map State: IsViewable" in out else None
            now = time.monotonic()
            if window != last["id"] or geometry != last["geometry"] or geometry is None:
                last.update(id=window, geometry=geometry, since=now)
                return None
            return window if now - last["since"] > 0.3 else None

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

    def _geometry_now(self):
        out = self.desktop.run("xwininfo", "-id", self.window, check=False)
        if "Map State: IsViewable" not in out:
            # The framework may have replaced the native window.
            self.window = self.wait_for_window()
            out = self.desktop.run("xwininfo", "-id", self.window)
        fields = {}
        for line in out.splitlines():
            if ":" in line:
                key, _, value = line.strip().partition(":")
                fields[key.strip()] = value.strip()
        return (int(fields["Absolute upper-left X"]), int(fields["Absolute upper-left Y"]),
                int(fields["Width"]), int(fields["Height"]))

    def screenshot(self):
        """The window's content as an RGB picture."""
        path = os.path.join(self.user.root, "shot.png")
        self.desktop.run("import", "-window", self.window, path)
        return Image.open(path).convert("RGB")

    # Centres of the menu bar's titles on the strip, in content pixels.
    MENU_TITLES = {"File": 18, "Config": 63, "Loopback": 131, "Help": 192}

    def open_menu_item(self, menu, index):
        """Opens a menu of the menu bar with the mouse and chooses its
        index-th item (separators do not count) with the keyboard."""
        self.click(self.MENU_TITLES[menu], MENU_STRIP // 2)
        time.sleep(0.3)
        self.desktop.xdotool("key", *(["Down"] * (index + 1)), "Return")

    def find_window(self, title_pattern):
        out = self.desktop.xdotool("search", "--onlyvisible", "--name", title_pattern, check=False)
        ids = out.split()
        return ids[-1] if ids else None

    def window_screenshot(self, window):
        path = os.path.join(self.user.root, "window-shot.png")
        self.desktop.run("import", "-window", window, path)
        return Image.open(path).convert("RGB")

    def click(self, x, y, button=1):
        """Clicks at content coordinates."""
        self.desktop.xdotool("mousemove", "--window", self.window, x, y, "click", button)

    def wait_exit(self, timeout=15.0):
        return self.process.wait(timeout=timeout)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


class Scenario(unittest.TestCase):
    """A fresh desktop and user for each test."""

    def setUp(self):
        self.desktop = Desktop()
        self.user = User()
        self.panels = []

    def tearDown(self):
        for panel in self.panels:
            panel.stop()
        self.desktop.close()
        self.user.close()

    def start_panel(self, *args, env=None, wait_for_window=True, **env_extra):
        panel = Panel(self.desktop, self.user, args,
                      env=env or self.user.env(self.desktop, **env_extra), wait_for_window=wait_for_window)
        self.panels.append(panel)
        return panel
