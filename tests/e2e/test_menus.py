"""The menus and the windows they open, used with the mouse as a person does:
the loopback routing dialog and what reaches the firmware, the factory
defaults, the audio settings shortcut, the about window, and the verbs a
second launch hands to a running panel."""

import os
import stat
import time
import unittest

import picture as pic
from harness import MENU_STRIP, Scenario, visible_popups, wait_until, window_geometry

# The firmware's loopback request: a class request to the interface, the
# preamble 0x5A then 0xA5, then 3 for mode 1 or 2 for mode 0.
LOOPBACK_SETUP = {"bmRequestType": 0x21, "bRequest": 0x01, "wValue": 0x2000, "wIndex": 0x0300}
PREAMBLE = [0x5A, 0xA5]
COMMAND = {0: 2, 1: 3}

# The dialog at its native 314 x 322: button centres and the playback-side
# dots its cables start from.
DIALOG_BUTTONS = {1: (36, 118), 0: (36, 227)}
DIALOG_DOTS = {1: [(99, 97), (99, 141)], 0: [(99, 205), (99, 249)]}


def requests_sent(status):
    """The data bytes of every control request the device received."""
    for request in status["usb_requests"]:
        assert {k: request[k] for k in LOOPBACK_SETUP} == LOOPBACK_SETUP, request
    return [request["data"] for request in status["usb_requests"]]


def loopback_requests(mode):
    return [[byte] for byte in PREAMBLE + [COMMAND[mode]]]


def is_green(pixel):
    r, g, b = pixel
    return g > 90 and r < 80 and b < 80


class MenuScenario(Scenario):
    def start(self, *args, **env):
        self.panel = self.start_panel(*args, **env)
        self.size = self.panel.picture_size()
        self.panel.wait_for_screen(lambda s: pic.knob_centre(s, "inLeft", self.size) is not None,
                                   message="the controls")
        return self.panel

    def dialog(self):
        return self.panel.find_settled_window("^Loopback$")

    def cables_shown(self, dialog):
        """The modes whose cables the dialog draws."""
        shot = self.panel.window_screenshot(dialog)
        return [mode for mode, dots in DIALOG_DOTS.items() if all(is_green(shot.getpixel(dot)) for dot in dots)]

    def wait_for_requests(self, expected):
        return self.panel.wait_for_status(lambda s: requests_sent(s) == expected,
                                          message=f"requests {expected}")

    def wait_for_setting(self, key, value):
        wait_until(lambda: (self.user.settings() or {}).get(key) == value, timeout=15,
                   message=f"{key} = {value} in the settings file")


class MenuAfterAQuietSpell(MenuScenario):
    def test_a_menu_clicked_once_after_the_panel_sat_idle_stays_open(self):
        # The window's drawing buffer used to be let go after three seconds
        # without a paint; the next paint's configure event then closed the
        # menu a single click had just opened.
        panel = self.start()
        panel.activate()
        for title in ("Help", "Config"):
            time.sleep(4)
            panel.click(panel.menu_titles()[title], MENU_STRIP // 2)
            wait_until(lambda: visible_popups(self.desktop), message=f"the {title} menu")
            time.sleep(1)
            self.assertTrue(visible_popups(self.desktop), f"the {title} menu closed by itself")
            panel.dismiss_menus()


class LoopbackDialog(MenuScenario):
    def test_the_dialog_sends_each_mode_to_the_firmware_and_stores_it(self):
        panel = self.start()
        self.assertNotIn("Loopback", panel.visible_windows())

        # No stored mode: the dialog opens on mode 0 and sends it.
        panel.choose("Loopback", "Loopback")
        dialog = self.dialog()
        sent = loopback_requests(0)
        self.wait_for_requests(sent)
        self.assertEqual(panel.status()["loopback_mode"], 0)
        wait_until(lambda: self.cables_shown(dialog) == [0], message="the mode 0 cables")
        # Beside the panel at its top, on the right where there is more room
        # (the window manager's frame may sit between them).
        px, py, pw, _ = panel.geometry()
        dx, dy, dw, dh = window_geometry(self.desktop, dialog)
        self.assertEqual((dw, dh), (314, 322))
        self.assertTrue(px + pw <= dx <= px + pw + 10, (px + pw, dx))
        self.assertLessEqual(abs(dy - py), 30)

        # (the button clicked, which is the mode the firmware gets; the tick of
        # the Loopback item, shown unless the upper button is on)
        for mode, ticked in ((1, False), (0, True), (1, False)):
            with self.subTest(mode=mode):
                self.desktop.click(dialog, *DIALOG_BUTTONS[mode])
                sent += loopback_requests(mode)
                status = self.wait_for_requests(sent)
                self.assertEqual(status["loopback_mode"], mode)
                wait_until(lambda: self.cables_shown(dialog) == [mode], message=f"the mode {mode} cables")
                self.wait_for_setting("loopback", str(mode))
                self.assertEqual(panel.ticks("Loopback"), [ticked, False])

        # Reset while mode 1 is on changes nothing; after mode 0 it sends 1.
        panel.choose("Loopback", "Reset")
        self.desktop.click(dialog, *DIALOG_BUTTONS[0])
        sent += loopback_requests(0)
        self.wait_for_requests(sent)
        panel.choose("Loopback", "Reset")
        sent += loopback_requests(1)
        self.wait_for_requests(sent)
        self.wait_for_setting("loopback", "1")
        wait_until(lambda: self.cables_shown(dialog) == [1], message="the mode 1 cables after Reset")

    def test_a_send_the_device_refuses_leaves_its_routing_shown_and_says_why(self):
        panel = self.start()
        panel.choose("Loopback", "Loopback")
        dialog = self.dialog()
        sent = loopback_requests(0)
        self.wait_for_requests(sent)
        wait_until(lambda: self.cables_shown(dialog) == [0], message="the mode 0 cables")

        # The device stalls the first request (0xe0004051: a stalled pipe).
        panel.tool("fail", "DeviceRequest", "0xe0004051", 1)
        self.desktop.click(dialog, *DIALOG_BUTTONS[1])

        told = "The loopback routing could not be changed: the interface refused the request."
        wait_until(lambda: told in panel.output(), message="the reason on standard error")

        def message_window():
            ids = self.desktop.xdotool("search", "--onlyvisible", "--name", "^Loopback$", check=False).split()
            others = [i for i in ids if i != dialog]
            return others[0] if others else None

        message = wait_until(message_window, message="the message over the panel")
        self.assertEqual(panel.output().count(told), 1)
        self.assertEqual(panel.status()["loopback_mode"], 0)

        # Its OK button sits centred near its bottom edge; once it is closed the
        # dialog shows the routing the device kept.
        _, _, width, height = window_geometry(self.desktop, message)
        self.desktop.click(message, width // 2, height - 37)
        wait_until(lambda: message_window() is None, message="the message closed by its OK button")
        wait_until(lambda: self.cables_shown(dialog) == [0], message="the mode 0 cables again")
        self.wait_for_setting("loopback", "0")

    def test_a_stored_mode_is_shown_and_reopening_sends_nothing_new(self):
        self.user.write_settings({"loopback": 1})
        panel = self.start()
        panel.choose("Loopback", "Loopback")
        dialog = self.dialog()
        self.wait_for_requests(loopback_requests(1))
        wait_until(lambda: self.cables_shown(dialog) == [1], message="the mode 1 cables")
        self.desktop.run("wmctrl", "-i", "-c", dialog)
        wait_until(lambda: "Loopback" not in panel.visible_windows(), message="the dialog to close")
        # The button of the stored mode is already on: nothing more is sent.
        panel.choose("Loopback", "Loopback")
        self.dialog()
        panel.ticks("Loopback")  # a round trip through the panel's message loop
        self.assertEqual(requests_sent(panel.status()), loopback_requests(1))


def away_from_defaults(panel):
    """Puts the device and the window away from the factory defaults, as a
    user's session would; returns the status."""
    for command in (("volume", "input", 1, -20), ("volume", "output", 2, -33.5), ("mute", "input", 1, 1),
                    ("mute", "output", 2, 1), ("rate", "output", 96000)):
        panel.tool("set", *command)
    panel.desktop.xdotool("windowsize", panel.live_window(), 400, 513 + MENU_STRIP)
    panel.desktop.xdotool("windowmove", panel.live_window(), 40, 60)
    wait_until(lambda: panel.geometry()[2] == 400, message="the bigger window")
    return panel.status()


class FactoryDefaults(MenuScenario):
    def assert_factory_state(self, fresh_readouts, sent):
        panel = self.panel
        status = panel.wait_for_status(lambda s: s["volume_db"] == {"input": [0.0, 0.0], "output": [0.0, 0.0]}
                                       and s["mute"] == {"input": [0, 0], "output": [0, 0]}
                                       and s["nominal_rate"] == {"input": 48000.0, "output": 48000.0},
                                       message="the device at its factory defaults")
        # Loopback mode 1 through the dialog's upper button.
        status = self.wait_for_requests(sent + loopback_requests(1))
        self.assertEqual(status["loopback_mode"], 1)
        self.wait_for_setting("loopback", "1")
        # The window at 316 x 405 (picture), centred across the screen.
        wait_until(lambda: panel.picture_size() == (316, 405), message="the default window size")
        x, _, w, _ = panel.geometry()
        self.assertAlmostEqual(x + w / 2, self.desktop.width / 2, delta=2)
        # Knobs at the top, unlit buttons, the read-outs of a fresh start.
        size = (316, 405)
        shot = panel.wait_for_screen(
            lambda s: all(pic.same(pic.readout(s, c, size), fresh_readouts[c]) for c in pic.CHANNELS),
            message="the 0 dB read-outs")
        for channel in pic.CHANNELS:
            self.assertAlmostEqual(pic.fader_value(shot, channel, size), 0.0, delta=pic.fader_tolerance(size))
        for mute in pic.MUTES:
            self.assertFalse(pic.mute_lit(shot, mute, size), mute)
        return status

    def fresh_readouts(self):
        shot = self.panel.wait_for_screen(
            lambda s: all(pic.dark_pixels(pic.readout(s, c, self.size)) for c in pic.CHANNELS), message="read-outs")
        return {c: pic.readout(shot, c, self.size) for c in pic.CHANNELS}

    def test_the_menu_command_resets_the_device_the_controls_and_the_window(self):
        panel = self.start()
        fresh = self.fresh_readouts()
        panel.choose("Loopback", "Loopback")   # mode 0, the stored default
        self.desktop.run("wmctrl", "-i", "-c", self.dialog())
        sent = loopback_requests(0)
        self.wait_for_requests(sent)
        away_from_defaults(panel)
        panel.choose("Config", "Factory Defaults")
        self.assert_factory_state(fresh, sent)

    def test_the_default_verbs_from_a_second_launch_do_the_same(self):
        panel = self.start()
        fresh = self.fresh_readouts()
        sent = []
        for verb in ("/default", "/DEFAULTS"):
            with self.subTest(verb=verb):
                away_from_defaults(panel)
                if sent:
                    # Mode 0 again, so that the reset has something to send.
                    panel.choose("Loopback", "Loopback")
                    self.desktop.click(self.dialog(), *DIALOG_BUTTONS[0])
                    sent += loopback_requests(0)
                    self.wait_for_requests(sent)
                    self.desktop.run("wmctrl", "-i", "-c", self.dialog())
                second = self.start_panel(verb, wait_for_window=False)
                self.assertEqual(second.wait_exit(), 0)
                self.assert_factory_state(fresh, sent)
                sent += loopback_requests(1)
                self.assertIsNone(panel.process.poll())

    def test_any_other_command_line_only_brings_the_panel_forward(self):
        panel = self.start()
        before = away_from_defaults(panel)
        geometry = panel.geometry()
        for args in ((), ("hello",), ("/default", "now")):
            with self.subTest(args=args):
                second = self.start_panel(*args, wait_for_window=False)
                self.assertEqual(second.wait_exit(), 0)
                panel.ticks("File")  # a round trip through the panel's message loop
                after = panel.status()
                for key in ("volume_db", "mute", "nominal_rate", "usb_requests", "loopback_mode"):
                    self.assertEqual(after[key], before[key], key)
                self.assertEqual(panel.geometry(), geometry)


class AudioSettingsShortcut(MenuScenario):
    def install(self, programs):
        """A private PATH folder holding stand-ins that note how they were started."""
        folder = os.path.join(self.user.root, "bin")
        os.makedirs(folder, exist_ok=True)
        for name in programs:
            path = os.path.join(folder, name)
            with open(path, "w") as script:
                script.write(f'#!/bin/sh\necho "$0 $*" >> {self.user.root}/started\n')
            os.chmod(path, stat.S_IRWXU)
        return folder

    def started(self):
        path = os.path.join(self.user.root, "started")
        return open(path).read().split("\n")[0].split() if os.path.exists(path) else None

    def test_the_first_installed_sound_settings_program_is_started(self):
        # (programs installed, program and arguments expected, line printed)
        cases = [
            ([], None, "Call Audio MIDI Setup: not OK"),
            (["gnome-control-center", "pavucontrol-qt"], ["pavucontrol-qt"], "Call Audio MIDI Setup: OK"),
            (["systemsettings", "gnome-control-center"], ["gnome-control-center", "sound"], "Call Audio MIDI Setup: OK"),
        ]
        for programs, expected, line in cases:
            with self.subTest(programs=programs):
                self.tearDown()
                self.setUp()
                # The line is a diagnostic, printed when asked for.
                panel = self.start(PATH=self.install(programs), VTR4_DEBUG=1)
                panel.choose("File", "Audio Settings")
                wait_until(lambda: line in panel.output(), message=line)
                if expected is None:
                    self.assertIsNone(self.started())
                else:
                    wait_until(self.started, message="the program to start")
                    program, *arguments = self.started()
                    self.assertEqual([os.path.basename(program)] + arguments, expected)
                self.assertIsNone(panel.process.poll())


class AboutWindow(MenuScenario):
    def test_the_about_window_opens_below_the_panel_top_and_closes_with_escape(self):
        panel = self.start()
        panel.choose("Help", "About")
        about = wait_until(lambda: panel.find_window("^About VT-R4$"), message="the about window")
        px, py, _, _ = panel.geometry()
        ax, ay, _, _ = window_geometry(self.desktop, about)
        self.assertLessEqual(abs(ax - px), 10)
        self.assertLessEqual(abs(ay - (py + 50)), 30)
        # The panel keeps following the device while the about window runs
        # (the mute buttons show below it).
        panel.tool("set", "mute", "output", 1, 1)
        panel.wait_for_screen(lambda s: pic.mute_lit(s, "muteOut", self.size), message="the mute below the about window")
        self.desktop.xdotool("key", "Escape")
        wait_until(lambda: "About VT-R4" not in panel.visible_windows(), message="the about window to close")
        self.assertEqual(panel.ticks("File"), [False, False, False])


if __name__ == "__main__":
    unittest.main()
