"""The panel at rest: with nothing changing and the pointer away, nothing
wakes it up (no display tick, no keep-alive paint), and the first click after
the rest still reaches the device and the screen."""

import os
import time
import unittest

import picture as pic
from harness import Scenario

# Longer than the three seconds after which the window's drawing buffer is
# let go, so that the first paint after the rest makes a new one.
SETTLE_SECONDS = 4.0
# How long the wake-ups are counted.
COUNT_SECONDS = 3.0
# A display tick alone is 60 to 100 wake-ups a second; at rest the panel's
# threads wake about once a second (a focus check, the message loop's own
# timeout).
MAX_WAKE_UPS_PER_SECOND = 10


def run_counts(pid):
    """Per watched thread, how often it has been put on a processor
    (schedstat's count of time slices): the message thread and the
    framework's timer thread, which a tick or a periodic paint wakes."""
    counts = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                slices = int(f.read().split()[2])
        except FileNotFoundError:
            continue
        if task == str(pid) or name == "JUCE Timer":
            counts[name] = slices
    return counts


class AtRest(Scenario):
    def test_the_panel_at_rest_is_not_woken_and_answers_the_first_click_after(self):
        panel = self.start_panel()
        size = panel.picture_size()
        panel.wait_for_screen(lambda s: all(pic.knob_centre(s, c, size) is not None for c in pic.CHANNELS),
                              message="the controls")
        self.desktop.xdotool("mousemove", 0, 0)

        time.sleep(SETTLE_SECONDS)
        before = run_counts(panel.process.pid)
        time.sleep(COUNT_SECONDS)
        after = run_counts(panel.process.pid)
        rates = {name: (after[name] - before.get(name, 0)) / COUNT_SECONDS for name in after}
        self.assertLess(sum(rates.values()), MAX_WAKE_UPS_PER_SECOND, f"wake-ups per second at rest: {rates}")

        panel.click(*pic.centre("muteIn", size))
        panel.wait_for_status(lambda s: s["mute"]["input"] == [1, 1], message="the input muted")
        panel.wait_for_screen(lambda s: pic.mute_lit(s, "muteIn", size), message="the input mute lit")


if __name__ == "__main__":
    unittest.main()
