"""A bounded soak: random user actions and random changes on the hardware's
side (quick re-plugs among them, now and then with failing platform calls)
against one running panel. It must never crash, its GUI thread must never
stop answering for more than a moment, its memory must stay flat, and at the
end what the panel shows must be what the device holds.

    VTR4_SOAK_SECONDS   how long to run (default 75)
    VTR4_SOAK_SEED      the random seed, to replay a run (printed on failure)
"""

import os
import random
import subprocess
import tempfile
import time
import unittest

import picture as pic
from harness import ANSWER_TIMEOUT, MENU_STRIP, PANEL, SLOWDOWN, Scenario, sanitized, visible_popups, wait_until

SOAK_SECONDS = float(os.environ.get("VTR4_SOAK_SECONDS", "75"))
# Nothing holds the GUI thread for long (an arrival's retries run from a
# timer); a menu that takes longer than this to open is a hang (in a
# sanitizer build, this much longer than its slowdown allows).
HANG_LIMIT = 3.0 * SLOWDOWN
# Resident memory may grow this much over the run (caches settling), no more.
RSS_MARGIN_KB = 12 * 1024

VOLUMES = [0, -0.5, -6, -12.5, -20, -33.3, -45.5, -59.5, -60, -70, 2.5]
SIDES = ("input", "output")


def thread_stacks(pid):
    """What each of the panel's threads is doing, for a report."""
    try:
        return subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt 25"],
                              capture_output=True, text=True, timeout=60).stdout
    except (OSError, subprocess.SubprocessError) as error:
        return f"(no stacks: {error})"


def kept_screen(image, name):
    """Saves a screen for a failure report and says where."""
    fd, path = tempfile.mkstemp(prefix=f"vtr4-soak-{name}-", suffix=".png")
    os.close(fd)
    image.save(path)
    return path


class Soak(Scenario):
    def setUp(self):
        super().setUp()
        self.seed = int(os.environ.get("VTR4_SOAK_SEED") or random.randrange(1 << 30))
        self.random = random.Random(self.seed)
        self.history = []

    def note(self, text):
        self.history.append(f"{time.monotonic() - self.started:7.2f}s {text}")

    def context(self):
        return f"seed {self.seed}; last actions:\n  " + "\n  ".join(self.history[-25:])

    # --- the panel's state as the scenario knows it ------------------------------

    def present(self):
        status = self.panel.status()
        return status["present"] and status["audio_present"]

    def size(self):
        return self.panel.picture_size()

    def close_dialog(self):
        # The dialog's native window is made anew when it is shown (and for
        # each always-on-top change): a person closes the one that stays.
        dialog = self.panel.find_settled_window("^Loopback$")
        self.desktop.run("wmctrl", "-i", "-c", dialog)
        wait_until(lambda: not self.panel.find_window("^Loopback$"), timeout=ANSWER_TIMEOUT,
                   message="the dialog to close after one close")

    # --- the GUI thread must answer ---------------------------------------------

    def probe(self):
        """A click on a menu title must open its popup within the hang limit:
        only the GUI thread opens it."""
        panel = self.panel
        panel.dismiss_menus()
        # The framework closes an open menu when its window is configured: a
        # person clicks once the window stands still after a resize, a
        # factory reset or a new native window.
        panel.geometry()
        panel.activate()
        started = time.monotonic()
        panel.click(panel.menu_titles()["Help"], MENU_STRIP // 2)
        try:
            wait_until(lambda: visible_popups(self.desktop), timeout=HANG_LIMIT, interval=0.02,
                       message="the GUI thread to open a menu")
        except AssertionError:
            shot = kept_screen(panel.screenshot(), "no-answer")
            self.fail(f"the GUI thread did not answer within {HANG_LIMIT} s (screen: {shot})")
        self.longest_answer = max(self.longest_answer, time.monotonic() - started)
        panel.dismiss_menus()

    # --- what a user does ---------------------------------------------------------

    def drag_fader(self):
        if not self.present():
            return
        status = self.panel.status()
        size = self.size()
        channel = self.random.choice(list(pic.CHANNELS))
        group, _, side, index = pic.CHANNELS[channel]
        value = status["volume_db"][side][index]
        x, _ = pic.fader_column(channel, size)
        if self.random.random() < 0.3:  # the link area of the pair
            gx, _, gw, _ = pic.rect(group, size)
            x = gx + gw // 2
        y = round(pic.knob_y(value, channel, size))
        distance = self.random.randint(-80, 80)
        self.note(f"drag {channel}{' link' if x != pic.fader_column(channel, size)[0] else ''} from {value} by {distance}")
        self.panel.drag((x, y), (x, y + distance))

    def click_mute(self):
        mute = self.random.choice(list(pic.MUTES))
        self.note(f"click {mute}")
        self.panel.click(*pic.centre(mute, self.size()))

    def factory_defaults(self):
        self.note("Config > Factory Defaults")
        self.panel.choose("Config", "Factory Defaults")

    def choose_rate(self):
        rate = self.random.choice(self.panel.RATES)
        self.note(f"Config > Sample rate > {rate}")
        self.panel.choose("Config", "Sample rate", rate=rate)

    def loopback_dialog(self):
        self.note("Loopback > Loopback")
        self.panel.choose("Loopback", "Loopback")
        dialog = self.panel.find_settled_window("^Loopback$")
        button = self.random.choice([(36, 118), (36, 227)])
        self.note(f"dialog button at {button}")
        self.desktop.click(dialog, *button)
        if self.random.random() < 0.5:
            self.note("close the dialog")
            self.close_dialog()

    def loopback_reset(self):
        self.note("Loopback > Reset")
        self.panel.choose("Loopback", "Reset")

    def always_on_top(self):
        self.note("File > Always on top")
        self.panel.choose("File", "Always on top")
        # A new native window, which may be put back in place a moment later.
        self.panel.geometry(settle=0.5)

    def resize(self):
        dx, dy = self.random.randint(-150, 150), self.random.randint(-150, 150)
        self.note(f"resize from the corner by {dx}, {dy}")
        self.panel.resize_from_corner(dx, dy)

    # --- what happens on the hardware's side ------------------------------------

    def set_volume(self):
        side, channel, value = self.random.choice(SIDES), self.random.randint(1, 2), self.random.choice(VOLUMES)
        self.note(f"set volume {side} {channel} {value}")
        self.panel.tool("set", "volume", side, channel, value, check=False)

    def set_mute(self):
        side, channel, value = self.random.choice(SIDES), self.random.randint(1, 2), self.random.randint(0, 1)
        self.note(f"set mute {side} {channel} {value}")
        self.panel.tool("set", "mute", side, channel, value, check=False)

    def set_rate(self):
        side, rate = self.random.choice(SIDES), self.random.choice(self.panel.RATES + [32000])
        self.note(f"set rate {side} {rate}")
        self.panel.tool("set", "rate", side, rate, check=False)

    def plug_or_unplug(self):
        if self.panel.status()["present"]:
            self.note("unplug")
            self.panel.tool("unplug")
        else:
            delay = self.random.choice([0, 0, 500, 1500, 2500])
            self.note(f"plug {delay}")
            self.panel.tool("plug", delay)

    # Calls made to fail while quick re-plugs run: (call, status, how many times).
    REPLUG_FAULTS = [
        ("AudioObjectGetPropertyData", "kAudioHardwareUnspecifiedError", 3),
        ("IORegistryEntryCreateCFProperties", "kIOReturnError", 1),
        ("IOCreatePlugInInterfaceForService", "kIOReturnNoDevice", 2),
        ("AudioObjectAddPropertyListener", "kAudioHardwareUnspecifiedError", 1),
    ]

    def quick_replugs(self):
        """Out and in again half a second apart, one to three times (a loose
        cable; the Linux driver does it at every loopback change), now and
        then with platform calls failing meanwhile. The faults are cleared
        with the last plug, so the device can be found then."""
        cycles, delay = self.random.randint(1, 3), self.random.choice([0, 50, 500, 1500])
        faults = self.random.sample(self.REPLUG_FAULTS, 2) if self.random.random() < 0.3 else []
        self.note(f"quick re-plugs: {cycles} x (unplug, plug {delay}), failing {[f[0] for f in faults]}")
        for call, status, count in faults:
            self.panel.tool("fail", call, status, count)
        if not self.panel.status()["present"]:
            self.panel.tool("plug", delay)
            time.sleep(0.5)
        for cycle in range(cycles):
            self.panel.tool("unplug")
            time.sleep(0.5)
            if cycle == cycles - 1 and faults:
                self.panel.tool("fail", "clear")
            self.panel.tool("plug", delay)
            time.sleep(0.5)

    def sleep_and_wake(self):
        self.note("sleep, wake")
        self.panel.tool("sleep")
        self.panel.tool("wake")

    # --- the run ------------------------------------------------------------------

    def warm_up(self):
        """Everything once, so that caches and buffers have their size before
        memory is first measured: every menu, the dialog, the largest size."""
        panel = self.panel
        for title in panel.MENUS:
            panel.open_menu(title)
            panel.dismiss_menus()
        panel.choose("Loopback", "Loopback")
        self.close_dialog()
        panel.resize_from_corner(300, 300)
        panel.resize_from_corner(-300, -300)
        panel.choose("Config", "Factory Defaults")
        wait_until(lambda: panel.picture_size() == (316, 405), message="the default size")

    def test_random_use_and_hardware_changes(self):
        self.started = time.monotonic()
        self.longest_answer = 0.0
        self.panel = panel = self.start_panel()
        panel.wait_for_screen(lambda s: pic.knob_centre(s, "inLeft", self.size()) is not None, message="the controls")
        self.warm_up()
        time.sleep(1)
        rss_start = panel.rss_kb()

        actions = [
            (self.drag_fader, 4), (self.click_mute, 3), (self.factory_defaults, 1), (self.choose_rate, 1),
            (self.loopback_dialog, 1), (self.loopback_reset, 1), (self.always_on_top, 1), (self.resize, 2),
            (self.set_volume, 4), (self.set_mute, 3), (self.set_rate, 1), (self.plug_or_unplug, 2),
            (self.quick_replugs, 2), (self.sleep_and_wake, 1),
        ]
        choices, weights = zip(*actions)
        count = 0
        deadline = self.started + SOAK_SECONDS
        while time.monotonic() < deadline:
            try:
                self.random.choices(choices, weights)[0]()
                count += 1
                self.assertIsNone(panel.process.poll(), "the panel ended")
                self.probe()
            except AssertionError as error:
                # Every failure names the seed, what led to it and what the
                # panel's threads were doing.
                self.fail(f"{error}; {self.context()}\n{thread_stacks(panel.process.pid)}")

        self.assert_panel_shows_the_device()
        rss_end = panel.rss_kb()
        # A sanitizer's own bookkeeping makes resident memory say nothing of
        # the panel's: the address sanitizer's quarantine keeps freed memory,
        # the thread sanitizer's shadow and history grow with every address
        # and access it sees.
        if not sanitized(PANEL):
            self.assertLessEqual(rss_end, rss_start + RSS_MARGIN_KB,
                                 f"resident memory grew from {rss_start} kB to {rss_end} kB; {self.context()}")

        # Closed as a user does: the whole shutdown runs, and a sanitized
        # build reports its findings in the exit status.
        panel.choose("File", "Close")
        self.assertEqual(panel.wait_exit(timeout=30), 0, f"exit status; {self.context()}")
        print(f"\nsoak: {count} actions in {time.monotonic() - self.started:.0f} s, seed {self.seed}, "
              f"slowest answer {self.longest_answer:.2f} s, resident memory {rss_start} -> {rss_end} kB")

    def assert_panel_shows_the_device(self):
        panel = self.panel
        panel.dismiss_menus()
        if not panel.status()["present"]:
            self.note("plug for the final check")
            panel.tool("plug")
        panel.wait_for_status(lambda s: s["present"] and s["audio_present"], message="the interface present")
        size = self.size()
        shows = lambda shot: all(pic.knob_centre(shot, c, size) is not None for c in pic.CHANNELS)
        panel.wait_for_screen(shows, timeout=15, message=f"the controls; {self.context()}")

        status = panel.status()

        def agrees(shot):
            faders = all(abs(pic.fader_value(shot, c, size) - min(0.0, max(-60.0, status["volume_db"][side][i])))
                         <= pic.fader_tolerance(size) for c, (_, _, side, i) in pic.CHANNELS.items())
            mutes = all(pic.mute_lit(shot, m, size) == any(status["mute"][side]) for m, side in pic.MUTES.items())
            return faders and mutes

        # The read-outs follow an arrival only with the read-back after it:
        # the screen is taken once they have held still for a while.
        settle = 1.0 * SLOWDOWN
        held = {"shot": None, "since": 0.0}

        def agrees_and_settled(shot):
            previous = held["shot"]
            if not agrees(shot):
                held["shot"] = None
                return False
            if previous is None or not all(pic.same(pic.readout(shot, c, size), pic.readout(previous, c, size))
                                           for c in pic.CHANNELS):
                held["shot"], held["since"] = shot, time.monotonic()
                return False
            return time.monotonic() - held["since"] >= settle

        try:
            shown = panel.wait_for_screen(agrees_and_settled, message="the device's state on screen")
        except AssertionError:
            shot = panel.screenshot()
            path = kept_screen(shot, "disagrees")
            seen = {c: pic.fader_value(shot, c, size) for c in pic.CHANNELS}
            seen.update({m: pic.mute_lit(shot, m, size) for m in pic.MUTES})
            self.fail(f"the panel does not show the device {status}; it shows {seen} (screen: {path}); "
                      f"{self.context()}")
        self.assertEqual(panel.status()["volume_db"], status["volume_db"], "the device changed by itself")

        # Each read-out must show the device's own value: it must not change
        # when that value is read back afresh.
        for channel, (_, _, side, index) in pic.CHANNELS.items():
            value = status["volume_db"][side][index]
            other = -41.5 if value != -41.5 else -42.5
            before = pic.readout(shown, channel, size)
            panel.tool("set", "volume", side, index + 1, other)
            panel.wait_for_screen(lambda s: not pic.same(pic.readout(s, channel, size), before),
                                  message=f"the {channel} read-out to change")
            panel.tool("set", "volume", side, index + 1, repr(value))
            try:
                panel.wait_for_screen(lambda s: pic.same(pic.readout(s, channel, size), before),
                                      message=f"the {channel} read-out for {value} dB")
            except AssertionError:
                now, earlier = kept_screen(panel.screenshot(), "readout-now"), kept_screen(shown, "readout-before")
                self.fail(f"the {channel} read-out did not show the device's {value} dB (screens: {now} now, "
                          f"{earlier} before); {self.context()}")

        rate = status["nominal_rate"]["output"]
        self.assertEqual(panel.ticks("Config", "Sample rate"), [r == rate for r in panel.RATES], f"rate {rate}")

        if status["loopback_mode"] is not None:
            wait_until(lambda: (self.user.settings() or {}).get("loopback") == str(status["loopback_mode"]),
                       timeout=15, message=f"the stored loopback mode {status['loopback_mode']}")


if __name__ == "__main__":
    unittest.main()
