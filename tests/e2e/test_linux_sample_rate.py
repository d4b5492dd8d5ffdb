"""The Config menu's sample rate on a Linux machine's own hardware, as a user
meets it. There the rate is the audio server's: choosing one makes
PipeWire's graph run at it, and without PipeWire the program that plays
chooses. udev's side and /proc/asound come from a umockdev testbed, the
card's controls from a fake card; the audio server is a real headless
PipeWire daemon in the user's runtime folder, and pw-metadata the other
program on its settings."""

import os
import unittest

from harness import ANSWER_TIMEOUT, Panel, wait_until
from headless_pipewire import HeadlessPipeWire
from test_linux_hardware import CARD, LinuxHardwareScenario

# The interface's stream0 as the kernel's USB audio driver writes it, with
# nothing running: four 24-bit channels each way at six rates.
FORMAT = """    Format: S24_3LE
    Channels: 4
    Endpoint: 0x{endpoint} ({number} {direction}) (ASYNC)
    Rates: 44100, 48000, 88200, 96000, 176400, 192000
    Data packet interval: 125 us
    Bits: 24
    Channel map: FL FR RL RR
"""
STREAM0 = ("Vantrel Vantrel R4 at usb-0000:00:14.0-2, high speed : USB Audio\n"
           "\nPlayback:\n  Status: Stop\n  Interface 1\n    Altset 1\n"
           + FORMAT.format(endpoint="01", number=1, direction="OUT")
           + "\nCapture:\n  Status: Stop\n  Interface 2\n    Altset 1\n"
           + FORMAT.format(endpoint="82", number=2, direction="IN"))
CLOSED = "closed\n"

NOTICE = ("vtr4-panel: The sample rate cannot be set: no PipeWire audio server is running, so the rate is chosen "
          "by the program that plays. Start PipeWire to choose the rate here.")
ALERT = "^Sample rate$"


class LinuxSampleRate(LinuxHardwareScenario):
    def setUp(self):
        super().setUp()
        self.server = HeadlessPipeWire(self.user.runtime, os.path.join(self.user.root, "pipewire.log"))

    def tearDown(self):
        self.server.stop()
        super().tearDown()

    def start_with_the_interface(self):
        self.plug(announce=False)
        folder = os.path.join(self.testbed.get_root_dir(), "proc", "asound", f"card{CARD}")
        for path, text in (("stream0", STREAM0), ("pcm0p/sub0/hw_params", CLOSED), ("pcm0c/sub0/hw_params", CLOSED)):
            os.makedirs(os.path.dirname(os.path.join(folder, path)), exist_ok=True)
            with open(os.path.join(folder, path), "w") as file:
                file.write(text)
        panel = self.start_on_linux()
        panel.wait_for_screen(self.shows_controls, message="the controls")
        return panel

    def ticked_rates(self):
        ticks = self.panel.ticks("Config", "Sample rate")
        return [rate for rate, ticked in zip(Panel.RATES, ticks) if ticked]

    def wait_for_ticked(self, rate):
        seen = []

        def ticked():
            seen.append(self.ticked_rates())
            return seen[-1] == [rate]

        try:
            wait_until(ticked, timeout=ANSWER_TIMEOUT, message=f"the menu to tick {rate} Hz")
        except AssertionError as error:
            raise AssertionError(f"{error}; ticked in turn: {seen}") from None

    def wait_for_forced(self, rate):
        wait_until(lambda: self.server.setting("clock.force-rate") == str(rate), timeout=ANSWER_TIMEOUT,
                   message=f"the server's clock.force-rate at {rate}")

    def test_choosing_a_rate_makes_the_servers_graph_run_at_it(self):
        self.server.start()
        panel = self.start_with_the_interface()
        # Nothing plays: the server's default rate, and the arrival pinned nothing.
        self.assertEqual(self.ticked_rates(), [48000])
        self.assertEqual(self.server.setting("clock.force-rate"), "0")

        panel.choose("Config", "Sample rate", rate=96000)
        self.wait_for_forced(96000)
        self.assertEqual(self.ticked_rates(), [96000])

        # Another program moves the server: the menu follows.
        self.server.set_setting("clock.force-rate", 88200)
        self.wait_for_ticked(88200)

        panel.choose("Config", "Factory Defaults")
        self.wait_for_forced(48000)
        self.assertEqual(self.ticked_rates(), [48000])
        self.assertNotIn(NOTICE, panel.output())
        self.assertIsNone(panel.find_window(ALERT))

    def test_without_a_server_the_panel_says_once_that_the_program_that_plays_chooses(self):
        panel = self.start_with_the_interface()
        # The first rate the interface lists.
        self.assertEqual(self.ticked_rates(), [44100])

        panel.choose("Config", "Sample rate", rate=96000)
        alert = panel.find_settled_window(ALERT)
        self.assertEqual(panel.output().count(NOTICE), 1)
        # Closed as a person does, with Return on its button.
        self.desktop.xdotool("windowactivate", "--sync", alert)
        self.desktop.xdotool("key", "Return")
        wait_until(lambda: panel.find_window(ALERT) is None, timeout=ANSWER_TIMEOUT, message="the alert to close")
        self.assertEqual(self.ticked_rates(), [44100])

        # Said once: another choice fails quietly.
        panel.choose("Config", "Sample rate", rate=88200)
        self.assertEqual(self.ticked_rates(), [44100])  # a round trip through the panel's message loop
        self.assertIsNone(panel.find_window(ALERT))
        self.assertEqual(panel.output().count(NOTICE), 1)

        # A server started now is found, and the menu sets it.
        self.server.start()
        self.wait_for_ticked(48000)
        panel.choose("Config", "Sample rate", rate=96000)
        self.wait_for_forced(96000)
        self.assertEqual(self.ticked_rates(), [96000])


if __name__ == "__main__":
    unittest.main()
