#!/usr/bin/python3
"""What the level meters cost the whole application, side by side with the
minimal JUCE window application (bench/minimal-app) in one run: CPU and
wake-ups a second of the panel on its virtual hardware with the meters
moving, with a steady tone, at rest (silence), with the window minimised and
with the meters turned off, each beside the minimal application idling over
the same seconds. Writes "## Level meters" of docs/PERFORMANCE.md.

"Moving": the generator's tone on all four channels goes between -12 and
-40 dBFS every half second, so the bars jump up and sink back all the time;
those two requests a second on the virtual hardware's control socket are
counted with the panel.

Usage: bench/measure-meters.py [--build-dir build] [--seconds 15] [--repetitions 3] [--no-doc]
"""

import argparse
import os
import subprocess
import sys
import threading
import time

import performance_doc
from measure_apps import MINIMAL_TITLE, ROOT, App, Desktop
from measure_machine import load_average, machine

CONDITIONS = [
    ("moving", "meters moving (a tone between -12 and -40 dBFS, changed every 0.5 s)"),
    ("steady", "meters lit by a steady tone (-12 dBFS)"),
    ("rest", "meters on, silence (at rest)"),
    ("minimised", "window minimised, a tone playing"),
    ("off", "Config > Level meters off, a tone playing"),
]


def median(values):
    values = sorted(values)
    return values[len(values) // 2] if values else float("nan")


def sample(apps, seconds):
    start = {name: (app.cpu_seconds_precise(), app.wake_ups()) for name, app in apps.items()}
    began = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - began
    return {name: ((app.cpu_seconds_precise() - start[name][0]) * 1000.0 / elapsed,
                   (app.wake_ups() - start[name][1]) / elapsed) for name, app in apps.items()}


def tone(panel, level):
    for side in ("input", "output"):
        if level is None:
            panel.control("signal", side, "off")
        else:
            panel.control("signal", side, level, level)


def measure(desktop, binaries, condition, seconds):
    off = condition == "off"
    stop = threading.Event()
    mover = None
    panel = minimal = None
    try:
        panel = App(desktop, *binaries["panel"])
        panel.wait_first_frame()
        minimal = App(desktop, *binaries["minimal"])
        minimal.wait_first_frame()
        if off:
            # Config > Level meters, its last item, from the keyboard as a person opens it.
            window = str(panel.window)
            subprocess.run(["xdotool", "windowactivate", "--sync", window], env=desktop.env, check=True)
            subprocess.run(["xdotool", "key", "--delay", "80", "alt+c"], env=desktop.env, check=True)
            time.sleep(0.5)
            subprocess.run(["xdotool", "key", "--delay", "80", "Up", "Return"], env=desktop.env, check=True)
            time.sleep(0.5)
        if condition in ("steady", "minimised", "off"):
            tone(panel, "-12")
        if condition == "moving":
            def move():
                levels = ["-12", "-40"]
                i = 0
                while not stop.wait(0.5):
                    tone(panel, levels[i % 2])
                    i += 1
            tone(panel, "-12")
            mover = threading.Thread(target=move, daemon=True)
            mover.start()
        if condition == "minimised":
            subprocess.run(["xdotool", "windowminimize", str(panel.window)], env=desktop.env, check=True)
        time.sleep(3.0)  # the meters settle (a fall takes about 3.6 s at most)
        figures = sample({"panel": panel, "minimal": minimal}, seconds)
        metering = panel_status(panel)
        return figures, metering
    finally:
        stop.set()
        if mover is not None:
            mover.join()
        for app in (panel, minimal):
            if app is not None:
                app.close()


def panel_status(panel):
    import json
    import socket
    path = os.path.join(panel.runtime, "vtr4-virtual-hardware.sock")
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(5)
        s.connect(path)
        s.sendall(json.dumps(["status"]).encode())
        s.shutdown(socket.SHUT_WR)
        reply = b""
        while chunk := s.recv(4096):
            reply += chunk
    return json.loads(json.loads(reply)["output"])["metering"]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    parser.add_argument("--seconds", type=float, default=15.0)
    parser.add_argument("--repetitions", type=int, default=3)
    parser.add_argument("--doc", default=os.path.join(ROOT, "docs", "PERFORMANCE.md"))
    parser.add_argument("--no-doc", action="store_true")
    args = parser.parse_args()

    bin_dir = os.path.join(args.build_dir, "bin")
    panel = os.path.join(bin_dir, "vtr4-panel")
    version = subprocess.run([panel, "--version"], capture_output=True, text=True, check=True).stdout.split()[-1]
    binaries = {"panel": (panel, "VT-R4 Panel v" + version),
                "minimal": (os.path.join(bin_dir, "vtr4-minimal-app"), MINIMAL_TITLE)}
    for path, _ in binaries.values():
        if not os.access(path, os.X_OK):
            sys.exit(f"measure-meters: {path} is missing; build vtr4-panel and vtr4-minimal-app first")

    def load():
        value = load_average()
        return value[0] if isinstance(value, (list, tuple)) else value

    loads = [load()]
    results = {c: {"panel": [], "minimal": [], "metering": []} for c, _ in CONDITIONS}
    desktop = Desktop()
    try:
        for _ in range(args.repetitions):
            for condition, _ in CONDITIONS:
                figures, metering = measure(desktop, binaries, condition, args.seconds)
                for name in ("panel", "minimal"):
                    results[condition][name].append(figures[name])
                results[condition]["metering"].append(metering)
                loads.append(load())
    finally:
        desktop.close()

    host = machine()
    lines = ["## Level meters", "",
             "Written by `bench/measure-meters.py`; running it again replaces this section down to \"### Notes\".",
             "The panel on its virtual hardware (the generator's tone, `vtr4-virtual-device signal`) beside",
             "`vtr4-minimal-app` idling over the same seconds, both in one X server (Xvfb with openbox), each",
             f"application with its own HOME and runtime folder; {args.repetitions} repetitions of"
             f" {args.seconds:g} s per condition after 3 s of settling; medians. CPU from the threads' run times",
             "(schedstat), wake-ups from their count of time slices.", "",
             "Command:", "", "```", "bench/measure-meters.py", "```", "",
             f"Machine: {host['cpu']}, {host['cores']} cores, {host['memory_gib']:.1f} GiB, Linux {host['kernel']}, "
             f"Debian {host['debian']}, JUCE {host['juce']}; one-minute load average {min(loads):.2f} to {max(loads):.2f}"
             " during the run (the machine is shared).", "",
             "| Condition | Panel CPU | Panel wake-ups | Minimal app CPU | Minimal app wake-ups | Measuring (input, output) |",
             "|---|---|---|---|---|---|"]
    for condition, text in CONDITIONS:
        r = results[condition]
        cpu = median([f[0] for f in r["panel"]])
        wake = median([f[1] for f in r["panel"]])
        mcpu = median([f[0] for f in r["minimal"]])
        mwake = median([f[1] for f in r["minimal"]])
        metering = r["metering"][-1]
        lines.append(f"| {text} | {cpu:.2f} ms/s | {wake:.1f} /s | {mcpu:.2f} ms/s | {mwake:.1f} /s |"
                     f" {'yes' if metering['input'] else 'no'}, {'yes' if metering['output'] else 'no'} |")
    lines += ["", "Every repetition (panel CPU ms/s / wake-ups a second):", ""]
    for condition, text in CONDITIONS:
        r = results[condition]
        lines.append(f"- {condition}: " + ", ".join(f"{c:.2f} / {w:.1f}" for c, w in r["panel"])
                     + "; minimal app " + ", ".join(f"{c:.2f} / {w:.1f}" for c, w in r["minimal"]))
    text = "\n".join(lines) + "\n"
    if args.no_doc:
        print(text)
    else:
        performance_doc.write_section(args.doc, "## Level meters", text)
        print(text)


if __name__ == "__main__":
    main()
