#!/usr/bin/python3
"""Whole-application figures for the panel, taken side by side with a minimal
JUCE window application built in the same tree (bench/minimal-app), and
written to docs/PERFORMANCE.md under "## Whole application". With --scale N
(an integer) the desktop announces that display scale through a real
XSETTINGS daemon (xsettingsd, Gdk/WindowScalingFactor) on a 2560x1600
screen, both applications run at it, and the section is printed, not
written.

Each repetition runs both applications in one X server (Xvfb with openbox),
each with its own HOME and runtime folder, the panel with its virtual
interface present, in alternating order, and measures:

  first frame  exec to the first painted frame of the main window: the window
               tree and a row and a column of the window's pixels are polled
               every 2 ms; painted means more than one colour;
  idle CPU     the threads' run times (schedstat) over the idle period, both
               applications idling at the same time;
  memory       VmRSS a few seconds after the first frame and after idling;
  read-back    (panel) an external volume change, on the virtual hardware's
               control socket or made with vtr4-virtual-device, to the new
               value in the read-out under the input-left fader, which is
               grabbed in a tight loop;
  drag FPS     frames painted per second (X DAMAGE) while the window's corner
               is dragged back and forth near the panel's largest size.

Then, with the panel on the Linux backend (VTR4_HARDWARE=linux) against the
interface's sound card as the end-to-end scenarios fake it (a fake ALSA card,
tests/e2e/fake_alsa.py, and a umockdev testbed for udev), it measures the
idle CPU beside the minimal application again, and the read-back of a change
written into the fake card's state or made with amixer. --hardware measures
one backend only; such a run prints its section and writes nothing.

Nothing is asserted on the figures. --smoke makes one short pass that only
checks that every figure comes out (the `bench` test); --max-load waits for a
quiet machine first.

Usage: bench/measure-app.py [--build-dir build] [--repetitions 3] [--launches 5]
                            [--idle-seconds 30] [--max-load 1.0]
                            [--hardware both | virtual | linux]
                            [--doc docs/PERFORMANCE.md | --no-doc] [--smoke]
                            [--scale 1]
"""

import argparse
import os
import shlex
import shutil
import subprocess
import sys
import time

import measure_apps
import performance_doc  # the section of docs/PERFORMANCE.md each script owns
from measure_apps import (MINIMAL_TITLE, ROOT, UMOCKDEV_PRELOAD, App, Desktop, LinuxCard, fake_alsa,
                          udev_testbed)
from measure_figures import measure_drag, measure_idle, measure_read_back, measure_repaint_after_rest, repaint_rect
from measure_machine import load_average, machine, wait_for_quiet
from measure_report import check, median, report


def run(args):
    bin_dir = os.path.join(args.build_dir, "bin")
    binaries = {"panel": (os.path.join(bin_dir, "vtr4-panel"), None),
                "minimal": (os.path.join(bin_dir, "vtr4-minimal-app"), MINIMAL_TITLE)}
    # The minimal app on the framework as installed, without patches/juce:
    # idles beside the other two and has its repaint after a rest measured.
    stock = (os.path.join(bin_dir, "vtr4-minimal-app-stock"), MINIMAL_TITLE)
    with_stock = args.hardware in ("both", "virtual") and os.access(stock[0], os.X_OK)
    if not with_stock and not args.no_doc and args.hardware == "both":
        sys.exit("measure-app: build vtr4-minimal-app-stock as well (the figures beside the unpatched framework)")
    on_virtual = args.hardware in ("both", "virtual")
    on_linux = args.hardware in ("both", "linux")
    tool = os.path.join(bin_dir, "vtr4-virtual-device")
    needed = [b for b, _ in binaries.values()] + ([tool] if on_virtual else [])
    for path in needed:
        if not os.access(path, os.X_OK):
            sys.exit(f"measure-app: {path} is missing; build vtr4-panel, vtr4-minimal-app and vtr4-virtual-device first")
    # The panel's window title carries the version it reports.
    panel = binaries["panel"][0]
    version = subprocess.run([panel, "--version"], capture_output=True, text=True, check=True).stdout.split()[-1]
    binaries["panel"] = (panel, "VT-R4 Panel v" + version)
    plugin = os.path.abspath(os.environ.get("VTR4_FAKE_ALSA_PLUGIN")
                             or os.path.join(args.build_dir, "lib", fake_alsa.PLUGIN_NAME))
    if on_linux and not os.path.exists(plugin):
        sys.exit(f"measure-app: {plugin} is missing; build vtr4_fake_alsa_ctl first, or give --hardware virtual")
    if on_linux and not shutil.which("amixer"):
        sys.exit("measure-app: no amixer (package alsa-utils); install it, or give --hardware virtual")

    # "panel" and "minimal": the panel on the virtual hardware and the minimal
    # app beside it; "linux" and "minimal_linux": the panel on the Linux
    # backend and the minimal app idling beside it.
    results = {}
    if on_virtual:
        keys = ("first_frame", "idle_cpu", "idle_cpu_ticks", "rss_early", "rss", "fps", "move_rate", "widths",
                "resizes")
        results = {name: {key: [] for key in keys + ("idle_wake_ups", "repaint")} for name in binaries}
        results["panel"].update(read_back=[], read_back_tool=[], tool_run=[], poll_period=[])
        if with_stock:
            results["minimal_stock"] = {key: [] for key in ("idle_cpu", "idle_cpu_ticks", "idle_wake_ups", "rss_early",
                                                            "rss", "repaint")}
    if on_linux:
        results["linux"] = {key: [] for key in ("idle_cpu", "idle_cpu_ticks", "idle_wake_ups", "read_back", "set_run",
                                                "read_back_amixer", "amixer_run", "poll_period")}
        results["minimal_linux"] = {"idle_cpu": [], "idle_cpu_ticks": [], "idle_wake_ups": []}
    loads = [load_average()]

    desktop = Desktop()
    card = None
    try:
        if on_linux:
            card = LinuxCard(plugin)
            linux_panel = (*binaries["panel"], card.panel_env)
        for repetition in range(args.repetitions):
            order = ["panel", "minimal"] if repetition % 2 == 0 else ["minimal", "panel"]
            progress = []

            if on_virtual:
                # Start-ups, each application alone on the desktop, in turns.
                for _ in range(args.launches):
                    for name in order:
                        app = App(desktop, *binaries[name])
                        try:
                            results[name]["first_frame"].append(app.wait_first_frame(settle=args.settle))
                        finally:
                            app.close()
                        time.sleep(args.pause)
                loads.append(load_average())

                # Both idle side by side, so both see the same load (with the
                # unpatched minimal app as the third).
                idle = measure_idle(desktop, [(name, binaries[name]) for name in order]
                                    + ([("minimal_stock", stock)] if with_stock else []), args)
                for name, figures in idle.items():
                    for key, value in figures.items():
                        results[name][key].append(value)
                loads.append(load_average())

                # The interactive figures, each application alone, so that no
                # other window covers the pixels read.
                for name in order:
                    app = App(desktop, *binaries[name])
                    try:
                        app.wait_first_frame(settle=args.settle)
                        time.sleep(args.pause)
                        if name == "panel":
                            read_back = measure_read_back(
                                app, args.read_back_trials,
                                lambda db, app=app: app.control("set", "volume", "input", "1", db),
                                lambda db, app=app: ([tool, "set", "volume", "input", "1", str(db)], app.env))
                            results[name]["read_back"] += read_back["direct"]
                            results[name]["read_back_tool"] += read_back["program"]
                            results[name]["tool_run"] += read_back["program_run"]
                            results[name]["poll_period"] += read_back["poll_period"]
                        drag = measure_drag(app, args.drag_seconds, args.settle)
                        for key in ("fps", "move_rate", "widths", "resizes"):
                            results[name][key].append(drag[key])
                        results[name]["repaint"] += measure_repaint_after_rest(
                            app, args.rest_seconds, args.rest_trials, repaint_rect(app, name))
                    finally:
                        app.close()
                if with_stock:
                    app = App(desktop, *stock)
                    try:
                        app.wait_first_frame(settle=args.settle)
                        results["minimal_stock"]["repaint"] += measure_repaint_after_rest(
                            app, args.rest_seconds, args.rest_trials, repaint_rect(app, "minimal_stock"))
                    finally:
                        app.close()
                loads.append(load_average())
                progress += [f"{name} first frame"
                             f" {median(results[name]['first_frame'][-args.launches:]) * 1000:.0f} ms, "
                             f"idle {results[name]['idle_cpu'][-1] * 1000:.2f} ms/s, "
                             f"RSS {results[name]['rss'][-1] / 1024:.1f} MiB, "
                             f"{results[name]['fps'][-1]:.1f} frames/s" for name in binaries]
                progress.append(f"read-back {median(results['panel']['read_back']) * 1000:.1f} ms")

            if on_linux:
                # The panel on the Linux backend idling beside the minimal app.
                # Both run under umockdev's preload library, which the fake
                # udev needs and which wraps every read and write in signal
                # mask calls: its cost is the test setup's, not the backend's.
                card.reset()
                names = {"panel": "linux", "minimal": "minimal_linux"}
                minimal_preloaded = (*binaries["minimal"], {"LD_PRELOAD": UMOCKDEV_PRELOAD})
                idle = measure_idle(desktop, [(names[name], linux_panel if name == "panel" else minimal_preloaded)
                                              for name in order], args)
                for name, figures in idle.items():
                    for key in ("idle_cpu", "idle_cpu_ticks", "idle_wake_ups"):
                        results[name][key].append(figures[key])
                loads.append(load_average())

                # Its read-back, alone.
                card.reset()
                app = App(desktop, *linux_panel)
                try:
                    app.wait_first_frame(settle=args.settle)
                    time.sleep(args.pause)
                    read_back = measure_read_back(app, args.read_back_trials, card.set_input,
                                                  lambda db: card.amixer(db, desktop.env))
                finally:
                    app.close()
                linux = results["linux"]
                linux["read_back"] += read_back["direct"]
                linux["set_run"] += read_back["direct_run"]
                linux["read_back_amixer"] += read_back["program"]
                linux["amixer_run"] += read_back["program_run"]
                linux["poll_period"] += read_back["poll_period"]
                loads.append(load_average())
                progress.append(f"Linux backend: panel idle {linux['idle_cpu'][-1] * 1000:.2f} ms/s, minimal app"
                                f" {results['minimal_linux']['idle_cpu'][-1] * 1000:.2f} ms/s, read-back"
                                f" {median(linux['read_back']) * 1000:.1f} ms, with amixer"
                                f" {median(linux['read_back_amixer']) * 1000:.1f} ms")

            print(f"repetition {repetition + 1}/{args.repetitions}: " + "; ".join(progress)
                  + f"; load {loads[-1][0]:.2f}", file=sys.stderr)
    finally:
        if card is not None:
            card.close()
        desktop.close()

    return results, loads



def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    parser.add_argument("--repetitions", type=int, default=3)
    parser.add_argument("--launches", type=int, default=5, help="start-ups of each application per repetition")
    parser.add_argument("--idle-seconds", type=float, default=30.0)
    parser.add_argument("--read-back-trials", type=int, default=12)
    parser.add_argument("--drag-seconds", type=float, default=6.0)
    parser.add_argument("--rest-seconds", type=float, default=5.0,
                        help="the rest before each click of the repaint-after-a-rest figure")
    parser.add_argument("--rest-trials", type=int, default=3)
    parser.add_argument("--hardware", choices=("both", "virtual", "linux"), default="both",
                        help="the panel's backend(s) to measure; a run of one prints its section and writes nothing")
    parser.add_argument("--settle", type=float, default=1.0, help=argparse.SUPPRESS)
    parser.add_argument("--warm-up", type=float, default=3.0, help=argparse.SUPPRESS)
    parser.add_argument("--pause", type=float, default=0.5, help=argparse.SUPPRESS)
    parser.add_argument("--udev-testbed", type=int, metavar="CARD", help=argparse.SUPPRESS)
    parser.add_argument("--max-load", type=float,
                        help="first wait (up to --patience seconds) for the one-minute load average to fall below this")
    parser.add_argument("--patience", type=float, default=3600.0)
    parser.add_argument("--doc", default=os.path.join(ROOT, "docs", "PERFORMANCE.md"))
    parser.add_argument("--no-doc", action="store_true", help="print the section instead of writing it")
    parser.add_argument("--scale", type=int, default=1,
                        help="the desktop's display scale, announced by xsettingsd; a run at another scale than 1"
                             " prints its section and writes nothing")
    parser.add_argument("--smoke", action="store_true",
                        help="one short pass that only checks that every figure comes out; writes nothing")
    args = parser.parse_args()
    if args.udev_testbed is not None:
        sys.exit(udev_testbed(args.udev_testbed))
    if args.smoke:
        args.repetitions, args.launches, args.idle_seconds = 1, 1, 1.0
        args.read_back_trials, args.drag_seconds = 2, 0.5
        args.rest_seconds, args.rest_trials = 0.5, 1
        args.settle, args.warm_up, args.pause = 0.3, 0.2, 0.1
        args.no_doc, args.max_load = True, None
    measure_apps.SCALE = args.scale
    if args.scale != 1 and not args.no_doc:
        print("measure-app: at another scale than 1, the section is printed and not written", file=sys.stderr)
        args.no_doc = True
    if args.hardware != "both" and not args.no_doc:
        # The section holds both backends' rows: one alone would drop the other's.
        print("measure-app: one backend only, the section is printed and not written", file=sys.stderr)
        args.no_doc = True

    command = " ".join(["bench/measure-app.py"] + [shlex.quote(a) for a in sys.argv[1:]])
    if args.max_load is not None:
        wait_for_quiet(args.max_load, args.patience)
    results, loads = run(args)
    check(results)
    section = report(results, loads, args, command, machine())
    print(section)
    if not args.no_doc:
        performance_doc.write_section(args.doc, "## Whole application", section)
        print(f"written to {args.doc}", file=sys.stderr)


if __name__ == "__main__":
    main()
