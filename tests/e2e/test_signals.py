"""Termination signals as a session sends them: a logout (SIGHUP), Ctrl+C
(SIGINT) or a plain kill (SIGTERM) quit the panel through its normal
shutdown, so the window's place is saved as on Close; more signals while the
panel goes change nothing."""

import signal
import time

from harness import Scenario, wait_until


class TerminationSignals(Scenario):
    def moved_panel(self):
        """A panel whose window has been moved away from where it opened."""
        panel = self.start_panel()
        opened = panel.geometry()
        self.desktop.xdotool("windowmove", panel.window, 200, 150)
        wait_until(lambda: panel.geometry()[:2] != opened[:2], message="the window to move")
        return panel, panel.geometry()

    def stored_position(self):
        # "x y w h frame top left bottom right": the content area first.
        return tuple(int(t) for t in self.user.settings()["WindowPosition"].split()[:4])

    def test_each_signal_quits_through_the_normal_shutdown(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                self.tearDown()
                self.setUp()
                panel, placed = self.moved_panel()
                panel.process.send_signal(sig)
                self.assertEqual(panel.wait_exit(), 0)
                self.assertEqual(self.stored_position(), placed)

    def test_signals_arriving_while_the_panel_goes_change_nothing(self):
        panel, placed = self.moved_panel()
        # The first starts the shutdown; the rest arrive while the window,
        # the application and the framework go away.
        deadline = time.monotonic() + 15
        while panel.process.poll() is None and time.monotonic() < deadline:
            panel.process.send_signal(signal.SIGTERM)
            time.sleep(0.002)
        self.assertEqual(panel.wait_exit(), 0)
        self.assertEqual(self.stored_position(), placed)
