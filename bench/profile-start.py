#!/usr/bin/env python3
"""Where a program's start goes: a CPU profile (perf's cpu-clock at 4 kHz with
DWARF call chains) from exec for a few seconds, its children included, each
sample given to the first group below found in its call chain. Prints CPU
milliseconds per group.

    bench/profile-start.py [--seconds S] [--env NAME=VALUE ...] -- PROGRAM [ARGS...]

Run it under an X server with a window manager (DISPLAY set); the program
gets a HOME and runtime folder of its own and no session bus unless --env
gives one (DBUS_SESSION_BUS_ADDRESS=...)."""

import argparse
import collections
import os
import subprocess
import sys
import tempfile

HZ = 4000
GROUPS = [
    ("the framework's font scan", ["FTTypefaceList"]),
    ("the accessibility bridge", ["AtspiBridge"]),
    ("the platform's start", ["startPlatform", "vtr4::LinuxBackend", "vtr4::VirtualBackend",
                              "RegisterDeviceNotifications", "OpenUSBControlChannel"]),
    ("picture decoding", ["PNGImageFormat", "PicturePreloader"]),
    ("picture rescaling", ["rescaled", "resampl"]),
    ("the window on the desktop (X11)", ["addToDesktop", "XOpenDisplay", "XWindowSystem"]),
    ("settings", ["PanelSettings", "PropertiesFile"]),
    ("dynamic loading", ["_dl_start", "dl_main", "_dl_relocate", "dl_open", "_dl_map"]),
    ("the panel's other construction", ["MainComponent::MainComponent"]),
    ("paint", ["paintEntireComponent", "handlePaint", "performAnyPendingRepaints"]),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=2.5)
    parser.add_argument("--env", action="append", default=[])
    parser.add_argument("program", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    program = args.program[1:] if args.program[:1] == ["--"] else args.program
    if not program:
        parser.error("no program")

    with tempfile.TemporaryDirectory(prefix="vtr4-profile-") as folder:
        home, runtime = os.path.join(folder, "home"), os.path.join(folder, "run")
        os.makedirs(home)
        os.makedirs(runtime, mode=0o700)
        env = {k: v for k, v in os.environ.items() if k != "DBUS_SESSION_BUS_ADDRESS"}
        env.update(HOME=home, XDG_RUNTIME_DIR=runtime)
        env.update(e.split("=", 1) for e in args.env)
        data = os.path.join(folder, "perf.data")
        subprocess.run(["timeout", "-s", "TERM", str(args.seconds), "perf", "record", "-q", "-e", "cpu-clock",
                        "-F", str(HZ), "--call-graph", "dwarf,32768", "-o", data] + program,
                       env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        script = subprocess.run(["perf", "script", "-i", data, "-F", "comm,tid,ip,sym"],
                                capture_output=True, text=True).stdout

    counts, total = collections.Counter(), 0
    for block in script.split("\n\n"):
        lines = [line.strip() for line in block.strip().split("\n") if line.strip()]
        if not lines:
            continue
        total += 1
        chain = " ".join(lines[1:])
        counts[next((name for name, marks in GROUPS if any(m in chain for m in marks)), "the rest")] += 1

    if total == 0:
        sys.exit("no samples (is perf installed, and may it profile here?)")
    print(f"{total * 1000 / HZ:.0f} ms of CPU in all")
    for name, n in counts.most_common():
        print(f"  {name}: {n * 1000 / HZ:.0f} ms")


if __name__ == "__main__":
    main()
