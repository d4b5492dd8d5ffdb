"""The application shell as a user meets it: first start, the verbs, the
single instance, the stored window position."""

import os
import pwd
import select
import shutil
import signal
import socket
import subprocess
import threading
import time
import unittest

import picture as pic
from harness import MENU_STRIP, PANEL, SLOWDOWN, TOOL, Desktop, Panel, Scenario, wait_until

# A later launch gives up on a running panel that does not answer after this
# long in all; one that is answered exits with status 0 before it.
LAUNCH_DEADLINE = 10.0
# A request to the panel's sockets must be whole within a second.
REQUEST_DEADLINE = 1.0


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


class StoredPositionOutOfReach(Scenario):
    def use_screen(self, size):
        if (self.desktop.width, self.desktop.height) != size:
            self.desktop.close()
            self.desktop = Desktop(*size)

    def reachable(self, panel):
        """The title bar and the menu strip lie on the screen."""
        x, y, w, _ = panel.geometry()
        left, right, top, _ = panel.frame_extents()
        return (x - left >= 0 and y - top >= 0
                and x + w + right <= self.desktop.width and y + MENU_STRIP <= self.desktop.height)

    def assert_comes_up_reachable(self, panel, stored):
        wait_until(lambda: self.reachable(panel), message=f"{stored}: reachable, at {panel.geometry()}")
        # And it stays there once the panel has let go of it.
        time.sleep(1.5)
        self.assertTrue(self.reachable(panel), f"{stored}: at {panel.geometry()}")

    def test_a_saved_place_out_of_reach_comes_up_reachable_and_is_saved_so(self):
        # (stored value, screen size, whether the whole window must fit it)
        cases = [
            ("99999999999 99999999999 99999999999 99999999999", (1280, 1024), False),
            ("1245 990 316 429", (1280, 1024), False),
            ("-407 -546 316 429", (1280, 1024), False),
            ("300 5000 316 429 frame 23 1 4 1", (1280, 1024), False),
            # Taller than the screen: smaller, within the size rules.
            ("100 100 452 604", (640, 480), True),
        ]
        for stored, screen, fits in cases:
            with self.subTest(stored=stored, screen=screen):
                self.tearDown()
                self.setUp()
                self.use_screen(screen)
                self.user.write_settings({"WindowPosition": stored})
                panel = self.start_panel()
                self.assert_comes_up_reachable(panel, stored)
                x, y, w, h = panel.geometry()
                _, _, top, bottom = panel.frame_extents()
                if fits:
                    self.assertLessEqual(y + h + bottom, self.desktop.height, (x, y, w, h))
                picture = h - MENU_STRIP
                self.assertTrue(226 <= w <= 452 and 290 <= picture <= 580, (w, picture))
                self.assertLessEqual(abs(w * 290 - picture * 226), 290, (w, picture))

                # What is saved at the quit comes up reachable again.
                self.desktop.run("wmctrl", "-i", "-c", panel.window)
                self.assertEqual(panel.wait_exit(), 0)
                saved = self.user.settings()["WindowPosition"]
                self.assert_comes_up_reachable(self.start_panel(), saved)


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


def connected(path, timeout=10.0):
    """A client socket. While the server's backlog is full the connect is
    tried again, for a while: a blocking one would wait for ever on a server
    that takes no more connections."""
    deadline = time.monotonic() + timeout
    while True:
        sock = socket.socket(socket.AF_UNIX)
        sock.setblocking(False)
        try:
            sock.connect(path)
            sock.setblocking(True)
            return sock
        except BlockingIOError:
            sock.close()
            if time.monotonic() > deadline:
                raise AssertionError(f"{path} took no connection within {timeout} s") from None
            time.sleep(0.01)


class DrippingClient:
    """A client that sends one byte every 0.9 s to a socket, each well inside
    a one-second limit per read, until it is stopped or the other side hangs
    up."""

    def __init__(self, path):
        self.sock = connected(path)
        self.dropped = threading.Event()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping.is_set():
            try:
                self.sock.send(b"V")
                readable, _, _ = select.select([self.sock], [], [], 0.9)
                if readable and not self.sock.recv(64):
                    self.dropped.set()
                    return
            except OSError:
                self.dropped.set()
                return

    def close(self):
        self.stopping.set()
        self.thread.join()
        self.sock.close()


class SlowClients(Scenario):
    """A client that drips its request, or holds connections open, delays
    neither a second launch, nor /shutdown, nor the panel's end, nor the
    virtual hardware's tool."""

    def setUp(self):
        super().setUp()
        self.clients = []
        self.held = []

    def tearDown(self):
        for client in self.clients:
            client.close()
        for sock in self.held:
            sock.close()
        super().tearDown()

    def socket_path(self, name):
        return os.path.join(self.user.runtime, name)

    def drip(self, name):
        client = DrippingClient(self.socket_path(name))
        self.clients.append(client)
        return client

    def wait_exit(self, panel, timeout, what):
        try:
            return panel.wait_exit(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.fail(f"{what} still running after {timeout} s")

    def test_dripping_and_held_connections_hold_up_no_launch(self):
        first = self.start_panel()
        dripping = self.drip("vtr4-panel.sock")
        for _ in range(50):
            self.held.append(connected(self.socket_path("vtr4-panel.sock")))

        second = self.start_panel(wait_for_window=False)
        self.assertEqual(self.wait_exit(second, LAUNCH_DEADLINE + 10, "the second launch"), 0)
        self.assertIsNone(first.process.poll())
        wait_until(dripping.dropped.is_set, timeout=(REQUEST_DEADLINE + 2) * SLOWDOWN,
                   message="the dripping client dropped")

        # The virtual hardware's channel: the tool gives up after 5 s.
        self.drip("vtr4-virtual-hardware.sock")
        self.assertTrue(first.status()["present"])

        self.drip("vtr4-panel.sock")
        shutdown = self.start_panel("/shutdown", wait_for_window=False)
        self.assertEqual(self.wait_exit(shutdown, LAUNCH_DEADLINE + 10, "/shutdown"), 0)
        self.assertEqual(self.wait_exit(first, 15, "the panel told to shut down"), 0)

    def test_a_dripping_client_does_not_hold_up_the_end_on_a_signal(self):
        panel = self.start_panel()
        self.drip("vtr4-panel.sock")
        self.drip("vtr4-virtual-hardware.sock")
        time.sleep(0.3)
        panel.process.send_signal(signal.SIGTERM)
        self.assertEqual(self.wait_exit(panel, 15, "the panel after SIGTERM"), 0)


class RuntimeFolderFallback(Scenario):
    """Without a usable $XDG_RUNTIME_DIR the lock and the sockets go to a
    private folder in the user's home, which no other user can take first."""

    def fallback(self):
        return os.path.join(self.user.home, ".cache", "vtr4-panel")

    def check_runs_with_the_fallback(self, env):
        first = Panel(self.desktop, self.user, env=env)
        self.panels.append(first)
        out = first.output()
        notes = [line for line in out.splitlines() if "XDG_RUNTIME_DIR" in line]
        self.assertEqual(len(notes), 1, out)
        self.assertIn(self.fallback(), notes[0])
        self.assertNotIn("without the single-instance guard", out)
        self.assertEqual(os.stat(self.fallback()).st_mode & 0o777, 0o700)

        # The guard works there: a second launch hands over, quietly.
        second = Panel(self.desktop, self.user, env=env, wait_for_window=False)
        self.panels.append(second)
        self.assertEqual(second.wait_exit(), 0)
        self.assertEqual(second.output(), "")
        self.assertIsNone(first.process.poll())

        # And the tool finds the panel's virtual hardware there.
        tool = subprocess.run([TOOL, "status"], env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(tool.returncode, 0, tool.stderr)

    def env_with(self, runtime):
        env = self.user.env(self.desktop)
        if runtime is None:
            env.pop("XDG_RUNTIME_DIR")
        else:
            env["XDG_RUNTIME_DIR"] = runtime
        return env

    def test_an_unusable_runtime_folder_falls_back_to_a_private_one(self):
        private = os.path.join(self.user.root, "private")
        os.makedirs(private, mode=0o700)
        link = os.path.join(self.user.root, "link")
        os.symlink(private, link)
        open_to_all = os.path.join(self.user.root, "open")
        os.makedirs(open_to_all)
        os.chmod(open_to_all, 0o777)
        for label, runtime in (("a symlink", link), ("open to all", open_to_all)):
            with self.subTest(label):
                self.check_runs_with_the_fallback(self.env_with(runtime))
                for panel in self.panels:
                    panel.stop()
                self.panels = []

    @unittest.skipUnless(os.geteuid() == 0, "needs root to act as another user")
    def test_a_folder_another_user_made_in_tmp_does_not_stop_the_panel(self):
        # The fallback of old: another local user made it first.
        taken = f"/tmp/vtr4-{os.geteuid()}"
        if os.path.lexists(taken):
            self.skipTest(f"{taken} exists already")
        other = pwd.getpwnam("nobody")
        os.mkdir(taken, 0o755)
        try:
            os.chown(taken, other.pw_uid, other.pw_gid)
            self.check_runs_with_the_fallback(self.env_with(None))
        finally:
            shutil.rmtree(taken, ignore_errors=True)
