"""The figures bench/measure-app.py takes of a running application: the
read-back of an external change, a click's repaint after a rest, the frames
painted while the window's corner is dragged, and the idle CPU and memory of
applications idling side by side."""

import subprocess
import time

import measure_apps  # measure_apps.SCALE is set there at the start, from --scale
from measure_apps import App, MAX_PICTURE_WIDTH, MENU_STRIP, MUTE_IN, PICTURE_ASPECT, READ_OUT
from measure_x11 import DrawCounter


def measure_read_back(panel, trials, change, program):
    """Per trial: seconds from an external volume change to the read-out
    under the input-left fader showing it. Trials alternate between making
    the change directly with change(dB) (timed from the call) and running
    the program that program(dB) gives as (argv, env) (timed from its exec,
    so its own start-up counts)."""
    x = panel.desktop.x
    _, _, width, height = panel.content_geometry()
    strip = round(MENU_STRIP * measure_apps.SCALE)
    picture = height - strip
    fx, fy, fw, fh = READ_OUT
    rect = (int(fx * width), int(fy * picture) + strip, int(fw * width), int(fh * picture))

    # One change first, untimed: the area may still be repainting after the
    # start.
    change(-10)
    time.sleep(0.5)

    result = {"direct": [], "direct_run": [], "program": [], "program_run": [], "poll_period": []}
    for trial in range(trials):
        value = (-20, -30)[trial % 2]
        via_program = trial % 2 == 1
        before = x.grab(panel.window, *rect)
        process, exited = None, None
        if via_program:
            argv, env = program(value)
            sent = time.monotonic()
            process = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        else:
            sent = time.monotonic()
            change(value)
            exited = time.monotonic()
        previous = (sent, sent)
        while True:
            start = time.monotonic()
            now = x.grab(panel.window, *rect)
            end = time.monotonic()
            if process is not None and exited is None and process.poll() is not None:
                exited = end
            if now != before:
                break
            previous = (start, end)
            if end - sent > 2.0:
                raise RuntimeError("the read-out never changed")
        # The change reached the screen between the last unchanged grab and
        # this one: count the middle of that span, so the polling adds no
        # bias, only half a period of spread either way.
        seen = (sum(previous) / 2 + (start + end) / 2) / 2
        result["program" if via_program else "direct"].append(seen - sent)
        result["poll_period"].append((start + end) / 2 - sum(previous) / 2)
        if process is not None:
            if process.wait(timeout=10) != 0:
                raise RuntimeError(f"{argv[0]} failed")
            result["program_run"].append((exited or time.monotonic()) - sent)
        else:
            result["direct_run"].append(exited - sent)
        time.sleep(0.25)
    return result


def measure_repaint_after_rest(app, rest_seconds, trials, rect):
    """Per trial: after rest_seconds in which nothing on the window changed
    (long enough for the window's display tick to stop and its drawing buffer
    to be let go), seconds from a click in the middle of rect, sent through
    XTest, to the first changed pixels of rect. The click's repaint takes
    the window's ordinary way to the screen."""
    x = app.desktop.x
    rx, ry, rw, rh = rect
    x.move_pointer(app.window, rx + rw // 2, ry + rh // 2)
    result = []
    for _ in range(trials):
        time.sleep(rest_seconds)
        before = x.grab(app.window, *rect)
        sent = time.monotonic()
        x.click()
        previous = (sent, sent)
        while True:
            start = time.monotonic()
            now = x.grab(app.window, *rect)
            end = time.monotonic()
            if now != before:
                break
            previous = (start, end)
            if end - sent > 2.0:
                raise RuntimeError(f"{app.title}: the click changed nothing on screen")
        result.append((sum(previous) / 2 + (start + end) / 2) / 2 - sent)
    return result


def measure_drag(app, seconds, settle, step_seconds=0.01):
    """Frames the application paints per second while its window's corner is
    dragged back and forth near the panel's largest size, counted with the X
    DAMAGE extension (draws within one server millisecond are one frame).
    With a native title bar the corner is the window manager's: the grip at
    the bottom-right of the frame. Returns the frames, the pointer's move rate
    that drove them, the content widths seen and, for the panel, its resizes
    (one "gross" line on its stderr each)."""
    left, top, width, height = app.content_geometry()
    _, frame_right, _, frame_bottom = app.desktop.x.frame_extents(app.window)
    grip = (left + width + frame_right - 2, top + height + frame_bottom - 2)

    def pointer_for(picture_width):
        # Where the grip is when the picture is this wide (logical pixels),
        # along its proportions.
        content_height = (picture_width / PICTURE_ASPECT + MENU_STRIP) * measure_apps.SCALE
        return (round(grip[0] + picture_width * measure_apps.SCALE - width), round(grip[1] + content_height - height))

    low = MAX_PICTURE_WIDTH - 40
    ramp = [pointer_for(w) for w in range(round(width / measure_apps.SCALE), low + 1, 4)]
    cycle = list(range(low, MAX_PICTURE_WIDTH, 2)) + list(range(MAX_PICTURE_WIDTH, low, -2))
    moves = []
    while len(moves) * step_seconds < seconds:
        moves.extend(pointer_for(w) for w in cycle)

    def chain(points):
        args = []
        for x, y in points:
            args += ["mousemove", x, y, "sleep", step_seconds]
        return args

    desktop = app.desktop
    draws = DrawCounter(desktop.name, app.window)
    try:
        desktop.xdotool("mousemove", *grip, "sleep", 0.2, "mousedown", 1, "sleep", 0.1, *chain(ramp))
        time.sleep(settle)
        first = len(app.lines)
        widths = []
        began = time.monotonic()
        mover = subprocess.Popen(["xdotool", *[str(a) for a in chain(moves)]], env=desktop.env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while mover.poll() is None:
            widths.append(app.content_geometry()[2])
            time.sleep(0.05)
        ended = time.monotonic()
        desktop.xdotool("mouseup", 1, "sleep", 0.2, "mousemove", 0, 0)
        time.sleep(settle)
    finally:
        draws.stop()
    duration = ended - began
    resizes = [t for t, line in app.lines[first:] if line == "gross"]
    return {"fps": draws.frames_between(began, ended) / duration,
            "resizes": len([t for t in resizes if began <= t <= ended]) / duration,
            "move_rate": len(moves) / duration,
            "widths": (min(widths), max(widths)) if widths else (width, width)}




def measure_idle(desktop, apps_to_start, args):
    """Starts the applications one after the other, lets them idle side by
    side, so that all see the same load, and returns per name: the idle CPU
    from schedstat and from the ticks (seconds a second), VmRSS after the
    warm-up and after the idle period (KiB). apps_to_start: (name, App
    arguments) in start order."""
    apps = {}
    figures = {}
    try:
        for name, app_args in apps_to_start:
            apps[name] = App(desktop, *app_args)
            apps[name].wait_first_frame(settle=args.settle)
        time.sleep(args.warm_up)
        for name, app in apps.items():
            figures[name] = {"rss_early": app.rss_kib()}
        start = {name: (app.cpu_seconds_precise(), app.cpu_seconds(), app.wake_ups()) for name, app in apps.items()}
        began = time.monotonic()
        time.sleep(args.idle_seconds)
        elapsed = time.monotonic() - began
        for name, app in apps.items():
            figures[name]["idle_cpu"] = (app.cpu_seconds_precise() - start[name][0]) / elapsed
            figures[name]["idle_cpu_ticks"] = (app.cpu_seconds() - start[name][1]) / elapsed
            figures[name]["idle_wake_ups"] = (app.wake_ups() - start[name][2]) / elapsed
            figures[name]["rss"] = app.rss_kib()
    finally:
        for app in apps.values():
            app.close()
    return figures


def repaint_rect(app, name):
    """Where a click repaints: the panel's input mute button, the minimal
    app's fill (a corner clear of its text)."""
    _, _, width, height = app.content_geometry()
    if name != "panel":
        return (8, 8, 40, 40)
    picture = height - MENU_STRIP
    mx, my, mw, mh = MUTE_IN
    return (int(mx * width), int(my * picture) + MENU_STRIP, int(mw * width), int(mh * picture))
