"""The level meters as a user sees them on the virtual hardware: the signal
generator's tone read off the screen, the fall back to dark, and when
nothing is measured at all (the menu item off, the window minimised)."""

import picture as pic
from harness import SLOWDOWN, Scenario, wait_until

# The bound for a level to show, from the tone's start.
SHOWN_WITHIN = 0.5 * SLOWDOWN
TOLERANCE_DB = 1.5
SIDES = {"input": ("inLeft", "inRight"), "output": ("outLeft", "outRight")}


class LevelMeters(Scenario):
    def shows(self, levels):
        """The screenshot shows each meter at its level (None: dark)."""
        size = self.panel.picture_size()

        def check(shot):
            for meter, wanted in levels.items():
                shown = pic.meter_level(shot, meter, size)
                if (shown is None) != (wanted is None):
                    return False
                if wanted is not None and abs(shown - wanted) > TOLERANCE_DB:
                    return False
            return True
        return check

    def measuring(self):
        return self.panel.status()["metering"]

    def test_the_meters_show_the_generators_tone_and_measure_only_while_seen(self):
        self.panel = self.start_panel()
        panel = self.panel
        panel.wait_for_status(lambda s: s["metering"] == {"input": True, "output": True},
                              message="both sides measured while the window shows")
        panel.wait_for_screen(self.shows({m: None for m in pic.METERS}), message="dark meters at rest")

        # A tone on each side, read off the screen within the bound.
        panel.tool("signal", "input", "-12", "-30")
        panel.wait_for_screen(self.shows({"inLeft": -12.0, "inRight": -30.0, "outLeft": None, "outRight": None}),
                              timeout=SHOWN_WITHIN, message="the input tone on the input meters")
        panel.tool("signal", "output", "-3", "-45")
        panel.wait_for_screen(self.shows({"inLeft": -12.0, "inRight": -30.0, "outLeft": -3.0, "outRight": -45.0}),
                              timeout=SHOWN_WITHIN, message="the output tone on the output meters")

        # Silence: the bar sinks back (about 1 dB a step) and goes dark.
        panel.tool("signal", "input", "off")
        panel.wait_for_screen(self.shows({"inLeft": None, "inRight": None, "outLeft": -3.0, "outRight": -45.0}),
                              message="the input meters dark after the tone")

        # Off in the Config menu: nothing measured, dark, kept in the file.
        panel.choose("Config", "Level meters")
        panel.wait_for_status(lambda s: s["metering"] == {"input": False, "output": False},
                              message="nothing measured with the meters off")
        panel.wait_for_screen(self.shows({m: None for m in pic.METERS}), message="dark meters when off")
        wait_until(lambda: (self.user.settings() or {}).get("levelMeters") == "0", timeout=10.0 * SLOWDOWN,
                   message="the setting saved")
        self.assertEqual(panel.ticks("Config"), [False, False, False])

        panel.choose("Config", "Level meters")
        panel.wait_for_screen(self.shows({"inLeft": None, "inRight": None, "outLeft": -3.0, "outRight": -45.0}),
                              message="the output tone again with the meters on")
        self.assertEqual(panel.ticks("Config"), [False, False, True])

        # Minimised: nothing measured; restored: measured and shown again.
        window = panel.live_window()
        self.desktop.xdotool("windowminimize", window)
        panel.wait_for_status(lambda s: s["metering"] == {"input": False, "output": False},
                              message="nothing measured while minimised")
        self.desktop.xdotool("windowactivate", window)
        panel.wait_for_status(lambda s: s["metering"] == {"input": True, "output": True},
                              message="measured again once restored")
        panel.wait_for_screen(self.shows({"inLeft": None, "inRight": None, "outLeft": -3.0, "outRight": -45.0}),
                              message="the output tone after the restore")
