"""How the panel meets the desktop: --help and --version answered without a
panel, and the window's class and icon as the desktop entry and taskbars
expect them."""

import os
import signal
import subprocess

from PIL import Image

from harness import PANEL, TITLE, Scenario, wait_until

SOURCE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
DESKTOP_ENTRY = os.path.join(SOURCE_DIR, "data", "vtr4-panel.desktop")
ICON = os.path.join(SOURCE_DIR, "data", "icons", "hicolor", "128x128", "apps", "vtr4-panel.png")
USAGE_START = "Usage: vtr4-panel [/default | /defaults | /init | /shutdown]\n"


def project_version():
    """The version the build was configured with (CMakeLists.txt): the ctest
    environment's, or else the build's CMake cache beside the programs."""
    if "VTR4_VERSION" in os.environ:
        return os.environ["VTR4_VERSION"]
    with open(os.path.join(os.path.dirname(PANEL), "..", "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            if line.startswith("CMAKE_PROJECT_VERSION:"):
                return line.strip().partition("=")[2]
    raise AssertionError("no CMAKE_PROJECT_VERSION in the build's CMake cache")


def startup_wm_class():
    with open(DESKTOP_ENTRY, encoding="utf-8") as f:
        for line in f:
            if line.startswith("StartupWMClass="):
                return line.strip().partition("=")[2]
    raise AssertionError("no StartupWMClass in the desktop entry")


class CommandLineOptions(Scenario):
    def launch(self, *args):
        return subprocess.run([PANEL, *args], env=self.user.env(self.desktop), capture_output=True, text=True,
                              timeout=30)

    def check_options_are_answered(self):
        for args, check in ((["--help"], lambda out: self.assertTrue(out.startswith(USAGE_START), out)),
                            (["--version"], lambda out: self.assertEqual(out, f"VT-R4 Panel {project_version()}\n"))):
            with self.subTest(args=args):
                result = self.launch(*args)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                check(result.stdout)

    def pending_connections(self, socket_file):
        """Connections waiting on a listening socket that nobody accepts."""
        # Netid State Recv-Q ...: a listening socket's Recv-Q is its accept queue.
        out = subprocess.run(["ss", "-xlH", "src", socket_file], capture_output=True, text=True,
                             check=True).stdout.split()
        return int(out[out.index("LISTEN") + 1]) if "LISTEN" in out else None

    def test_answered_without_starting_a_panel(self):
        self.check_options_are_answered()
        # Neither the instance guard's files nor settings nor a window.
        self.assertEqual(os.listdir(self.user.runtime), [])
        self.assertFalse(os.path.exists(os.path.join(self.user.home, ".config")))
        self.assertEqual(self.desktop.xdotool("search", "--name", TITLE, check=False).strip(), "")

    def test_answered_while_a_panel_runs_which_gets_nothing(self):
        panel = self.start_panel()
        self.desktop.xdotool("windowsize", panel.window, 400, 537)
        wait_until(lambda: panel.geometry()[2] == 400, message="resize")
        size = panel.geometry()[2:]
        socket_file = os.path.join(self.user.runtime, "vtr4-panel.sock")

        # Stopped, the panel accepts nothing: a launch that contacted it would
        # leave its connection waiting on the socket.
        panel.process.send_signal(signal.SIGSTOP)
        try:
            self.assertEqual(self.pending_connections(socket_file), 0)
            self.check_options_are_answered()
            self.assertEqual(self.pending_connections(socket_file), 0)

            # Anything but the exact forms is a plain start, handed over.
            handed = [subprocess.Popen([PANEL, *args], env=self.user.env(self.desktop), stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, text=True)
                      for args in (["--HELP"], ["--version", "x"], ["-h"])]
            wait_until(lambda: self.pending_connections(socket_file) == len(handed),
                       message="the launches to reach the panel")
        finally:
            panel.process.send_signal(signal.SIGCONT)

        for launch in handed:
            out, err = launch.communicate(timeout=30)
            self.assertEqual((launch.returncode, out, err), (0, "", ""), launch.args)
        self.assertIsNone(panel.process.poll())
        self.assertEqual(panel.geometry()[2:], size)


class WindowIdentity(Scenario):
    def wm_class(self, window):
        # WM_CLASS(STRING) = "instance", "class"
        out = self.desktop.run("xprop", "-id", window, "WM_CLASS")
        return [part.strip().strip('"') for part in out.partition("=")[2].split(",")]

    def icon(self, window):
        out = self.desktop.run("xprop", "-id", window, "-notype", "-f", "_NET_WM_ICON", "32c", "$0+\n",
                               "_NET_WM_ICON")
        values = [int(v) for v in out.partition("_NET_WM_ICON")[2].split(",") if v.strip()]
        self.assertGreaterEqual(len(values), 2, out)
        width, height, pixels = values[0], values[1], values[2:]
        self.assertEqual(len(pixels), width * height)
        return width, height, pixels

    def check_icon(self, window):
        width, height, pixels = self.icon(window)
        expected = Image.open(ICON).convert("RGBA")
        self.assertEqual((width, height), expected.size)
        mismatches = []
        for i, argb in enumerate(pixels):
            x, y = i % width, i // width
            r, g, b, a = expected.getpixel((x, y))
            got = ((argb >> 16) & 255, (argb >> 8) & 255, argb & 255)
            # The framework keeps pixels premultiplied, so a translucent
            # pixel's colour comes back rounded.
            tolerance = 0 if a == 255 else 255 // max(a, 1) + 1
            if (argb >> 24) & 255 != a or (a and max(abs(p - q) for p, q in zip(got, (r, g, b))) > tolerance):
                mismatches.append((x, y, hex(argb), (r, g, b, a)))
        self.assertEqual(mismatches[:5], [])

    def test_class_matches_the_desktop_entry_and_the_icon_is_set(self):
        panel = self.start_panel()
        instance, window_class = self.wm_class(panel.window)
        self.assertEqual(window_class, startup_wm_class())
        self.assertEqual(instance, window_class)
        self.check_icon(panel.window)

    def test_icon_survives_a_new_native_window(self):
        panel = self.start_panel()
        old = panel.window
        # File > Always on top: the framework makes a new native window for it.
        panel.choose("File", "Always on top")
        window = wait_until(lambda: (w := panel.wait_for_window()) != old and w, message="a new native window")
        self.assertIn("_NET_WM_STATE_ABOVE", self.desktop.run("xprop", "-id", window, "_NET_WM_STATE"))
        self.check_icon(window)
        self.assertEqual(self.wm_class(window)[1], startup_wm_class())


if __name__ == "__main__":
    import unittest
    unittest.main()
