"""The panel and the interface in step, as a user sees it: what the window
shows with and without the interface, what the user's fader drags and mute
clicks do to the device, and what changes made elsewhere (another program,
a re-plug, the system going to sleep) do to the window."""

import time
import unittest

import picture as pic
from harness import MENU_STRIP, SLOWDOWN, TITLE, Scenario, visible_popups, wait_until

# After the last plug of a few quick re-plugs the panel shows the device as it
# is within this (the audio objects found by the second try at the latest).
REPLUG_DEADLINE = 3.0 * SLOWDOWN
# A menu opens at once, also while an arrival waits for the audio objects:
# well inside the four seconds of the arrival's tries.
MENU_OPENS_WITHIN = 1.5 * SLOWDOWN

FACTORY_STATUS = {
    "volume_db": {"input": [0.0, 0.0], "output": [0.0, 0.0]},
    "mute": {"input": [0, 0], "output": [0, 0]},
    "nominal_rate": {"input": 48000.0, "output": 48000.0},
}


class DeviceScenario(Scenario):
    def start(self, **env):
        self.panel = self.start_panel(**env)
        self.size = self.panel.picture_size()
        return self.panel

    # --- what the screen shows ----------------------------------------------

    def knobs_drawn(self, shot):
        return [pic.knob_centre(shot, c, self.size) is not None for c in pic.CHANNELS]

    def shows_controls(self, shot):
        return all(self.knobs_drawn(shot)) and all(pic.dark_pixels(pic.readout(shot, c, self.size)) > 0
                                                   for c in pic.CHANNELS)

    def shows_background_only(self, shot):
        return not any(self.knobs_drawn(shot)) and not any(pic.dark_pixels(pic.readout(shot, c, self.size))
                                                           for c in pic.CHANNELS)

    def fader_shows(self, shot, channel, value):
        shown = pic.fader_value(shot, channel, self.size)
        return shown is not None and abs(shown - min(0.0, max(-60.0, value))) <= pic.fader_tolerance(self.size)

    def shows_status(self, status):
        """The screenshot shows the device's volumes on the faders and its
        mutes on the buttons."""
        def check(shot):
            faders = all(self.fader_shows(shot, c, status["volume_db"][side][i])
                         for c, (_, _, side, i) in pic.CHANNELS.items())
            mutes = all(pic.mute_lit(shot, m, self.size) == any(status["mute"][side]) for m, side in pic.MUTES.items())
            return faders and mutes
        return check

    def wait_until_shown(self, status, message="the device's state"):
        return self.panel.wait_for_screen(self.shows_status(status), message=message)

    def readouts(self, shot):
        return {c: pic.readout(shot, c, self.size) for c in pic.CHANNELS}


class StartUp(DeviceScenario):
    def test_with_the_interface_present_the_controls_show_the_device_and_nothing_is_written(self):
        panel = self.start()
        shot = panel.wait_for_screen(self.shows_controls, message="the controls")
        status = panel.status()
        self.assertTrue(status["present"] and status["audio_present"] and status["usb_open"])
        for key, value in FACTORY_STATUS.items():
            self.assertEqual(status[key], value)
        # Starting sends nothing to the firmware.
        self.assertEqual(status["usb_requests"], [])
        self.assertIsNone(status["loopback_mode"])
        self.assertTrue(self.shows_status(status)(shot))
        # The dialogs wait hidden until asked for.
        self.assertEqual(panel.visible_windows(), [TITLE])

    def test_with_the_interface_absent_only_the_background_shows(self):
        panel = self.start(VTR4_VIRTUAL_DEVICE="absent", VTR4_DEBUG=1)
        wait_until(lambda: "gross" in panel.output(), message="the first layout")
        shot = panel.wait_for_screen(self.shows_background_only, message="the background")
        for mute in pic.MUTES:
            self.assertFalse(pic.mute_lit(shot, mute, self.size), mute)
        self.assertFalse(panel.status()["present"])
        self.assertEqual(panel.visible_windows(), [TITLE])


class PlugAndUnplug(DeviceScenario):
    def test_controls_come_and_go_with_the_interface_and_show_its_kept_values(self):
        panel = self.start(VTR4_VIRTUAL_DEVICE="absent")
        panel.wait_for_screen(self.shows_background_only, message="the background")

        panel.tool("plug")
        panel.wait_for_screen(self.shows_controls, message="the controls after plugging in")
        # Values another program left on the device: off the grid, out of a
        # fader's range, one channel muted.
        panel.tool("set", "volume", "input", 1, -70)
        panel.tool("set", "volume", "output", 2, -7.25)
        panel.tool("set", "mute", "output", 2, 1)
        self.wait_until_shown(panel.status())

        panel.tool("unplug")
        panel.wait_for_screen(self.shows_background_only, message="the background after unplugging")
        self.assertFalse(pic.mute_lit(panel.screenshot(), "muteOut", self.size))

        panel.tool("plug")
        status = panel.status()
        self.assertEqual(status["volume_db"]["input"], [-70.0, 0.0])
        self.assertEqual(status["mute"]["output"], [0, 1])
        shot = self.wait_until_shown(status, "the kept values after plugging in again")
        self.assertTrue(self.shows_controls(shot))

    def test_audio_that_appears_after_the_usb_arrival_is_found(self):
        panel = self.start(VTR4_VIRTUAL_DEVICE="absent")
        panel.tool("plug", 1500)
        self.assertFalse(panel.status()["audio_present"])
        panel.wait_for_screen(self.shows_controls, message="the controls once the audio device appears")
        self.assertTrue(panel.status()["audio_present"])


class QuickReplugs(DeviceScenario):
    """Unplug, half a second, plug, half a second, three times over, as a
    user with a loose cable does (and as the Linux driver does for every
    loopback change): the panel must end up showing the device as it is."""

    # Calls made to fail while the cycles run (call, status, how many times);
    # cleared before the last plug, so the device can be found then.
    FAULTS = [
        ("AudioObjectGetPropertyData", "kAudioHardwareUnspecifiedError", 3),
        ("IORegistryEntryCreateCFProperties", "kIOReturnError", 2),
        ("IOCreatePlugInInterfaceForService", "kIOReturnNoDevice", 2),
        ("AudioObjectAddPropertyListener", "kAudioHardwareUnspecifiedError", 1),
    ]

    def shows_the_device_now(self):
        """The device present and open, its volumes and mutes on the screen,
        every control drawn: judged on a status and a screenshot taken
        together."""
        status = self.panel.status()
        if not (status["present"] and status["audio_present"] and status["usb_open"]):
            return False
        shot = self.panel.screenshot()
        return self.shows_controls(shot) and self.shows_status(status)(shot)

    def test_quick_replugs_end_with_the_panel_showing_the_device(self):
        # (what differs, the audio delay of each plug in ms, calls failing meanwhile)
        cases = [
            ("audio objects at once", 50, False),
            ("audio objects late", 1500, False),
            ("failing platform calls", 50, True),
        ]
        for label, delay, faults in cases:
            with self.subTest(label):
                self.tearDown()
                self.setUp()
                panel = self.start()
                panel.wait_for_screen(self.shows_controls, message="the controls")
                # Values of the device's own, which the panel must come back to.
                panel.tool("set", "volume", "input", 1, -20)
                panel.tool("set", "volume", "output", 2, -7.5)
                panel.tool("set", "mute", "output", 2, 1)
                self.wait_until_shown(panel.status())

                if faults:
                    for call, status, count in self.FAULTS:
                        panel.tool("fail", call, status, count)
                for cycle in range(3):
                    panel.tool("unplug")
                    time.sleep(0.5)
                    if cycle == 2 and faults:
                        panel.tool("fail", "clear")
                    panel.tool("plug", delay)
                    plugged = time.monotonic()
                    if cycle < 2:
                        time.sleep(0.5)

                try:
                    wait_until(self.shows_the_device_now, timeout=REPLUG_DEADLINE, interval=0.05,
                               message=f"the device shown within {REPLUG_DEADLINE} s of the last plug")
                except AssertionError as error:
                    raise AssertionError(f"{error}; {time.monotonic() - plugged:.1f} s after it the device is "
                                         f"{panel.status()}") from None

                # And it keeps following the device.
                panel.tool("set", "volume", "input", 2, -33.5)
                panel.tool("set", "mute", "input", 1, 1)
                self.wait_until_shown(panel.status(), "a change made after the re-plugs")


class ArrivalRetries(DeviceScenario):
    def test_a_menu_opened_while_an_arrival_waits_for_the_audio_objects_opens_at_once(self):
        panel = self.start(VTR4_VIRTUAL_DEVICE="absent")
        panel.wait_for_screen(self.shows_background_only, message="the background")
        panel.activate()
        title = panel.menu_titles()["Help"]

        # The audio objects never come: the arrival tries five times, a
        # second apart, and gives up.
        panel.tool("plug", 600000)
        time.sleep(0.3)
        panel.click(title, MENU_STRIP // 2)
        wait_until(lambda: visible_popups(self.desktop), timeout=MENU_OPENS_WITHIN, interval=0.02,
                   message="the menu, opened with one click during the arrival's tries")
        panel.dismiss_menus()
        self.assertFalse(panel.status()["audio_present"])


class UserToDevice(DeviceScenario):
    def press_point(self, target):
        """Where a drag starts: on a fader's knob at 0 dB, or in the link area
        of a group at the same height."""
        kind, name = target
        if kind == "knob":
            x, _ = pic.fader_column(name, self.size)
            return x, round(pic.knob_y(0.0, name, self.size))
        gx, _, gw, _ = pic.rect(name, self.size)
        return gx + gw // 2, round(pic.knob_y(0.0, "inLeft", self.size))

    def test_fader_drags_reach_the_device_and_the_screen(self):
        # (where the press is, the channels that must move)
        cases = [
            (("knob", "inLeft"), ["inLeft"]),
            (("knob", "outRight"), ["outRight"]),
            (("link", "sliderOutGroup"), ["outLeft", "outRight"]),
            (("link", "sliderInGroup"), ["inLeft", "inRight"]),
        ]
        panel = self.start()
        panel.wait_for_screen(self.shows_controls, message="the controls")
        for pressed, moved in cases:
            with self.subTest(pressed=pressed):
                before = panel.status()
                shot_before = panel.screenshot()
                start = self.press_point(pressed)
                panel.drag(start, (start[0], start[1] + 60))
                status = panel.wait_for_status(
                    lambda s: all(s["volume_db"][pic.CHANNELS[c][2]][pic.CHANNELS[c][3]] != 0.0 for c in moved),
                    message=f"{moved} moved")
                for channel, (_, _, side, index) in pic.CHANNELS.items():
                    value = status["volume_db"][side][index]
                    if channel in moved:
                        self.assertAlmostEqual(value, pic.drag_db(60), delta=1.0, msg=channel)
                        self.assertEqual(value * 2, round(value * 2), "on the 0.5 dB grid")
                    else:
                        self.assertEqual(value, before["volume_db"][side][index], channel)
                shot = self.wait_until_shown(status)
                for channel in pic.CHANNELS:
                    changed = not pic.same(pic.readout(shot, channel, self.size),
                                           pic.readout(shot_before, channel, self.size))
                    self.assertEqual(changed, channel in moved, f"read-out {channel}")
                # Back to 0 dB for the next case.
                for channel in moved:
                    panel.tool("set", "volume", pic.CHANNELS[channel][2], pic.CHANNELS[channel][3] + 1, 0)
                self.wait_until_shown(panel.status())

    def test_mute_clicks_reach_the_device_and_light_the_button(self):
        panel = self.start()
        panel.wait_for_screen(self.shows_controls, message="the controls")
        for mute, side in pic.MUTES.items():
            with self.subTest(mute=mute):
                other = "output" if side == "input" else "input"
                for state in (1, 0):
                    panel.click(*pic.centre(mute, self.size))
                    status = panel.wait_for_status(lambda s: s["mute"][side] == [state, state],
                                                   message=f"{side} mute {state}")
                    self.assertEqual(status["mute"][other], [0, 0])
                    panel.wait_for_screen(lambda s: pic.mute_lit(s, mute, self.size) == bool(state),
                                          message=f"{mute} lit {bool(state)}")

    def test_quick_clicks_on_a_mute_button_each_toggle_it(self):
        # A person's double click on a mute button (the second click 0.2 to
        # 0.4 s after the first) is two clicks: the device and the button end
        # where they started. Three clicks leave them changed, so a lost
        # click shows whichever click it is.
        panel = self.start()
        panel.wait_for_screen(self.shows_controls, message="the controls")
        muted = {"input": 0, "output": 0}
        # (button, the gaps between its clicks)
        cases = [(mute, gaps) for gaps in ((0.2,), (0.3,), (0.4,), (0.25, 0.35)) for mute in pic.MUTES]
        for mute, gaps in cases:
            with self.subTest(mute=mute, gaps=gaps):
                side = pic.MUTES[mute]
                muted[side] ^= (len(gaps) + 1) % 2
                panel.click(*pic.centre(mute, self.size), gaps=gaps)
                # A menu opened after the clicks is a round trip through the
                # panel's message loop: every click has been handled, and its
                # write made, by the time the menu is up.
                panel.ticks("Help")
                status = panel.status()
                self.assertEqual(status["mute"], {s: [m, m] for s, m in muted.items()})
                panel.wait_for_screen(self.shows_status(status), message=f"the mutes {muted}")

    def test_a_fader_drag_unmutes_its_direction(self):
        panel = self.start()
        panel.wait_for_screen(self.shows_controls, message="the controls")
        panel.click(*pic.centre("muteIn", self.size))
        panel.wait_for_screen(lambda s: pic.mute_lit(s, "muteIn", self.size), message="the input muted")
        start = self.press_point(("knob", "inRight"))
        panel.drag(start, (start[0], start[1] + 30))
        status = panel.wait_for_status(lambda s: s["mute"]["input"] == [0, 0], message="the input unmuted")
        self.assertLess(status["volume_db"]["input"][1], 0.0)
        # The first drag step unmutes; later steps may still be on their way,
        # so the screen is compared with the device as it is at each look.
        panel.wait_for_screen(lambda shot: self.shows_status(panel.status())(shot),
                              message="the input unmuted on screen")


class DeviceToPanel(DeviceScenario):
    def test_volume_and_mute_changes_made_elsewhere_come_back_into_the_controls(self):
        # (set command, read-outs that must change)
        cases = [
            (("volume", "input", 1, -20), ["inLeft"]),
            (("volume", "output", 2, -45.5), ["outRight"]),
            (("volume", "input", 2, -70), ["inRight"]),   # below the range: the fader stops at -60
            (("volume", "input", 2, -60), ["inRight"]),   # ... but the read-out told them apart
            (("volume", "output", 1, -7.25), ["outLeft"]),  # off the grid
            (("mute", "output", 2, 1), []),
            (("mute", "input", 1, 1), []),
            (("mute", "output", 2, 0), []),
        ]
        panel = self.start()
        panel.wait_for_screen(self.shows_controls, message="the controls")
        for command, changed in cases:
            with self.subTest(command=command):
                before = self.readouts(panel.screenshot())
                panel.tool("set", *command)
                shot = self.wait_until_shown(panel.status())
                if changed:
                    shot = panel.wait_for_screen(
                        lambda s: not pic.same(pic.readout(s, changed[0], self.size), before[changed[0]]),
                        message=f"the read-out {changed[0]}")
                after = self.readouts(shot)
                for channel in pic.CHANNELS:
                    self.assertEqual(not pic.same(after[channel], before[channel]), channel in changed, channel)

    def test_rate_changes_made_elsewhere_move_the_menu_tick(self):
        # (rate set on the output side, the tick expected; 32000 is not offered)
        cases = [(96000, 96000), (44100, 44100), (32000, None), (192000, 192000)]
        panel = self.start()
        panel.wait_for_screen(self.shows_controls, message="the controls")
        self.assertEqual(panel.ticks("Config", "Sample rate"), [r == 48000 for r in panel.RATES])
        for rate, ticked in cases:
            with self.subTest(rate=rate):
                panel.tool("set", "rate", "output", rate)
                self.assertEqual(panel.ticks("Config", "Sample rate"), [r == ticked for r in panel.RATES])

    def test_a_rate_chosen_in_the_menu_reaches_the_device(self):
        panel = self.start()
        panel.wait_for_screen(self.shows_controls, message="the controls")
        for rate in (88200, 176400, 48000):
            with self.subTest(rate=rate):
                panel.choose("Config", "Sample rate", rate=rate)
                panel.wait_for_status(lambda s: s["nominal_rate"] == {"input": rate, "output": rate},
                                      message=f"{rate} Hz")
                self.assertEqual(panel.ticks("Config", "Sample rate"), [r == rate for r in panel.RATES])


class SleepAndWake(DeviceScenario):
    def test_sleep_is_allowed_and_neither_sleep_nor_wake_changes_anything(self):
        panel = self.start()
        panel.wait_for_screen(self.shows_controls, message="the controls")
        panel.tool("set", "volume", "output", 1, -12.5)
        panel.tool("set", "mute", "input", 2, 1)
        status = panel.status()
        before = self.wait_until_shown(status)

        panel.tool("sleep")
        # Both can-sleep and will-sleep are answered.
        slept = panel.wait_for_status(lambda s: s["power_allowed"] == status["power_allowed"] + 2,
                                      message="sleep allowed")
        panel.tool("wake")
        # A menu opened after the wake shows the panel has handled it.
        self.assertEqual(panel.ticks("Config", "Sample rate"), [r == 48000 for r in panel.RATES])
        woken = panel.status()
        self.assertEqual(woken["power_allowed"], slept["power_allowed"])
        for key in ("present", "audio_present", "usb_open", "volume_db", "mute", "nominal_rate", "usb_requests"):
            self.assertEqual(woken[key], status[key], key)
        self.assertTrue(pic.same(panel.screenshot(), before))


if __name__ == "__main__":
    unittest.main()
