"""The panel from the keyboard alone, with real key presses: Tab to a fader
and the Page keys, Space on a mute button, Shift moving a pair, the menus
from F10 and Alt with a letter, Escape on the dialogs, Ctrl+Q; what the
device receives, what the window shows, and the focus mark that shows
while the keyboard is in use."""

import time
import unittest

import picture as pic
from harness import Panel, Scenario, visible_popups, wait_until

# The focus mark's amber ring (widgets/KeyboardFocusMark.h).
MARK = (0xE3, 0xB3, 0x3A)


def is_mark(pixel):
    return all(abs(a - b) <= 24 for a, b in zip(pixel, MARK))


class KeyboardScenario(Scenario):
    def start(self, **env):
        self.panel = self.start_panel(**env)
        self.size = self.panel.picture_size()
        self.panel.wait_for_screen(lambda s: all(pic.knob_centre(s, c, self.size) is not None for c in pic.CHANNELS),
                                   message="the controls")
        # The window has the keyboard once it is the active one (a click on
        # the logo, where no control is, as a person brings it forward).
        self.panel.activate()
        return self.panel

    def keys(self, *names):
        self.desktop.xdotool("key", "--delay", "50", *names)

    def mark_pixels(self, shot, channel):
        """The amber of the focus mark on and around a fader's knob."""
        x, (_, gy, _, gh) = pic.fader_column(channel, self.size)
        y = pic.fader_value(shot, channel, self.size)
        y = int(pic.knob_y(y if y is not None else 0.0, channel, self.size))
        half = int(pic.KNOB_HEIGHT * gh)
        return sum(is_mark(shot.getpixel((cx, cy)))
                   for cx in range(x - 15, x + 16) for cy in range(max(gy, y - half), min(gy + gh, y + half)))

    def fader_near(self, shot, channel, value):
        shown = pic.fader_value(shot, channel, self.size)
        return shown is not None and abs(shown - value) <= pic.fader_tolerance(self.size)


class Faders(KeyboardScenario):
    def test_tab_to_the_first_output_fader_and_page_down_twice_sets_minus_12_db(self):
        panel = self.start()
        # What the read-out shows for -12 dB, as a change made elsewhere puts it there.
        panel.tool("set", "volume", "output", 1, -12)
        minus_12 = pic.readout(panel.wait_for_screen(lambda s: self.fader_near(s, "outLeft", -12.0),
                                                     message="-12 dB from the device"), "outLeft", self.size)
        panel.tool("set", "volume", "output", 1, 0)
        panel.wait_for_screen(lambda s: not pic.same(pic.readout(s, "outLeft", self.size), minus_12),
                              message="0 dB again")

        # Input left, input right, input mute, output left.
        self.keys("Tab", "Tab", "Tab", "Tab", "Next", "Next")

        status = panel.wait_for_status(lambda s: s["volume_db"]["output"] == [-12.0, 0.0], message="-12 dB")
        self.assertEqual(status["volume_db"]["input"], [0.0, 0.0])
        shot = panel.wait_for_screen(lambda s: pic.same(pic.readout(s, "outLeft", self.size), minus_12)
                                     and self.fader_near(s, "outLeft", -12.0), message="the -12 dB read-out")
        # The focused fader carries the mark; the others do not.
        self.assertGreater(self.mark_pixels(shot, "outLeft"), 20)
        for channel in ("inLeft", "inRight", "outRight"):
            self.assertEqual(self.mark_pixels(shot, channel), 0, channel)

        # A click takes the mark away and leaves the fader where it is.
        panel.click(panel.geometry()[2] // 2, pic.MENU_STRIP + 20)
        panel.wait_for_screen(lambda s: self.mark_pixels(s, "outLeft") == 0, message="the mark to go")
        # The next key brings it back, on the fader that kept the keyboard.
        self.keys("Up")
        panel.wait_for_status(lambda s: s["volume_db"]["output"] == [-11.5, 0.0], message="-11.5 dB")
        panel.wait_for_screen(lambda s: self.mark_pixels(s, "outLeft") > 20, message="the mark again")

    def test_a_key_with_shift_on_a_fader_moves_its_partner_as_the_link_area_does(self):
        panel = self.start()
        panel.tool("set", "volume", "input", 1, -10)
        panel.tool("set", "volume", "input", 2, -20)
        panel.wait_for_screen(lambda s: self.fader_near(s, "inLeft", -10.0) and self.fader_near(s, "inRight", -20.0),
                              message="the faders apart")

        # Input left; both go a page up from the lower of the two.
        self.keys("Tab", "shift+Prior")
        panel.wait_for_status(lambda s: s["volume_db"]["input"] == [-14.0, -14.0], message="both at -14 dB")
        panel.wait_for_screen(lambda s: self.fader_near(s, "inLeft", -14.0) and self.fader_near(s, "inRight", -14.0),
                              message="both knobs at -14 dB")

        # Without Shift the focused fader moves alone.
        self.keys("Down")
        status = panel.wait_for_status(lambda s: s["volume_db"]["input"] == [-14.5, -14.0], message="-14.5 dB")
        self.assertEqual(status["volume_db"]["output"], [0.0, 0.0])


class Buttons(KeyboardScenario):
    def test_space_on_the_input_mute_button_mutes_both_input_channels(self):
        panel = self.start()
        # Input left, input right, input mute.
        self.keys("Tab", "Tab", "Tab", "space")
        status = panel.wait_for_status(lambda s: s["mute"]["input"] == [1, 1], message="the input muted")
        self.assertEqual(status["mute"]["output"], [0, 0])
        panel.wait_for_screen(lambda s: pic.mute_lit(s, "muteIn", self.size)
                              and not pic.mute_lit(s, "muteOut", self.size), message="the lit input mute")

        # Return presses it too: sound again.
        self.keys("Return")
        panel.wait_for_status(lambda s: s["mute"]["input"] == [0, 0], message="the input unmuted")
        panel.wait_for_screen(lambda s: not pic.mute_lit(s, "muteIn", self.size), message="the unlit input mute")


    def test_a_held_key_presses_a_mute_button_once(self):
        """The window system repeats a held key's press (after about 0.66 s,
        25 times a second); the button is pressed once, not flipped on and
        off for as long as the key is down."""
        panel = self.start()
        self.keys("Tab", "Tab", "Tab")
        seen = []
        self.desktop.xdotool("keydown", "Return")
        try:
            held = time.monotonic()
            # The hand stays on the key well past the start of its repeats.
            while time.monotonic() - held < 1.6:
                seen.append(panel.status()["mute"]["input"])
        finally:
            self.desktop.xdotool("keyup", "Return")
        panel.wait_for_status(lambda s: s["mute"]["input"] == [1, 1], message="the input muted")
        muted_at = seen.index([1, 1]) if [1, 1] in seen else len(seen)
        self.assertEqual(seen[muted_at:], [[1, 1]] * (len(seen) - muted_at), "the mute came and went while held")
        panel.wait_for_screen(lambda s: pic.mute_lit(s, "muteIn", self.size), message="the lit input mute")
        self.assertEqual(panel.status()["mute"]["input"], [1, 1])


class MenusAndDialogs(KeyboardScenario):
    def wait_for_popup(self, title, before=()):
        """The popup menu that opened, once it shows its items."""
        window = wait_until(lambda: next(iter(set(visible_popups(self.desktop)) - set(before)), None),
                            message=f"the {title} menu")
        self.panel.popup(window, Panel.MENUS[title], f"the {title} menu")
        return window

    def wait_for_keyboard(self, window, what):
        wait_until(lambda: self.desktop.xdotool("getwindowfocus", check=False).strip() == window,
                   message=f"{what} to have the keyboard")

    def test_f10_right_right_down_return_opens_the_loopback_dialog_and_escape_closes_it(self):
        panel = self.start()
        self.keys("F10")
        file_menu = self.wait_for_popup("File")
        self.keys("Right")
        config_menu = self.wait_for_popup("Config", [file_menu])
        self.keys("Right")
        self.wait_for_popup("Loopback", [config_menu])
        self.keys("Down", "Return")

        dialog = panel.find_settled_window("^Loopback$")
        self.wait_for_keyboard(dialog, "the loopback dialog")
        # The stored mode (0 on a first start) is sent as the dialog opens.
        panel.wait_for_status(lambda s: s["loopback_mode"] == 0, message="loopback mode 0")

        # Its buttons from the keyboard: Tab goes to the lower one (mode 0),
        # Tab again to the upper one, and Space selects mode 1.
        self.keys("Tab", "Tab", "space")
        panel.wait_for_status(lambda s: s["loopback_mode"] == 1, message="loopback mode 1")

        self.keys("Escape")
        wait_until(lambda: "Loopback" not in panel.visible_windows(), message="the dialog to close")

        # The keyboard is the panel's again: Tab to the first fader, Down.
        self.wait_for_keyboard(panel.live_window(), "the panel")
        self.keys("Tab", "Down")
        panel.wait_for_status(lambda s: s["volume_db"]["input"] == [-0.5, 0.0], message="input left at -0.5 dB")

    def test_alt_with_a_titles_letter_opens_its_menu_and_ctrl_q_quits(self):
        panel = self.start()
        for letter, title in (("c", "Config"), ("l", "Loopback"), ("f", "File")):
            with self.subTest(letter=letter):
                self.keys(f"alt+{letter}")
                self.wait_for_popup(title)
                self.keys("Escape")
                wait_until(lambda: not visible_popups(self.desktop), message="the menu to close")

        # The about box from its menu; Escape closes it and the keyboard comes back.
        self.keys("alt+h")
        self.wait_for_popup("Help")
        self.keys("Down", "Return")
        about = panel.find_settled_window("^About VT-R4$")
        self.wait_for_keyboard(about, "the about box")
        self.keys("Escape")
        wait_until(lambda: "About VT-R4" not in panel.visible_windows(), message="the about box to close")
        self.wait_for_keyboard(panel.live_window(), "the panel")

        # Ctrl+Q quits as Close does, keeping the window's place.
        self.keys("ctrl+q")
        self.assertEqual(panel.wait_exit(), 0)
        self.assertIn("WindowPosition", self.user.settings())


if __name__ == "__main__":
    unittest.main()
