#!/usr/bin/python3
"""Takes the screenshots in docs/screenshots from the real windows under Xvfb:
the panel at its largest, default and smallest size, with set faders and lit
level meters, the loopback dialog in both modes and the about window; then
the panel (its meters lit), the loopback dialog and the about window on a
desktop at scale 2 (xsettingsd announcing Gdk/WindowScalingFactor 2).

    scripts/take-screenshots.py [build/bin] [--scale-2-only]
"""

import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
SCALE_2_ONLY = "--scale-2-only" in sys.argv
ARGS = [a for a in sys.argv[1:] if a != "--scale-2-only"]
if ARGS:
    os.environ["VTR4_BIN_DIR"] = os.path.abspath(ARGS[0])

import harness  # noqa: E402  (needs VTR4_BIN_DIR first)

OUT = os.path.join(HERE, "..", "docs", "screenshots")


def panel_at(desktop, user, width, height):
    user.write_settings({"WindowPosition": f"100 100 {width} {height + harness.MENU_STRIP}", "loopback": 1})
    panel = harness.Panel(desktop, user)
    harness.wait_until(lambda: panel.geometry()[2:] == (width, height + harness.MENU_STRIP), message="size")
    time.sleep(0.5)  # the first read-back fills the read-outs
    return panel


def at_scale_2():
    desktop, user = harness.Desktop(2560, 1600), harness.User()
    user.start_session(desktop)
    conf = os.path.join(user.root, "xsettingsd.conf")
    with open(conf, "w") as f:
        f.write("Gdk/WindowScalingFactor 2\n")
    xsettings = subprocess.Popen(["xsettingsd", "-c", conf], env=desktop.env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(1)
        user.write_settings({"WindowPosition": f"100 100 316 {405 + harness.MENU_STRIP}", "loopback": 0})
        panel = harness.Panel(desktop, user, scale=2)
        panel.tool("signal", "input", -9, -16)
        panel.tool("signal", "output", -4, -7)
        time.sleep(0.5)
        panel.screenshot().save(os.path.join(OUT, "panel-316x405-scale-2.png"))
        for letter, title, name in (("l", "^Loopback$", "loopback-scale-2.png"), ("h", "^About VT-R4$", "about-scale-2.png")):
            panel.activate()
            desktop.xdotool("key", "--delay", "50", f"alt+{letter}")
            time.sleep(0.4)
            desktop.xdotool("key", "--delay", "50", "Down", "Return")
            window = panel.find_settled_window(title)
            time.sleep(0.4)
            panel.window_screenshot(window).save(os.path.join(OUT, name))
            desktop.xdotool("key", "Escape")
            time.sleep(0.4)
        panel.stop()
    finally:
        xsettings.send_signal(signal.SIGTERM)
        xsettings.wait()
        desktop.close()
        user.close()


def main():
    os.makedirs(OUT, exist_ok=True)
    if SCALE_2_ONLY:
        at_scale_2()
        return
    desktop, user = harness.Desktop(), harness.User()
    # The menus are found through the session's accessibility bus.
    user.start_session(desktop)
    try:
        for width, height in [(452, 580), (316, 405), (226, 290)]:
            panel = panel_at(desktop, user, width, height)
            panel.screenshot().save(os.path.join(OUT, f"panel-{width}x{height}.png"))
            panel.stop()

        panel = panel_at(desktop, user, 316, 405)
        panel.tool("set", "volume", "input", 1, -12)
        panel.tool("set", "volume", "output", 2, -20.5)
        # The meters lit by the virtual interface's signal generator.
        panel.tool("signal", "input", -9, -16)
        panel.tool("signal", "output", -4, -7)
        time.sleep(0.3)
        panel.screenshot().save(os.path.join(OUT, "panel-levels.png"))

        for mode, button_y in [(1, 119), (0, 227)]:
            panel.choose("Loopback", "Loopback")
            dialog = harness.wait_until(lambda: panel.find_window("^Loopback$"), message="loopback dialog")
            desktop.click(dialog, 36, button_y)
            time.sleep(0.4)
            panel.window_screenshot(dialog).save(os.path.join(OUT, f"loopback-mode-{mode}.png"))
            desktop.run("wmctrl", "-i", "-c", dialog)

        panel.choose("Help", "About")
        about = harness.wait_until(lambda: panel.find_window("^About VT-R4$"), message="about window")
        time.sleep(0.3)
        panel.window_screenshot(about).save(os.path.join(OUT, "about.png"))
        panel.stop()
    finally:
        desktop.close()
        user.close()
    at_scale_2()


if __name__ == "__main__":
    main()
