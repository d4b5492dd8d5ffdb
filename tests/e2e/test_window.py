"""The panel's window as the window manager and the user handle it: resized
from its own corner within its limits and proportions with every control
staying on its picture element, and kept above other windows on request."""

import time
import unittest

import picture as pic
from harness import Scenario, drag_corner, wait_until, window_geometry

LIMITS = ((226, 290), (452, 580))


class WindowScenario(Scenario):
    def start(self):
        self.panel = self.start_panel()
        size = self.panel.picture_size()
        self.panel.wait_for_screen(lambda s: pic.knob_centre(s, "inLeft", size) is not None, message="the controls")
        return self.panel


class CornerResize(WindowScenario):
    def assert_within_limits(self, size):
        (min_w, min_h), (max_w, max_h) = LIMITS
        w, h = size
        self.assertTrue(min_w <= w <= max_w and min_h <= h <= max_h, size)
        # The picture's proportions, to the pixel.
        self.assertLessEqual(abs(w * 290 - h * 226), 290, size)

    def assert_mute_on_its_element(self, size):
        """The lit face appears exactly where the picture has the button."""
        panel = self.panel
        for mute, side in pic.MUTES.items():
            before = panel.screenshot()
            panel.click(*pic.centre(mute, size))
            panel.wait_for_status(lambda s: s["mute"][side] == [1, 1], message=f"{side} muted")
            after = panel.wait_for_screen(lambda s: pic.mute_lit(s, mute, size), message=f"{mute} lit")
            left, top, right, bottom = pic.lit_face(mute)
            sx, sy = size[0] / pic.NATIVE[0], size[1] / pic.NATIVE[1]
            expected = (left * sx, pic.MENU_STRIP + top * sy, right * sx, pic.MENU_STRIP + bottom * sy)
            changed = pic.changed_box(before, after)
            for got, want in zip(changed, expected):
                self.assertAlmostEqual(got, want, delta=2, msg=f"{mute} at {size}: {changed} vs {expected}")
            panel.click(*pic.centre(mute, size))
            panel.wait_for_status(lambda s: s["mute"][side] == [0, 0], message=f"{side} unmuted")
            panel.wait_for_screen(lambda s: not pic.mute_lit(s, mute, size), message=f"{mute} unlit")

    def assert_readouts_and_faders_on_their_elements(self, size, value):
        """A new value changes the screen only inside the read-out's field and
        the fader's slot, and the knob stands at the value."""
        panel = self.panel
        for channel, (group, _, side, index) in pic.CHANNELS.items():
            before = panel.screenshot()
            panel.tool("set", "volume", side, index + 1, value)
            after = panel.wait_for_screen(
                lambda s: abs((pic.fader_value(s, channel, size) or 99) - value) <= pic.fader_tolerance(size)
                and not pic.same(pic.readout(s, channel, size), pic.readout(before, channel, size)),
                message=f"{channel} at {value} dB")
            for element in (channel, group):
                x, y, w, h = pic.rect(element, size)
                part = before.crop((x, y, x + w, y + h)), after.crop((x, y, x + w, y + h))
                self.assertIsNotNone(pic.changed_box(*part), f"{element} unchanged at {size}")
            # Nothing changed outside the fader group and the read-out below it.
            (gx, gy, gw, _), (lx, ly, lw, lh) = pic.rect(group, size), pic.rect(channel, size)
            left, top, right, bottom = pic.changed_box(before, after)
            self.assertTrue(min(gx, lx) - 1 <= left and right <= max(gx + gw, lx + lw) + 1
                            and gy - 1 <= top and bottom <= ly + lh + 1,
                            f"{channel} changed {left, top, right, bottom} at {size}")
            panel.tool("set", "volume", side, index + 1, 0)
            panel.wait_for_screen(lambda s: abs((pic.fader_value(s, channel, size) or 99)) <= pic.fader_tolerance(size),
                                  message=f"{channel} back at 0 dB")

    def test_the_corner_resizes_within_the_limits_and_the_controls_follow(self):
        panel = self.start()
        self.assertEqual(panel.picture_size(), (316, 405))
        # (drag of the corner in screen pixels, the size expected or None for
        # any size within the limits)
        cases = [
            ((-300, -300), LIMITS[0]),   # beyond the smallest
            ((400, 400), LIMITS[1]),     # beyond the largest
            ((-90, -120), None),         # back, somewhere between
        ]
        for index, (drag, expected) in enumerate(cases):
            with self.subTest(drag=drag):
                before = panel.picture_size()
                panel.resize_from_corner(*drag)
                size = panel.picture_size()
                self.assertNotEqual(size, before)
                if expected:
                    self.assertEqual(size, expected)
                self.assert_within_limits(size)
                self.assert_mute_on_its_element(size)
                self.assert_readouts_and_faders_on_their_elements(size, -35.5 - index)


class DialogCornerResize(WindowScenario):
    def test_the_loopback_dialog_keeps_its_proportions_and_its_buttons_work(self):
        panel = self.start()
        panel.choose("Loopback", "Loopback")
        dialog = panel.find_settled_window("^Loopback$")
        panel.wait_for_status(lambda s: s["loopback_mode"] == 0, message="mode 0 sent")
        # (drag of the corner, the button then clicked: the mode it selects)
        for drag, mode in (((-200, -200), 1), ((60, 10), 0)):
            with self.subTest(drag=drag):
                w = window_geometry(self.desktop, dialog)[2]
                drag_corner(self.desktop, dialog, *drag)
                wait_until(lambda: window_geometry(self.desktop, dialog)[2] != w, message="the dialog resized")
                _, _, w, h = settled(lambda: window_geometry(self.desktop, dialog))
                self.assertTrue(214 <= w <= 314 and 229 <= h <= 322, (w, h))
                self.assertLessEqual(abs(w * 322 - h * 314), 322, (w, h))
                # The button where the picture has it at this size.
                bx, by = (15 + 21) * w / 314, ((97 if mode else 206) + 21) * h / 322
                self.desktop.click(dialog, int(bx), int(by))
                panel.wait_for_status(lambda s: s["loopback_mode"] == mode, message=f"mode {mode} sent")


class AlwaysOnTop(WindowScenario):
    def toggle(self, above):
        panel = self.panel
        panel.choose("File", "Always on top")
        wait_until(lambda: ("_NET_WM_STATE_ABOVE" in panel.wm_state()) == above,
                   message=f"_NET_WM_STATE_ABOVE {'set' if above else 'cleared'}")
        # The new native window is framed afresh and may be put back in place
        # a moment later; a person waits for the window to stand still.
        panel.geometry(settle=0.5)

    def test_the_menu_command_sets_and_clears_the_window_manager_state(self):
        panel = self.start()
        self.assertNotIn("_NET_WM_STATE_ABOVE", panel.wm_state())
        for above in (True, False, True):
            with self.subTest(above=above):
                self.toggle(above)
                self.assertEqual(panel.ticks("File"), [above, False, False])

    # The framework makes a new native window for the change, which the window
    # manager frames afresh.
    def test_the_window_stays_where_it_was(self):
        panel = self.start()
        geometry = panel.geometry()
        for above in (True, False):
            self.toggle(above)
            wait_until(lambda: panel.geometry() == geometry, timeout=5,
                       message=f"the window back at {geometry}, it is at {panel.geometry()}")


def settled(measure):
    """A measurement once two readings a moment apart agree."""
    previous = None
    for _ in range(50):
        current = measure()
        if current == previous:
            return current
        previous = current
        time.sleep(0.2)
    return current


if __name__ == "__main__":
    unittest.main()
