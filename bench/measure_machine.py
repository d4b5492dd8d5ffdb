"""The machine the measurements run on: its load, what it is, the build's
type; shared by bench/measure-app.py and bench/measure-answer.py."""

import os
import sys
import time


def load_average():
    with open("/proc/loadavg") as f:
        return [float(v) for v in f.read().split()[:3]]


def machine():
    """What the figures ran on."""
    def first_line(path, prefix=""):
        try:
            with open(path) as f:
                for line in f:
                    if line.startswith(prefix):
                        return line.split(":", 1)[-1].strip() if prefix else line.strip()
        except OSError:
            pass
        return "?"

    juce = "?"
    try:
        with open("/usr/share/juce/modules/juce_core/system/juce_StandardHeader.h") as f:
            parts = {}
            for line in f:
                for key in ("JUCE_MAJOR_VERSION", "JUCE_MINOR_VERSION", "JUCE_BUILDNUMBER"):
                    if line.startswith("#define " + key + " "):
                        parts[key] = line.split()[-1]
            juce = ".".join(parts.get(k, "?") for k in ("JUCE_MAJOR_VERSION", "JUCE_MINOR_VERSION", "JUCE_BUILDNUMBER"))
    except OSError:
        pass
    memory_kib = first_line("/proc/meminfo", "MemTotal").split()[0]
    return {"cpu": first_line("/proc/cpuinfo", "model name"), "cores": os.cpu_count(),
            "memory_gib": int(memory_kib) / 1024 / 1024 if memory_kib.isdigit() else 0,
            "kernel": os.uname().release, "debian": first_line("/etc/debian_version"), "juce": juce}


def build_type(build_dir):
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("CMAKE_BUILD_TYPE:"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return "?"


def wait_for_quiet(max_load, patience):
    """Waits until the one-minute load average is below max_load, at most
    patience seconds; timings on a busy machine measure the others' work."""
    deadline = time.monotonic() + patience
    while load_average()[0] >= max_load and time.monotonic() < deadline:
        print(f"load average {load_average()[0]:.2f}, waiting for it to fall below {max_load}", file=sys.stderr)
        time.sleep(15)
