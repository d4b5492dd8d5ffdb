"""The application shell as a user meets it: first start, the verbs, the
single instance, the stored window position."""

import os
import pwd
import socket
import subprocess
import time
import unittest

import picture as pic
from harness import MENU_STRIP, PANEL, Scenario, wait_until


class FirstStart(Scenario):
    def test_window_is_titled_and_opens_centred_at_the_default_size(self):
        panel = self.start_panel()
        x, y, w, h = panel.geometry()
        self.assertEqual((w, h - MENU_STRIP), (316, 405))
        self.assertAlmostEqual(x + w / 2, self.desktop.width / 2, delta=2)

    def test_shutdown_as_first_instance_creates_no_window_and_no_settings(self):
        panel = self.start_panel("/shutdown", wait_for_window=False)
        self.assertEqual(panel.wait_exit(), 0)
        self.assertFalse(os.path.exists(self.user.settings_file))
        self.assertNotIn("POS:", panel.output())

    def test_init_as_first_instance_quits_and_stores_the_centred_default(self):
        panel = self.start_panel("/INIT", wait_for_window=False)
        self.assertEqual(panel.wait_exit(), 0)
        tokens = self.user.settings()["WindowPosition"].split()
        w, h = int(tokens[2]), int(tokens[3])
        self.assertEqual((w, h - MENU_STRIP), (316, 405))
        self.assertAlmostEqual(int(tokens[0]) + w / 2, self.desktop.width / 2, delta=2)

    def test_diagnostics_are_printed_only_when_asked_for(self):
        # A resize and a re-plug, each of which has its diagnostic lines.
        lines = ["POS: Korr:", "gross", "Raw Device Removed called....", "Raw Device Added called....",
                 "Found device (vendor = 6088, product = 28687, release = 258)"]
        for debug in (None, "1"):
            with self.subTest(VTR4_DEBUG=debug):
                self.tearDown()
                self.setUp()
                panel = self.start_panel(**({"VTR4_DEBUG": debug} if debug else {}))
                size = panel.picture_size()
                panel.resize_from_corner(-60, -60)
                wait_until(lambda: panel.picture_size() != size, message="the resize")
                panel.tool("unplug")
                panel.tool("plug")
                shown = lambda: pic.knob_centre(panel.screenshot(), "inLeft", panel.picture_size()) is not None
                # The panel opens the device again once it has handled the plug.
                wait_until(lambda: panel.status()["usb_open"] and shown(), message="the re-plug handled")
                if debug:
                    for line in lines:
                        wait_until(lambda: line in panel.output(), message=line)
                else:
                    self.assertEqual(panel.output(), "")

    def test_default_followed_by_a_word_is_a_plain_start(self):
        self.user.write_settings({"WindowPosition": "100 120 400 537"})
        panel = self.start_panel("/default", "x")
        self.assertEqual(panel.geometry()[2], 400)


class StoredPosition(Scenario):
    def close_with_close_button(self, panel):
        self.desktop.run("wmctrl", "-i", "-c", panel.window)
        self.assertEqual(panel.wait_exit(), 0)

    def test_closing_and_reopening_restores_the_position(self):
        panel = self.start_panel()
        self.desktop.xdotool("windowmove", panel.window, 200, 150)
        wait_until(lambda: panel.geometry()[:2] != (0, 0), message="move")
        before = panel.geometry()
        # Twice: a window that lands a frame off creeps further at every start.
        for round in range(2):
            self.close_with_close_button(panel)
            panel = self.start_panel()
            wait_until(lambda: panel.geometry() == before, timeout=5,
                       message=f"round {round}: restored {before}, got {panel.geometry()}")
            # And it stays there once the panel has let go of it.
            time.sleep(1.5)
            self.assertEqual(panel.geometry(), before, f"round {round}")

    def test_restore_table(self):
        # (stored value, expected picture-area size or None for the default)
        cases = [
            ("300 200 452 604", (452, 580)),
            ("not a position", None),
            ("10 10 0 0", None),
            ("300 200 1000 1000", (452, 580)),
            ("300 200 100 100", (226, 290)),
        ]
        for stored, expected in cases:
            with self.subTest(stored=stored):
                self.tearDown()
                self.setUp()
                self.user.write_settings({"WindowPosition": stored})
                w, h = self.start_panel().geometry()[2:]
                self.assertEqual((w, h - MENU_STRIP), expected or (316, 405))


class SingleInstance(Scenario):
    def test_second_plain_launch_hands_over_and_exits(self):
        first = self.start_panel()
        second = self.start_panel(wait_for_window=False)
        self.assertEqual(second.wait_exit(), 0)
        self.assertIsNone(first.process.poll())

    def test_shutdown_and_init_to_a_running_panel_make_it_quit(self):
        for verb in ["/shutdown", "/init"]:
            with self.subTest(verb=verb):
                first = self.start_panel()
                second = self.start_panel(verb, wait_for_window=False)
                self.assertEqual(second.wait_exit(), 0)
                self.assertEqual(first.wait_exit(), 0)

    def test_default_to_a_running_panel_resets_its_window_and_keeps_it_running(self):
        first = self.start_panel()
        self.desktop.xdotool("windowsize", first.window, 400, 537)
        wait_until(lambda: first.geometry()[2] == 400, message="resize")
        second = self.start_panel("/Defaults", wait_for_window=False)
        self.assertEqual(second.wait_exit(), 0)
        wait_until(lambda: first.geometry()[2] == 316, message="factory window size")
        self.assertIsNone(first.process.poll())

    def test_stale_socket_from_a_crashed_panel_is_recovered(self):
        crashed = self.start_panel()
        crashed.process.kill()
        crashed.process.wait()
        self.assertTrue(os.path.exists(os.path.join(self.user.runtime, "vtr4-panel.sock")))
        fresh = self.start_panel()
        second = self.start_panel(wait_for_window=False)
        self.assertEqual(second.wait_exit(), 0)
        self.assertIsNone(fresh.process.poll())

    @unittest.skipUnless(os.geteuid() == 0, "needs root to act as another user")
    def test_a_connection_from_another_user_is_refused(self):
        first = self.start_panel()
        other = pwd.getpwnam("nobody")
        # Let the other user reach the socket file itself.
        os.chmod(self.user.root, 0o711)
        os.chmod(self.user.runtime, 0o711)
        sock_path = os.path.join(self.user.runtime, "vtr4-panel.sock")
        os.chmod(sock_path, 0o777)
        script = ("import socket,sys\n"
                  "s=socket.socket(socket.AF_UNIX)\n"
                  f"s.connect({sock_path!r})\n"
                  "s.sendall(b'VT-R4 Panel//shutdown'); s.shutdown(socket.SHUT_WR)\n"
                  "print(s.recv(100))\n")
        result = subprocess.run(["/usr/bin/python3", "-c", script], capture_output=True, text=True,
                                user=other.pw_uid, group=other.pw_gid, timeout=10)
        # Refused: the panel hangs up without an answer.
        self.assertTrue(result.stdout.strip() == "b''" or "ConnectionResetError" in result.stderr
                        or "BrokenPipeError" in result.stderr, result.stderr)
        time.sleep(0.5)
        self.assertIsNone(first.process.poll())


if __name__ == "__main__":
    unittest.main()
