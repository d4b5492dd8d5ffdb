"""The panel and the desktop's screen reader: a private session bus with the
desktop's accessibility bus and registry, the panel on its virtual hardware,
and an assistive technology client (libatspi, as screen readers use it)
that finds the panel by name, reads its controls, sets a fader, presses a
mute button and hears what changes; then a real Orca, whose debug log says
what it speaks."""

import os
import pty
import shutil
import subprocess
import tempfile
import threading
import tty
import unittest

import picture as pic
from atspi import APP, BUS_TIMEOUT, PYTHON, find, walk
from harness import ANSWER_TIMEOUT, MENU_STRIP, TITLE, Scenario, wait_until, window_geometry

FADERS = {"Input left": ("input", 0), "Input right": ("input", 1),
          "Output left": ("output", 0), "Output right": ("output", 1)}


class ScreenReaderScenario(Scenario):
    def setUp(self):
        super().setUp()
        self.client = self.user.session.client()

    def start(self, wait_for_window=True, **env):
        self.panel = self.start_panel(wait_for_window=wait_for_window, **env)
        # Once listed, the panel's tree is whole: its controls exist before the window shows.
        return wait_until(self.client.tree, timeout=BUS_TIMEOUT, interval=0.1, message="the panel in the registry")

    def switch_to_panel(self):
        """The framework's menus close at once while it has not seen the
        window get the focus, which it learns only from the window system's
        focus-in; a panel that had the focus from its start now and then
        missed it. The user switches to the panel, as from another window,
        until its window is active as the framework knows it."""
        root = self.desktop.run("xwininfo", "-root").split("Window id: ")[1].split()[0]
        self.desktop.xdotool("windowfocus", "--sync", root)
        self.desktop.xdotool("windowactivate", "--sync", self.panel.live_window())
        self.wait_for_tree(lambda t: "active" in t["children"][0]["states"], "the panel's activation")

    def wait_for_tree(self, predicate, message):
        """The first tree that satisfies predicate."""
        found = {}

        def check():
            found["tree"] = self.client.tree()
            return found["tree"] is not None and predicate(found["tree"])

        wait_until(check, timeout=ANSWER_TIMEOUT, interval=0.05, message=message)
        return found["tree"]

    def wait_for_event(self, predicate, since, message):
        try:
            return wait_until(lambda: next((e for e in self.client.events(since) if predicate(e)), None),
                              timeout=ANSWER_TIMEOUT, interval=0.05, message=message)
        except AssertionError as error:
            raise AssertionError(f"{error}; heard {self.client.events(since)}") from None


class Reading(ScreenReaderScenario):
    def test_the_panel_is_found_by_name_with_its_faders_mute_buttons_and_menu_bar(self):
        tree = self.start()
        frame = tree["children"][0]
        self.assertEqual((frame["role"], frame["name"]), ("frame", TITLE))

        # Where a magnifier or a review mode looks: the window's content on the screen.
        x, y, w, h = self.panel.geometry()
        self.assertEqual(frame["extents"], [x, y, w, h])

        for title in FADERS:
            fader = find(tree, "slider", title)
            self.assertIsNotNone(fader, title)
            self.assertEqual(fader["attributes"].get("valuetext"), "0 dB", title)
            self.assertEqual(fader["value"], {"current": 0.0, "min": -60.0, "max": 0.0}, title)
            self.assertIn("focusable", fader["states"])
            fx, fy, fw, fh = fader["extents"]
            self.assertTrue(x <= fx and fx + fw <= x + w and y + MENU_STRIP <= fy and fy + fh <= y + h, title)

        for title in ("Input mute", "Output mute"):
            button = find(tree, "toggle button", title)
            self.assertIsNotNone(button, title)
            self.assertNotIn("checked", button["states"])
            self.assertIn("checkable", button["states"])
            self.assertIn("click", button["actions"])

        menu_bar = next((n for n in walk(tree) if n["role"] == "menu bar"), None)
        self.assertIsNotNone(menu_bar)
        self.assertEqual([(c["role"], c["name"]) for c in menu_bar["children"]],
                         [("menu item", t) for t in ("File", "Config", "Loopback", "Help")])

        # What the device has is what is read: a value in dB, a mute button pressed.
        self.panel.tool("set", "volume", "output", 1, -12)
        self.panel.tool("set", "mute", "input", 1, 1)
        tree = self.wait_for_tree(lambda t: find(t, "slider", "Output left")["attributes"].get("valuetext") == "-12 dB"
                                  and "checked" in find(t, "toggle button", "Input mute")["states"],
                                  message="-12 dB and the input muted")
        self.assertEqual(find(tree, "slider", "Output left")["value"]["current"], -12.0)
        self.assertIn("pressed", find(tree, "toggle button", "Input mute")["states"])
        self.assertNotIn("checked", find(tree, "toggle button", "Output mute")["states"])

    def choose_from_menu(self, tree, title, item):
        """Opens a menu of the menu bar and chooses an item, through the
        items' actions, as a screen reader's user does; returns the menu's
        object as it was open."""
        self.switch_to_panel()
        seen = len(self.client.events())
        self.client.ask(do="action", app=APP, path=find(tree, "menu item", title)["path"], name="click")
        self.wait_for_event(lambda e: e["type"] == "window:create" and e["role"] == "menu", seen, f"the {title} menu")
        menu = next(n for n in self.client.tree()["children"] if n["role"] == "menu")
        entry = next(n for n in menu["children"] if n["name"] == item)

        seen = len(self.client.events())
        self.client.ask(do="action", app=APP, path=entry["path"], name="click")
        self.wait_for_event(lambda e: e["type"] == "window:destroy", seen, f"the {title} menu closing")
        return menu

    def wait_for_window(self, role, name):
        return wait_until(lambda: next((n for n in self.client.tree()["children"]
                                        if n["role"] == role and n["name"] == name), None),
                          timeout=ANSWER_TIMEOUT, message=f"the {role} {name}")

    def test_dialogs_and_menus_are_windows_of_the_panel_that_say_when_they_open_and_close(self):
        tree = self.start()

        menu = self.choose_from_menu(tree, "Help", "About")
        self.assertEqual([c["name"] for c in menu["children"]], ["About"])
        seen = len(self.client.events())
        about = self.wait_for_window("dialog", "About VT-R4")
        self.wait_for_event(lambda e: e["type"] == "window:activate" and e["source"] == about["name"], 0,
                            "the about box's activation")

        self.desktop.xdotool("key", "Escape")
        self.wait_for_event(lambda e: e["type"] == "window:destroy", seen, "the about box closing")
        self.wait_for_tree(lambda t: [c["role"] for c in t["children"]] == ["frame"], "the panel alone")

        # The loopback dialog's choices are radio buttons, the one in use checked.
        menu = self.choose_from_menu(tree, "Loopback", "Loopback")
        self.assertIn("checkable", next(n for n in menu["children"] if n["name"] == "Loopback")["states"])
        dialog = self.wait_for_window("dialog", "Loopback")
        choices = [(n["name"], "checked" in n["states"]) for n in walk(dialog) if n["role"] == "radio button"]
        self.assertEqual(len(choices), 2, choices)
        self.assertEqual(sum(checked for _, checked in choices), 1, choices)


# Whether the X server's XSETTINGS selection has an owner: the daemon then serves its settings.
XSETTINGS_OWNER = """
import ctypes
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XInternAtom.restype = ctypes.c_ulong
x.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XGetSelectionOwner.restype = ctypes.c_ulong
display = x.XOpenDisplay(None)
print(x.XGetSelectionOwner(display, x.XInternAtom(display, b"_XSETTINGS_S0", 0)))
"""


class Scaled(ScreenReaderScenario):
    """A magnifier and the screen reader's review modes take the extents as
    screen pixels: at the desktop's scale 2 they are twice the layout's."""

    def setUp(self):
        super().setUp()
        conf = os.path.join(self.user.root, "xsettingsd.conf")
        with open(conf, "w") as f:
            f.write("Gdk/WindowScalingFactor 2\n")
        xsettings = subprocess.Popen(["xsettingsd", "-c", conf], env=self.desktop.env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (xsettings.terminate(), xsettings.wait(timeout=5)))
        wait_until(lambda: self.desktop.run(PYTHON, "-c", XSETTINGS_OWNER).strip() != "0", message="xsettingsd")

    def test_extents_are_in_the_screens_pixels(self):
        # The harness's wait for the window knows the panel's sizes at scale 1 only.
        self.start(wait_for_window=False)
        window = self.panel.find_settled_window("^" + TITLE + "$")
        x, y, w, h = window_geometry(self.desktop, window)
        self.assertGreaterEqual(w, 2 * 226)
        tree = self.client.tree()
        frame = tree["children"][0]
        # The framework places windows in whole layout pixels: a window the
        # window manager put at an odd screen pixel is half a layout pixel off.
        fx, fy, fw, fh = frame["extents"]
        self.assertEqual((fw, fh), (w, h))
        self.assertLessEqual(abs(fx - x), 1)
        self.assertLessEqual(abs(fy - y), 1)
        menu_bar = next(n for n in walk(tree) if n["role"] == "menu bar")
        self.assertEqual(menu_bar["extents"][3], 2 * MENU_STRIP)
        for title in FADERS:
            sx, sy, sw, sh = find(tree, "slider", title)["extents"]
            self.assertTrue(fx <= sx and sx + sw <= fx + fw and fy + 2 * MENU_STRIP <= sy and sy + sh <= fy + fh, title)
            self.assertGreater(sh, 2 * 200, title)


class Acting(ScreenReaderScenario):
    def test_a_value_set_through_the_bus_and_a_mute_buttons_action_reach_the_device(self):
        tree = self.start()

        self.client.ask(do="set_value", app=APP, path=find(tree, "slider", "Output right")["path"], value=-24.5)
        self.panel.wait_for_status(lambda s: s["volume_db"]["output"][1] == -24.5, message="-24.5 dB on output 2")
        self.wait_for_tree(lambda t: find(t, "slider", "Output right")["attributes"].get("valuetext") == "-24.5 dB",
                           "the fader's new value text")

        # A value past the fader's end stops there, as a drag does.
        self.client.ask(do="set_value", app=APP, path=find(tree, "slider", "Input left")["path"], value=-100)
        self.panel.wait_for_status(lambda s: s["volume_db"]["input"][0] == -60, message="-60 dB on input 1")

        seen = len(self.client.events())
        self.client.ask(do="action", app=APP, path=find(tree, "toggle button", "Output mute")["path"], name="click")
        self.panel.wait_for_status(lambda s: s["mute"]["output"] == [1, 1], message="the output muted")
        self.wait_for_event(lambda e: e["type"] == "object:state-changed:checked" and e["source"] == "Output mute"
                            and e["detail1"] == 1, seen, "the mute button's check")

    def test_a_value_that_is_not_a_number_is_refused_and_the_window_keeps_answering(self):
        tree = self.start()
        fader = find(tree, "slider", "Output left")["path"]
        self.client.ask(do="set_value", app=APP, path=fader, value=-12)
        self.panel.wait_for_status(lambda s: s["volume_db"]["output"][0] == -12, message="-12 dB on output 1")

        # Any program on the accessibility bus can send these.
        for value in (float("nan"), float("inf"), float("-inf")):
            with self.subTest(value=value):
                answer = self.client.ask(do="set_property", app=APP, path=fader, interface="org.a11y.atspi.Value",
                                         property="CurrentValue", value=value)
                self.assertEqual(answer.get("refused"), "org.freedesktop.DBus.Error.InvalidArgs", answer)

        # The fader and the device kept their value; the bus still answers.
        tree = self.client.tree()
        self.assertEqual(find(tree, "slider", "Output left")["value"]["current"], -12.0)
        self.assertEqual(self.panel.status()["volume_db"]["output"][0], -12)

        # And the window: a value set next is drawn, a click on a mute
        # button is heard and lights it.
        size = self.panel.picture_size()
        self.client.ask(do="set_value", app=APP, path=fader, value=-30)

        def drawn_at_minus_30(shot):
            shown = pic.fader_value(shot, "outLeft", size)
            return shown is not None and abs(shown + 30.0) <= pic.fader_tolerance(size)

        self.panel.wait_for_screen(drawn_at_minus_30, message="the fader drawn at -30 dB")
        self.panel.click(*pic.centre("muteOut", size))
        self.panel.wait_for_status(lambda s: s["mute"]["output"] == [1, 1], message="the output muted by a click")
        self.panel.wait_for_screen(lambda shot: pic.mute_lit(shot, "muteOut", size), message="the mute button lit")

    def test_changes_on_the_device_and_the_keyboard_focus_are_heard(self):
        self.start()
        self.panel.activate()
        seen = len(self.client.events())

        self.panel.tool("set", "volume", "input", 2, -6)
        self.wait_for_event(lambda e: e["type"] == "object:property-change:accessible-value"
                            and e["source"] == "Input right", seen, "the value change")
        self.panel.tool("set", "mute", "output", 2, 1)
        self.wait_for_event(lambda e: e["type"] == "object:state-changed:checked"
                            and e["source"] == "Output mute" and e["detail1"] == 1, seen, "the mute change")

        self.desktop.xdotool("key", "Tab")
        self.wait_for_event(lambda e: e["type"] == "object:state-changed:focused" and e["detail1"] == 1
                            and e["source"] == "Input left" and e["role"] == "slider", seen, "the focus on a fader")

        # Into a menu and out again: the menu has the focus while it is open
        # (though the keyboard's stays on the fader), then the fader again.
        self.switch_to_panel()
        seen = len(self.client.events())
        self.desktop.xdotool("key", "F10")
        self.wait_for_event(lambda e: e["type"] == "object:state-changed:focused" and e["detail1"] == 1
                            and e["role"] == "menu", seen, "the focus in the menu")
        self.wait_for_tree(lambda t: any("focused" in n["states"] for n in walk(t) if n["role"] == "menu"),
                           "the menu open with the focus")
        seen = len(self.client.events())
        self.desktop.xdotool("key", "Escape")
        self.wait_for_event(lambda e: e["type"] == "object:state-changed:focused" and e["detail1"] == 1
                            and e["source"] == "Input left", seen, "the focus back on the fader")

    def test_arrowing_through_a_menu_and_its_submenu_is_heard(self):
        """The items of an open menu take the focus one by one while the
        keyboard's stays with the menu's window: each is heard as it comes,
        in a submenu too, and the way back to the menu's item as well."""
        self.start()
        self.switch_to_panel()
        seen = len(self.client.events())
        self.desktop.xdotool("key", "F10")
        self.wait_for_event(lambda e: e["type"] == "object:state-changed:focused" and e["detail1"] == 1
                            and e["role"] == "menu", seen, "the focus in the File menu")

        def focus_after(keys, name):
            since = len(self.client.events())
            self.desktop.xdotool("key", *keys)
            return self.wait_for_event(lambda e: e["type"] == "object:state-changed:focused" and e["detail1"] == 1
                                       and e["source"] == name, since, f"the focus on {name} after {keys}")

        focus_after(["Down"], "Always on top")
        focus_after(["Down"], "Audio Settings")
        # The next menu of the bar, then down its items into the submenu.
        focus_after(["Right", "Down"], "Factory Defaults")
        focus_after(["Down"], "Sample rate")
        rate = focus_after(["Right"], "44100  Hz")
        self.assertIn(rate["role"], ("menu item", "check menu item", "radio menu item"))
        focus_after(["Down"], "48000  Hz")
        focus_after(["Left"], "Sample rate")

        since = len(self.client.events())
        self.desktop.xdotool("key", "Escape", "Escape")
        self.wait_for_event(lambda e: e["type"] == "object:state-changed:focused" and e["detail1"] == 1
                            and e["role"] != "menu item", since, "the focus out of the menus")
        # Each item was heard once as it came: never twice in a row.
        focused = [e["source"] for e in self.client.events(seen)
                   if e["type"] == "object:state-changed:focused" and e["detail1"] == 1]
        self.assertFalse([a for a, b in zip(focused, focused[1:]) if a == b], f"heard twice: {focused}")


class Silence(Scenario):
    """Without the desktop's accessibility bus the panel says nothing of it
    and does not try again: no session bus, or one that has no accessibility
    bus to start."""

    def session_without_accessibility_bus(self):
        services = tempfile.mkdtemp(dir=self.user.root)
        config = os.path.join(self.user.root, "session.conf")
        with open(config, "w") as f:
            f.write(f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:dir={self.user.runtime}</listen>
<servicedir>{services}</servicedir>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>""")
        read_end, write_end = os.pipe()
        daemon = subprocess.Popen(["dbus-daemon", "--config-file", config, "--nofork", f"--print-address={write_end}"],
                                  pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        self.addCleanup(lambda: (daemon.terminate(), daemon.wait()))
        with os.fdopen(read_end) as pipe:
            return pipe.readline().strip()

    def test_without_an_accessibility_bus_nothing_is_said_unless_asked_for(self):
        cases = [
            ("no session bus", "unix:path=" + os.path.join(self.user.runtime, "nothing-here"), "no session bus"),
            ("no accessibility bus", self.session_without_accessibility_bus(), "no accessibility bus"),
        ]
        for case, address, reason in cases:
            with self.subTest(case):
                for debug in ("", "1"):
                    panel = self.start_panel(DBUS_SESSION_BUS_ADDRESS=address, VTR4_DEBUG=debug)
                    panel.tool("set", "volume", "output", 1, -3)
                    panel.wait_for_status(lambda s: s["volume_db"]["output"][0] == -3, message="the device")
                    panel.stop()
                    with open(panel.log.name, errors="replace") as log:
                        said = [line for line in log.read().splitlines() if "ccessibility" in line]
                    if debug:
                        self.assertTrue(any(reason in line for line in said), said)
                    else:
                        self.assertEqual(said, [])
                    self.panels.remove(panel)


@unittest.skipUnless(shutil.which("orca"), "Orca is not installed (scripts/install-deps.sh installs it)")
class Orca(ScreenReaderScenario):
    """The desktop's screen reader itself, speaking into its debug log."""

    def start_orca(self):
        """Orca writes its debug log through a buffered file, which it
        flushes only when full, unless the file is a terminal: it is given
        one, and what comes out of it is read as it comes."""
        master, slave = pty.openpty()
        tty.setraw(slave)
        self.orca_output = []
        self.orca_log = os.path.join(self.user.root, "orca-debug.log")
        env = self.user.env(self.desktop, DBUS_SESSION_BUS_ADDRESS=self.client.session_bus)
        orca = subprocess.Popen(["orca", "--replace", "--disable", "speech", "--disable", "braille",
                                 "--user-prefs", os.path.join(self.user.root, "orca"),
                                 "--debug-file", os.ttyname(slave)],
                                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def read():
            with open(self.orca_log, "wb") as log:
                while True:
                    try:
                        data = os.read(master, 65536)
                    except OSError:  # every end of the terminal closed
                        return
                    if not data:
                        return
                    log.write(data)
                    self.orca_output.append(data)

        reader = threading.Thread(target=read, daemon=True)
        reader.start()

        def stop():
            orca.terminate()
            try:
                orca.wait(timeout=10)
            except subprocess.TimeoutExpired:
                orca.kill()
                orca.wait()
            os.close(slave)
            reader.join(timeout=10)
            os.close(master)

        self.addCleanup(stop)

    def spoken(self):
        text = b"".join(list(self.orca_output)).decode(errors="replace")
        return [line.split("SPEECH OUTPUT: ", 1)[1] for line in text.splitlines() if "SPEECH OUTPUT: " in line]

    def wait_for_speech(self, predicate, since, message):
        return wait_until(lambda: next((s for s in self.spoken()[since:] if predicate(s)), None),
                          timeout=BUS_TIMEOUT, interval=0.1, message=f"{message}; Orca said {self.spoken()}")

    def test_orca_says_the_focused_fader_and_the_menu_items_arrowed_through(self):
        self.start()
        self.panel.activate()
        self.start_orca()
        # Orca reads the active window as it starts; from then on it follows the focus.
        self.wait_for_speech(lambda s: "VT-R4" in s, 0, "Orca reading the panel's window")

        seen = len(self.spoken())
        self.desktop.xdotool("key", "Tab")
        self.wait_for_speech(lambda s: "Input left" in s and "slider" in s and "0 dB" in s, seen,
                             "the first fader after Tab")

        seen = len(self.spoken())
        self.desktop.xdotool("key", "Next")
        self.wait_for_speech(lambda s: "-6 dB" in s, seen, "the fader's new value after Page Down")

        seen = len(self.spoken())
        self.switch_to_panel()
        self.desktop.xdotool("key", "F10")
        self.desktop.xdotool("key", "Down")
        self.wait_for_speech(lambda s: "Always on top" in s, seen, "the menu's first item after F10 and Down")
        seen = len(self.spoken())
        self.desktop.xdotool("key", "Down")
        self.wait_for_speech(lambda s: "Audio Settings" in s, seen, "the next item after Down")


if __name__ == "__main__":
    unittest.main()
