"""The "## Whole application" section of docs/PERFORMANCE.md from what
bench/measure-app.py measured, and the smoke test's check of it."""

import statistics
import textwrap

from measure_apps import MAX_PICTURE_WIDTH
from measure_machine import build_type


def median(values):
    return statistics.median(values)


def check(results):
    """Every figure came out, and is a number: what the smoke test asks."""
    for name, figures in results.items():
        for key, values in figures.items():
            if not values:
                raise RuntimeError(f"no {key} figure for {name}")
            for value in values:
                for v in (value if isinstance(value, tuple) else (value,)):
                    if not isinstance(v, (int, float)) or v != v or v < 0:
                        raise RuntimeError(f"{name} {key}: {value!r} is not a figure")


def report(results, loads, args, command, host):
    on_virtual, on_linux = "panel" in results, "linux" in results

    def verdict(ok):
        return "met" if ok else "**missed**"

    def ratio(a, b):
        return f"{a / b:.2f}" if b > 0 else "–"

    def spread(values, scale=1000.0, unit="ms", digits=0):
        return ", ".join(f"{v * scale:.{digits}f}" for v in values) + " " + unit

    idle_figure = f"CPU while idle, {args.idle_seconds:g} s, interface present"
    read_back_figure = "External volume change to the new value on screen"
    rows, repetitions = [], []
    if on_virtual:
        p, m = results["panel"], results["minimal"]
        ff_p, ff_m = median(p["first_frame"]) * 1000, median(m["first_frame"]) * 1000
        cpu_p, cpu_m = median(p["idle_cpu"]) * 1000, median(m["idle_cpu"]) * 1000
        early_p, early_m = median(p["rss_early"]) / 1024, median(m["rss_early"]) / 1024
        rss_p, rss_m = median(p["rss"]) / 1024, median(m["rss"]) / 1024
        rb = median(p["read_back"]) * 1000
        fps_p, fps_m = median(p["fps"]), median(m["fps"])
        wake_p, wake_m = median(p["idle_wake_ups"]), median(m["idle_wake_ups"])
        rest_p, rest_m = median(p["repaint"]) * 1000, median(m["repaint"]) * 1000
        rows += [
            ("Exec to the first painted frame of the main window", "≤ 1.3 × minimal",
             f"{ff_p:.0f} ms", f"{ff_m:.0f} ms", ratio(ff_p, ff_m), verdict(ff_p <= 1.3 * ff_m)),
            (idle_figure, "≤ 2 ms/s",
             f"{cpu_p:.2f} ms/s", f"{cpu_m:.2f} ms/s", ratio(cpu_p, cpu_m), verdict(cpu_p <= 2.0)),
            ("Wake-ups per second while idle", "a few (≤ 5 /s)",
             f"{wake_p:.1f} /s", f"{wake_m:.1f} /s", ratio(wake_p, wake_m), verdict(wake_p <= 5.0)),
            (f"Resident memory (VmRSS) {args.warm_up:g} s after the first frame", "≤ 1.3 × minimal",
             f"{early_p:.1f} MiB", f"{early_m:.1f} MiB", ratio(early_p, early_m), verdict(early_p <= 1.3 * early_m)),
            (f"Resident memory (VmRSS) after the idle period", "≤ 1.3 × minimal",
             f"{rss_p:.1f} MiB", f"{rss_m:.1f} MiB", ratio(rss_p, rss_m), verdict(rss_p <= 1.3 * rss_m)),
            (read_back_figure, "≤ 50 ms read-back delay + 10 ms",
             f"{rb:.1f} ms", "–", "–", verdict(rb <= 60)),
            ("Frames per second, window corner dragged near the largest size", "≥ 30 /s",
             f"{fps_p:.1f} /s", f"{fps_m:.1f} /s", ratio(fps_p, fps_m), verdict(fps_p >= 30)),
            (f"A click after a {args.rest_seconds:g} s rest to the changed pixels on screen", "≤ one frame (16.7 ms)",
             f"{rest_p:.1f} ms", f"{rest_m:.1f} ms", ratio(rest_p, rest_m), verdict(rest_p <= 1000 / 60)),
        ]
        repetitions += [
            f"- first frame: panel {spread(p['first_frame'])}; minimal app {spread(m['first_frame'])}. The"
            " window tree is polled every 2 ms; \"painted\" is the first time the window's middle row or column"
            " shows more than one colour, in the native window and size that then stay for "
            f"{args.settle:g} s",
            f"- idle CPU from the threads' run times in /proc/<pid>/task/*/schedstat: panel "
            f"{spread(p['idle_cpu'], 1000, 'ms/s', 2)}; minimal app {spread(m['idle_cpu'], 1000, 'ms/s', 2)}; the same"
            f" from utime + stime (10 ms ticks): panel {spread(p['idle_cpu_ticks'], 1000, 'ms/s', 1)}; minimal app "
            f"{spread(m['idle_cpu_ticks'], 1000, 'ms/s', 1)}",
            f"- VmRSS {args.warm_up:g} s after the first frame: panel {spread(p['rss_early'], 1 / 1024, 'MiB', 1)}; "
            f"minimal app {spread(m['rss_early'], 1 / 1024, 'MiB', 1)}; after the idle period: panel "
            f"{spread(p['rss'], 1 / 1024, 'MiB', 1)}; minimal app {spread(m['rss'], 1 / 1024, 'MiB', 1)}",
            f"- read-back, change sent on the virtual hardware's control socket as `vtr4-virtual-device set"
            f" volume input 1 <dB>` sends it, timed from the request ({len(p['read_back'])} changes): min "
            f"{min(p['read_back']) * 1000:.1f}, median {rb:.1f}, max {max(p['read_back']) * 1000:.1f} ms; made by"
            f" running the tool, timed from its exec ({len(p['read_back_tool'])} changes): median "
            f"{median(p['read_back_tool']) * 1000:.1f} ms, of which the tool itself ran {median(p['tool_run']) * 1000:.1f}"
            f" ms (median, exec to exit). The read-out field was grabbed every {median(p['poll_period']) * 1000:.2f} ms"
            " (median); each change counts at the middle between the last grab without it and the first with it",
            f"- idle wake-ups (schedstat's time slices of all threads) per second: panel"
            f" {spread(p['idle_wake_ups'], 1, '/s', 1)}; minimal app {spread(m['idle_wake_ups'], 1, '/s', 1)}",
            f"- a click after a {args.rest_seconds:g} s rest (the panel's input mute button, the minimal app's fill),"
            " sent through XTest, to the first changed pixels, grabbed in a tight loop: panel"
            f" {spread(p['repaint'], 1000, 'ms', 1)}; minimal app {spread(m['repaint'], 1000, 'ms', 1)}",
            f"- dragging: frames per second painted by the panel {', '.join(f'{v:.1f}' for v in p['fps'])}, its"
            f" resizes per second {', '.join(f'{v:.1f}' for v in p['resizes'])}; by the minimal app"
            f" {', '.join(f'{v:.1f}' for v in m['fps'])}. The pointer moved {median(p['move_rate']):.0f} times a"
            " second in 2 px steps on the window manager's corner grip; the content width stayed within"
            f" {', '.join(f'{lo}..{hi}' for lo, hi in p['widths'])} px for the panel (largest {MAX_PICTURE_WIDTH}),"
            f" {', '.join(f'{lo}..{hi}' for lo, hi in m['widths'])} px for the minimal app",
        ]
    if on_linux:
        lp, lm = results["linux"], results["minimal_linux"]
        cpu_lp, cpu_lm = median(lp["idle_cpu"]) * 1000, median(lm["idle_cpu"]) * 1000
        rb_l = median(lp["read_back"]) * 1000
        linux_rows = [
            (idle_figure + ", Linux backend", "≤ 2 ms/s",
             f"{cpu_lp:.2f} ms/s", f"{cpu_lm:.2f} ms/s", ratio(cpu_lp, cpu_lm), verdict(cpu_lp <= 2.0)),
            (read_back_figure + ", Linux backend", "≤ 50 ms read-back delay + 10 ms",
             f"{rb_l:.1f} ms", "–", "–", verdict(rb_l <= 60)),
        ]
        # Each beside its figure on the virtual hardware.
        for row in linux_rows:
            after = [i for i, r in enumerate(rows) if row[0].startswith(r[0])]
            rows.insert(after[0] + 1 if after else len(rows), row)
        repetitions += [
            f"- Linux backend, idle CPU (schedstat) beside the minimal app, both under umockdev's preload library: panel "
            f"{spread(lp['idle_cpu'], 1000, 'ms/s', 2)}; minimal app {spread(lm['idle_cpu'], 1000, 'ms/s', 2)}; from"
            f" the ticks: panel {spread(lp['idle_cpu_ticks'], 1000, 'ms/s', 1)}; minimal app "
            f"{spread(lm['idle_cpu_ticks'], 1000, 'ms/s', 1)}; wake-ups: panel"
            f" {spread(lp['idle_wake_ups'], 1, '/s', 1)}; minimal app {spread(lm['idle_wake_ups'], 1, '/s', 1)}",
            f"- Linux backend, read-back, the fake card's state written as another program's write changes it,"
            f" timed from the call ({len(lp['read_back'])} changes): min {min(lp['read_back']) * 1000:.1f}, median"
            f" {rb_l:.1f}, max {max(lp['read_back']) * 1000:.1f} ms, of which the write took"
            f" {median(lp['set_run']) * 1000:.2f} ms (median); made by running `amixer -D hw:N -- sset Mic <dB>`,"
            f" timed from its exec ({len(lp['read_back_amixer'])} changes): median"
            f" {median(lp['read_back_amixer']) * 1000:.1f} ms; amixer ran {median(lp['amixer_run']) * 1000:.1f} ms"
            " from exec to exit (median): the fake card's plugin in it renames the card's state file into place"
            " and closes an inotify descriptor at exit, both of which can wait in the kernel for longer than the"
            " change's way to the screen. The read-out"
            f" field was grabbed every {median(lp['poll_period']) * 1000:.2f} ms (median)",
        ]

    phases = []
    if on_virtual:
        phases.append(f"{args.launches} start-ups of each application alone on the desktop in turns, then both"
                      " idling side by side, then each alone for the read-back and the corner drag")
    if on_linux:
        phases.append("the panel on the Linux backend idling beside the minimal app (both under umockdev's preload library), then alone for the read-back")
    built = ["vtr4-panel", "vtr4-minimal-app"] + (["vtr4-virtual-device"] if on_virtual else []) \
        + (["vtr4_fake_alsa_ctl"] if on_linux else [])
    hardware = []
    if on_virtual:
        hardware.append("on its virtual hardware with the interface present")
    if on_linux:
        hardware.append("on the Linux backend (`VTR4_HARDWARE=linux`" + (", the rows marked so" if on_virtual else "")
                        + ") against the interface's sound card as the end-to-end scenarios fake it: a fake ALSA"
                        " card (tests/e2e/fake_alsa.py, reached through `ALSA_CONFIG_PATH`) and, for udev, a"
                        " umockdev testbed holding the card and its USB device, the panel run under umockdev's"
                        " preload library")

    busiest = max(l[0] for l in loads)
    lines = [
        "## Whole application",
        "",
        textwrap.fill(
            "Written by `bench/measure-app.py`; running it again replaces this section down to \"### Notes\","
            " which is kept as written. The panel is measured side by side with `vtr4-minimal-app`"
            " (bench/minimal-app: one `DocumentWindow` with a native title bar, 316 x 429, one component painting a"
            " fill and a line of text, linked with the same JUCE libraries), in one X server (Xvfb 1280x1024x24"
            " with openbox), each application with its own HOME and runtime folder, the panel"
            f" {' and '.join(hardware)}. {args.repetitions} repetitions, the order of the two applications"
            f" alternating; in each: {'; then '.join(phases)}. Figures are medians; the ratio is panel / minimal"
            " app.", width=100, break_on_hyphens=False, break_long_words=False),
        "",
        textwrap.fill(f"Command (from the top of the tree, after building {', '.join(f'`{t}`' for t in built[:-1])}"
                      f" and `{built[-1]}`):", width=100, break_on_hyphens=False, break_long_words=False),
        "",
        "```",
        command,
        "```",
        "",
        f"Machine: {host['cpu']}, {host['cores']} cores, {host['memory_gib']:.1f} GiB, Linux {host['kernel']}, "
        f"Debian {host['debian']}, JUCE {host['juce']}, {build_type(args.build_dir)} build. Shared with other "
        f"developers' builds: one-minute load average {loads[0][0]:.2f} at the start, "
        f"{' / '.join(f'{l[0]:.2f}' for l in loads[1:])} after each phase, {loads[-1][0]:.2f} at the end"
        + (" — **loaded**: the timings carry the others' work; the side-by-side ratios are what to read."
           if busiest >= 1.0 else "."),
        "",
        "| Figure | Target | Panel | Minimal app | Ratio | |",
        "|---|---|---|---|---|---|",
    ]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    if "minimal_stock" in results:
        m, st = results["minimal"], results["minimal_stock"]
        lines += [
            "",
            textwrap.fill("The framework's patches (patches/juce), seen on the minimal app: `vtr4-minimal-app` built"
                          " on the patched modules beside `vtr4-minimal-app-stock` built on the modules as installed,"
                          " idling in the same run as the panel.",
                          width=100, break_on_hyphens=False, break_long_words=False),
            "",
            "| Figure | Minimal app, patched | Minimal app, as installed |",
            "|---|---|---|",
            f"| {idle_figure} | {median(m['idle_cpu']) * 1000:.2f} ms/s | {median(st['idle_cpu']) * 1000:.2f} ms/s |",
            f"| Wake-ups per second while idle | {median(m['idle_wake_ups']):.1f} /s |"
            f" {median(st['idle_wake_ups']):.1f} /s |",
            f"| A click after a {args.rest_seconds:g} s rest to the changed pixels on screen |"
            f" {median(m['repaint']) * 1000:.1f} ms | {median(st['repaint']) * 1000:.1f} ms |",
            f"| Resident memory (VmRSS) after the idle period | {median(m['rss']) / 1024:.1f} MiB |"
            f" {median(st['rss']) / 1024:.1f} MiB |",
        ]
        repetitions += [
            f"- the minimal app as installed: idle {spread(st['idle_cpu'], 1000, 'ms/s', 2)},"
            f" {spread(st['idle_wake_ups'], 1, 'wake-ups/s', 1)}; click after a rest"
            f" {spread(st['repaint'], 1000, 'ms', 1)}",
        ]
    lines += ["", "Every repetition:", ""] + repetitions + [""]
    return "\n".join(lines)
