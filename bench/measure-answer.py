#!/usr/bin/python3
"""How fast the panel's window answers a click while the machine is busy
around it, on the Linux backend, written to docs/PERFORMANCE.md under
"## Answer to input". The panel runs against the interface as the end-to-end
scenarios fake it: udev from a umockdev testbed, the sound card from the fake
ALSA card (tests/e2e/fake_alsa.py), usbfs from an ioctl handler
(tests/e2e/fake_usbfs.py) and the audio server a real headless PipeWire
(tests/e2e/headless_pipewire.py), in one X server with openbox.

The probe is a click on the output mute button as a person gives it (the
pointer rests on it, press, 80 ms, release, through XTest); the answer is the
time from the input event the window answers to (the press, or the release
when the press changed nothing) to the first changed pixels of the button,
grabbed in a tight loop. It is taken under four conditions:

  rest       nothing else happens (the machine's noise);
  send       a loopback send is in flight whose first USB request the device
             never answers, so the host gives up after its 1000 ms timeout
             (clicks 0.15 and 0.8 s after the click on a routing button of
             the Loopback dialog);
  arrival    the interface was just plugged in again (it must be, after the
             failed send): clicks as soon as the controls are back, then
             0.6 and 1.2 s later;
  restart    the PipeWire daemon is stopped and started again (clicks 0.1 and
             0.7 s after its stop, then 0.05, 0.65 and 1.25 s after its start
             began).

Clicks are at least 0.6 s apart, so that no two make a double click.

Nothing is asserted on the figures. --smoke makes one short pass that only
checks that every figure comes out (the `bench` test).

Usage: bench/measure-answer.py [--build-dir build] [--rounds 12] [--rest-trials 48]
                               [--doc docs/PERFORMANCE.md | --no-doc] [--smoke]
"""

import argparse
import os
import shlex
import statistics
import subprocess
import sys
import threading
import time

import measure_machine  # the machine's load and what it is
import measure_x11  # X11 queries over ctypes
import performance_doc  # the section of docs/PERFORMANCE.md each script owns

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
# The end-to-end scenarios' world, used as the bench's own.
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
PRELOAD = "libumockdev-preload.so.0"
HEADING = "## Answer to input"
FRAME_MS = 1000 / 60
HOLD_SECONDS = 0.08
GIVE_UP_SECONDS = 3.0
# Clicks at least 0.6 s apart: two presses within the framework's
# double-click time make a double click, which is not what is measured here.
SEND_OFFSETS = (0.15, 0.8)
ARRIVAL_OFFSETS = (0.0, 0.6, 1.2)
STOPPED_OFFSETS = (0.1, 0.7)
STARTED_OFFSETS = (0.05, 0.65, 1.25)
FAILURE = "The loopback routing could not be changed"
CONDITIONS = ("rest", "send", "arrival", "restart")


class Bench:
    """The panel in its world, and the probe."""

    def __init__(self):
        from headless_pipewire import HeadlessPipeWire
        from test_linux_hardware import LinuxHardwareScenario

        # The Linux scenarios' world (desktop, user, udev testbed, fake card,
        # usbfs), used as a fixture without their tests.
        class World(LinuxHardwareScenario):
            def runTest(self):
                pass

        self.world = World()
        self.world.setUp()
        self.server = HeadlessPipeWire(self.world.user.runtime, os.path.join(self.world.user.root, "pipewire.log"))
        self.x = None
        self.unanswered = []
        self.resolution = {}  # per condition: each answer's possible error, in seconds
        self.send_load = []  # per send: reap requests, this process's CPU seconds, seconds
        self.condition = None

    def start(self):
        w = self.world
        self.server.start()
        w.plug(announce=False)
        self.panel = w.start_on_linux()
        self.panel.wait_for_screen(w.shows_controls, message="the controls")
        self.x = measure_x11.Display(w.desktop.display)
        self.window = int(self.panel.window)
        import picture
        self.rect = picture.rect("muteOut", w.size)
        rx, ry, rw, rh = self.rect
        self.point = (rx + rw // 2, ry + rh // 2)

    def close(self):
        if self.x is not None:
            self.x.close()
        try:
            self.server.stop()
        finally:
            self.world.tearDown()

    # --- the probe -----------------------------------------------------------
    def answer(self):
        """Seconds from the click's press (or its release, when the press
        changed nothing) to the first changed pixels of the mute button; None
        when nothing changed within GIVE_UP_SECONDS (kept in unanswered, with
        the card's output switches before the click and then)."""
        x, xtst = self.x, measure_x11.libxtst
        x.move_pointer(self.window, *self.point)
        before = x.grab(self.window, *self.rect)
        switches = self.world.switches("Speaker")
        pressed = time.monotonic()
        xtst.XTestFakeButtonEvent(x.handle, 1, True, 0)
        measure_x11.libx11.XFlush(x.handle)
        released = None
        previous = (pressed, pressed)
        while True:
            start = time.monotonic()
            if released is None and start - pressed >= HOLD_SECONDS:
                xtst.XTestFakeButtonEvent(x.handle, 1, False, 0)
                measure_x11.libx11.XFlush(x.handle)
                released = time.monotonic()
                previous = (released, released)
                continue
            now = x.grab(self.window, *self.rect)
            end = time.monotonic()
            if now is not None and now != before:
                break
            previous = (start, end)
            if end - pressed > GIVE_UP_SECONDS:
                self.unanswered.append((self.condition, switches, self.world.switches("Speaker")))
                return None
        if released is None:
            time.sleep(max(0.0, pressed + HOLD_SECONDS - time.monotonic()))
            xtst.XTestFakeButtonEvent(x.handle, 1, False, 0)
            measure_x11.libx11.XFlush(x.handle)
        # The change came between the last unchanged grab and this one.
        seen = (sum(previous) / 2 + (start + end) / 2) / 2
        # How far the figure may be off: a probe slowed down (this process
        # also serves the usbfs fake) shows as a late answer too.
        self.resolution.setdefault(self.condition, []).append((end - previous[0]) / 2)
        return seen - (pressed if released is None else released)

    @staticmethod
    def cpu_seconds():
        times = os.times()
        return times.user + times.system

    def click_at(self, origin, offsets, into):
        for offset in offsets:
            time.sleep(max(0.0, origin + offset - time.monotonic()))
            self.record(into)

    def record(self, into):
        answer = self.answer()
        if answer is not None:
            into.append(answer)

    # --- the conditions ------------------------------------------------------
    def rest(self, trials, pause, into):
        self.condition = "rest"
        for _ in range(trials):
            time.sleep(pause)
            self.record(into)

    def loopback_windows(self):
        out = self.world.desktop.xdotool("search", "--onlyvisible", "--name", "^Loopback$", check=False)
        return out.split()

    def open_dialog(self):
        """The Loopback dialog, away from the panel; the send it makes on
        opening is let through."""
        given_back = self.given_back()
        self.panel.choose("Loopback", "Loopback")
        self.dialog = self.panel.find_settled_window("^Loopback$")
        self.world.desktop.xdotool("windowmove", self.dialog, 900, 100)
        try:
            self.wait_for_given_back(given_back, timeout=3)
        except AssertionError:
            pass  # nothing sent on opening

    def given_back(self):
        return self.world.usbfs.calls().count("attach")

    def wait_for_given_back(self, before, timeout=15):
        from harness import wait_until
        wait_until(lambda: self.given_back() > before, timeout=timeout,
                   message="the send to end with the driver given back")

    def send(self, into):
        """A loopback send whose first request the device never answers."""
        from harness import wait_until
        from test_menus import DIALOG_BUTTONS
        self.condition = "send"
        usbfs = self.world.usbfs
        if not self.loopback_windows():
            self.open_dialog()
        seen = len(usbfs.calls())
        given_back = self.given_back()
        told = self.panel.output().count(FAILURE)
        alerts = len(self.loopback_windows())
        usbfs.hold_transfers = True
        # Every send fails, so the device keeps mode 0 and the upper button
        # (mode 1) always asks for a change.
        self.world.desktop.xdotool("mousemove", "--window", self.dialog, *DIALOG_BUTTONS[1], "click", 1)
        began = time.monotonic()
        wait_until(lambda: any(c.startswith("control") for c in usbfs.calls()[seen:]), timeout=5,
                   message="the send's first request")
        reaps, cpu = usbfs.reaps, self.cpu_seconds()
        self.click_at(began, SEND_OFFSETS, into)
        self.send_load.append((usbfs.reaps - reaps, self.cpu_seconds() - cpu, time.monotonic() - began))
        self.wait_for_given_back(given_back)
        # The condition is what it says only if the host gave the request up.
        if "discard" not in usbfs.calls()[seen:]:
            raise RuntimeError(f"the send did not time out: usbfs saw {usbfs.calls()[seen:]}")
        usbfs.hold_transfers = False
        # The failure is told on standard error, and over the panel while no
        # other message of the same kind is up; that one goes with Return.
        wait_until(lambda: self.panel.output().count(FAILURE) > told, timeout=10, message="the failure told")
        try:
            wait_until(lambda: len(self.loopback_windows()) > alerts, timeout=2, message="the message of the failure")
        except AssertionError:
            return
        alert = self.loopback_windows()[-1]
        self.world.desktop.xdotool("windowactivate", "--sync", alert, check=False)
        # Pressed and let go on the keyboard itself: with a window named,
        # xdotool presses through the keyboard while the window has the focus
        # and lets go with an event sent to the window once it has not; the
        # alert closes on the press, so the key stayed down and repeated into
        # the panel.
        self.world.desktop.xdotool("key", "Return", check=False)
        wait_until(lambda: len(self.loopback_windows()) == alerts, timeout=10, message="the message closed")

    def replug(self, into):
        """The interface out and in again; clicks as soon as its controls are back."""
        self.condition = "arrival"
        w = self.world
        w.unplug()
        self.panel.wait_for_screen(w.shows_background_only, message="the background after unplugging")
        w.plug(announce=True)
        self.panel.wait_for_screen(w.shows_controls, message="the controls after plugging in", timeout=20)
        self.click_at(time.monotonic(), ARRIVAL_OFFSETS, into)

    def restart_server(self, into):
        self.condition = "restart"
        stopped = time.monotonic()
        self.server.stop()
        self.click_at(stopped, STOPPED_OFFSETS, into)
        starter = threading.Thread(target=self.server.start)
        began = time.monotonic()
        starter.start()
        self.click_at(began, STARTED_OFFSETS, into)
        starter.join()

    def settle(self, seconds):
        time.sleep(seconds)


def measure(args):
    bench = Bench()
    results = {c: [] for c in CONDITIONS}
    loads = []
    try:
        bench.start()
        bench.settle(args.pause * 4)
        bench.open_dialog()
        bench.settle(args.pause)
        per_round = max(1, args.rest_trials // args.rounds)
        for _ in range(args.rounds):
            loads.append(measure_machine.load_average()[0])
            bench.rest(per_round, args.pause, results["rest"])
            bench.send(results["send"])
            bench.replug(results["arrival"])
            bench.settle(args.pause)
            bench.restart_server(results["restart"])
            bench.settle(args.pause)
        loads.append(measure_machine.load_average()[0])
        output = bench.panel.output()
        unanswered = list(bench.unanswered)
        resolution = dict(bench.resolution)
        if os.environ.get("VTR4_DEBUG"):
            print("send load", bench.send_load, file=sys.stderr)
    except BaseException:
        if getattr(bench, "panel", None) is not None:
            print(bench.panel.output(), file=sys.stderr)
            print(bench.world.desktop.xdotool("search", "--onlyvisible", "--name", ".", check=False), file=sys.stderr)
            bench.world.desktop.run("import", "-window", "root",
                                    os.path.join(args.failure_folder, "measure-answer-failure.png"), check=False)
            for window in bench.world.desktop.xdotool("search", "--name", ".", check=False).split():
                print(window, bench.world.desktop.xdotool("getwindowname", window, check=False).strip(),
                      file=sys.stderr)
        raise
    finally:
        bench.close()
    return results, loads, output, unanswered, resolution


def report(results, unanswered, loads, args, command, host, build, resolution):
    baseline = results["rest"]
    base_median = statistics.median(baseline) * 1000
    base_max = max(baseline) * 1000
    rows = []
    for name, what in (("rest", "at rest (the noise)"),
                       ("send", "a loopback send in flight whose request times out"),
                       ("arrival", "right after the interface's arrival"),
                       ("restart", "while PipeWire is stopped and started again")):
        values = [v * 1000 for v in results[name]]
        lost = sum(1 for u in unanswered if u[0] == name)
        error = [v * 1000 for v in resolution.get(name, [0.0])]
        rows.append(f"| {what} | {len(values)} | {lost} | {statistics.median(values):.1f} ms | {max(values):.1f} ms |"
                    f" {max(values) - base_max:+.1f} ms | {max(values) - base_median:+.1f} ms |"
                    f" {statistics.median(error):.1f} / {max(error):.1f} ms |")
    stamp = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    return "\n".join([
        HEADING,
        "",
        "Generated by `bench/measure-answer.py`; the figures below are replaced on each run.",
        "",
        "The window's answer to a click on the output mute button (pointer at rest on it, press, 80 ms, release,"
        " through XTest) on the Linux backend, against the interface faked as in the end-to-end scenarios (umockdev"
        " for udev, the fake ALSA card, the usbfs fake, a real headless PipeWire), timed from the input event the"
        " window answers to the first changed pixels of the button. A wait of the message thread on the device or"
        f" the bus would show as an answer over one frame ({FRAME_MS:.1f} ms) beyond the noise at rest.",
        "",
        "| Condition | Clicks answered | Clicks unanswered | Median | Maximum | Maximum beyond the rest's maximum |"
        " Maximum beyond the rest's median | The probe's possible error (median / maximum) |",
        "|---|---|---|---|---|---|---|---|",
        *rows,
        "",
        "The probe's possible error is half the time from the start of the last grab of the button that showed no"
        " change to the end of the first that did; the measuring process also serves the usbfs fake, so a busy fake"
        " slows the probe, which shows as a later answer.",
        "",
        f"Unanswered: no change of the button on screen within {GIVE_UP_SECONDS:g} s; the card's output switches"
        " before such a click and then: " + ("; ".join(f"{u[0]}: {u[1][:2]} to {u[2][:2]}" for u in unanswered)
                                             or "none") + ".",
        "",
        f"Taken {stamp} on {host['cpu']} ({host['cores']} cores, {host['memory_gib']:.1f} GiB), Linux"
        f" {host['kernel']}, Debian {host['debian']}, JUCE {host['juce']}, a {build} build; one-minute load average"
        f" {min(loads):.2f} to {max(loads):.2f} during the run (the machine is shared: other builds and tests ran"
        " beside it).",
        "",
        "Command:",
        "",
        "```",
        command,
        "```",
        "",
        f"Each of {args.rounds} rounds: {max(1, args.rest_trials // args.rounds)} clicks at rest, {args.pause:g} s"
        f" apart; a click on a routing button of the Loopback dialog while the usbfs fake holds the control"
        f" transfer, clicks {', '.join(f'{o:g}' for o in SEND_OFFSETS)} s after it (the host gives up after"
        " 1000 ms, the message of the failure is closed with Return); the interface unplugged and plugged in"
        f" again (the failed send closed its control channel), clicks {', '.join(f'{o:g}' for o in ARRIVAL_OFFSETS)} s"
        f" after its controls are back; the PipeWire daemon stopped, clicks"
        f" {', '.join(f'{o:g}' for o in STOPPED_OFFSETS)} s after, then started again, clicks"
        f" {', '.join(f'{o:g}' for o in STARTED_OFFSETS)} s after its start began.",
    ]) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    parser.add_argument("--rounds", type=int, default=12)
    parser.add_argument("--rest-trials", type=int, default=48)
    parser.add_argument("--pause", type=float, default=0.6, help="the rest between clicks, and after each condition")
    parser.add_argument("--failure-folder", default=os.environ.get("TMPDIR", "/tmp"),
                        help="where the panel's screenshot goes when a step fails")
    parser.add_argument("--doc", default=os.path.join(ROOT, "docs", "PERFORMANCE.md"))
    parser.add_argument("--no-doc", action="store_true", help="print the section instead of writing it")
    parser.add_argument("--smoke", action="store_true",
                        help="one short pass that only checks that every figure comes out; writes nothing")
    args = parser.parse_args()
    if args.smoke:
        args.rounds, args.rest_trials, args.no_doc = 1, 2, True

    build_dir = os.path.abspath(args.build_dir)
    bin_dir = os.path.join(build_dir, "bin")
    plugin = os.path.abspath(os.environ.get("VTR4_FAKE_ALSA_PLUGIN")
                             or os.path.join(build_dir, "lib", "libasound_module_ctl_vtr4fake.so"))
    for path in (os.path.join(bin_dir, "vtr4-panel"), plugin):
        if not os.path.exists(path):
            sys.exit(f"measure-answer: {path} is missing; build vtr4-panel and vtr4_fake_alsa_ctl first")
    # The udev testbed and the usbfs fake live in this process, which umockdev's
    # preload library must redirect too (as for the Linux scenarios).
    if PRELOAD not in os.environ.get("LD_PRELOAD", ""):
        env = dict(os.environ, LD_PRELOAD=PRELOAD, VTR4_BIN_DIR=bin_dir, VTR4_FAKE_ALSA_PLUGIN=plugin,
                   PYTHONDONTWRITEBYTECODE="1")
        os.execve(sys.executable, [sys.executable, os.path.abspath(__file__), *sys.argv[1:]], env)

    os.environ.setdefault("VTR4_BIN_DIR", bin_dir)
    os.environ.setdefault("VTR4_FAKE_ALSA_PLUGIN", plugin)
    command = " ".join(["bench/measure-answer.py"] + [shlex.quote(a) for a in sys.argv[1:]])
    results, loads, output, unanswered, resolution = measure(args)
    for name in CONDITIONS:
        if not results[name]:
            sys.exit(f"measure-answer: no figure for {name}")
    section = report(results, unanswered, loads, args, command, measure_machine.machine(), measure_machine.build_type(build_dir), resolution)
    print(section)
    if os.environ.get("VTR4_DEBUG"):
        print(output, file=sys.stderr)
        for name in CONDITIONS:
            print(name, " ".join(f"{v * 1000:.1f}" for v in sorted(results[name])), file=sys.stderr)
    if not args.no_doc:
        performance_doc.write_section(args.doc, HEADING, section)
        print(f"written to {args.doc}", file=sys.stderr)


if __name__ == "__main__":
    main()
