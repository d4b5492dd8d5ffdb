"""The panel, the loopback dialog and the about box on a high-density
desktop: at scale 2 announced by a real XSETTINGS daemon (xsettingsd, as
GNOME and others announce it), changed while the panel runs, and at the
fractional scale 1.5 that the framework reads from the desktop's per-display
setting in dconf.

The measure: a window's screenshot against its SVG source rendered at the
window's physical size, the mean absolute difference per channel (0..255)
over the picture with the live controls' areas left out. The same measure
of the 1x picture stretched to that size, as the framework stretched it
before there were larger pictures, is the baseline it must clearly beat.
"""

import os
import signal
import subprocess
import sys
import tempfile
import unittest

from PIL import Image, ImageChops, ImageDraw, ImageFilter

from harness import MENU_STRIP, Desktop, Scenario, visible_popups, wait_until
from picture import CONTROLS

SOURCES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "resources", "src")
RESOURCES = os.path.join(SOURCES, "..")
# Xvfb's one RandR output, the name the framework looks up in dconf.
XVFB_OUTPUT = "screen"

# Close to the SVG over the whole picture: what the pictures' 128-colour
# palettes and the framework's rescaling leave. Clearly closer than the 1x
# picture stretched, over the SVG's edges (text, outlines, scale marks),
# where stretching blurs; over flat areas both are the same colour.
CLOSE = 3.0
CLEARLY_CLOSER = 0.6

# The controls drawn over the panel's picture (text, knobs): left out of the
# measure. The mute buttons' unlit faces are the picture and stay in.
PANEL_CONTROLS = ("sliderInGroup", "sliderOutGroup", "inLeft", "inRight", "outLeft", "outRight")
# On the loopback picture (314 x 322): the lit routing button of mode 0 and
# the cables drawn for it.
LOOPBACK_DRAWN = ((15, 206, 42, 42), (88, 192, 192, 114))
# On the about picture (514 x 212): the version the box prints, and its
# one-pixel frame.
ABOUT_DRAWN = ((275, 186, 200, 20),)


def render_svg(name, width, height):
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, name + ".png")
        subprocess.run(["rsvg-convert", "-w", str(width), "-h", str(height), name + ".svg", "-o", path],
                       cwd=SOURCES, check=True)
        rgba = Image.open(path).convert("RGBA")
        opaque = Image.new("RGB", rgba.size, (0, 0, 0))
        opaque.paste(rgba, mask=rgba.split()[3])
        return opaque


def stretched_1x(name, logical, physical):
    """The 1x picture as it was drawn: rescaled to the logical size, then
    stretched to the physical pixels by the framework (bilinear)."""
    picture = Image.open(os.path.join(RESOURCES, name + ".png")).convert("RGB")
    return picture.resize(logical, Image.BILINEAR).resize(physical, Image.BILINEAR)


def edges_of(reference):
    """Where the reference has its edges (text, outlines, scale marks), and a
    pixel around them: where a stretched picture is blurred."""
    edges = reference.convert("L").filter(ImageFilter.FIND_EDGES).point(lambda v: 255 if v > 48 else 0)
    return edges.filter(ImageFilter.MaxFilter(3))


def mean_difference(shot, reference, masked, within=None):
    """Mean absolute difference per channel outside the masked boxes
    (left, top, right, bottom in the pictures' pixels), over the pixels of
    the `within` mask when one is given."""
    assert shot.size == reference.size, (shot.size, reference.size)
    mask = within.copy() if within is not None else Image.new("L", shot.size, 255)
    draw = ImageDraw.Draw(mask)
    for box in masked:
        draw.rectangle(box, fill=0)
    counted = sum(1 for v in mask.getdata() if v)
    difference = ImageChops.difference(shot, reference)
    total = 0
    for channel in difference.split():
        histogram = channel.histogram(mask)
        total += sum(value * count for value, count in enumerate(histogram))
    return total / (3 * counted)


def scaled_boxes(boxes, layout, logical, scale, margin=2):
    """Boxes in 1x picture pixels to physical pixels of a picture drawn at a
    logical size, widened by a margin."""
    sx = logical[0] / layout[0] * scale
    sy = logical[1] / layout[1] * scale
    return [(int(x * sx) - margin, int(y * sy) - margin, int((x + w) * sx) + margin, int((y + h) * sy) + margin)
            for x, y, w, h in boxes]


class ScaledDesktop(Scenario):
    """A scenario whose desktop announces a display scale."""

    def setUp(self):
        super().setUp()
        # A high-density screen's size: at scale 2 the usual 1280 x 1024
        # test screen is 640 x 512 logical pixels, too small for the panel
        # with its loopback dialog beside it.
        self.desktop.close()
        self.desktop = Desktop(2560, 1600)
        self.xsettings = None

    def tearDown(self):
        if self.xsettings is not None:
            self.xsettings.terminate()
            self.xsettings.wait(timeout=5)
        super().tearDown()

    def start_xsettings(self, factor):
        """xsettingsd announcing Gdk/WindowScalingFactor, as a desktop does."""
        self.xsettings_conf = os.path.join(self.user.root, "xsettingsd.conf")
        self.write_xsettings(factor)
        self.xsettings = subprocess.Popen(["xsettingsd", "-c", self.xsettings_conf], env=self.desktop.env,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(self.xsettings_served, message="xsettingsd")

    def write_xsettings(self, factor):
        with open(self.xsettings_conf, "w") as conf:
            conf.write(f"Gdk/WindowScalingFactor {factor}\n")

    def change_xsettings(self, factor):
        """The desktop's scale changed while everything runs."""
        self.write_xsettings(factor)
        self.xsettings.send_signal(signal.SIGHUP)

    def xsettings_served(self):
        """xsettingsd owns the XSETTINGS selection once it serves the settings."""
        out = subprocess.run([sys.executable, "-c", OWNER_QUERY], env=self.desktop.env, capture_output=True, text=True)
        return "_XSETTINGS_S0" in out.stdout

    def use_dconf_scale(self, eighths):
        """The desktop's per-display scale in the user's dconf database, in
        eighths as the desktop stores it; compiled offline, as dconf reads
        its database files without a service."""
        keyfiles = os.path.join(self.user.root, "dconf.d")
        os.makedirs(keyfiles)
        with open(os.path.join(keyfiles, "scale"), "w") as keyfile:
            keyfile.write(f"[com/ubuntu/user-interface]\nscale-factor={{'{XVFB_OUTPUT}': {eighths}}}\n")
        database = os.path.join(self.user.home, ".config", "dconf", "user")
        os.makedirs(os.path.dirname(database))
        subprocess.run(["dconf", "compile", database, keyfiles], check=True)

    # ---------------------------------------------------------------------------
    def panel_area(self, shot, scale):
        """The picture area of a panel screenshot, and its logical size."""
        strip = round(MENU_STRIP * scale)
        area = shot.crop((0, strip, shot.width, shot.height))
        logical = (round(shot.width / scale), round(shot.height / scale) - MENU_STRIP)
        return area, logical

    def assert_sharp(self, what, shot, source, layout, logical, scale, masked):
        reference = render_svg(source, *shot.size)
        stretched = stretched_1x(source, logical, shot.size)
        boxes = scaled_boxes(masked, layout, logical, scale)
        self.compare(what, shot, reference, stretched, boxes, scale)

    def compare(self, what, shot, reference, stretched, boxes, scale):
        edges = edges_of(reference)
        drawn = mean_difference(shot, reference, boxes)
        baseline = mean_difference(stretched, reference, boxes)
        drawn_edges = mean_difference(shot, reference, boxes, edges)
        baseline_edges = mean_difference(stretched, reference, boxes, edges)
        print(f"{what} at scale {scale}, {shot.size[0]}x{shot.size[1]} physical, difference to the SVG: "
              f"{drawn:.2f} (stretched 1x picture {baseline:.2f}), at its edges {drawn_edges:.2f} "
              f"(stretched {baseline_edges:.2f})")
        self.assertLess(drawn, CLOSE, what)
        if scale != 1:
            self.assertLess(drawn, baseline, what)
            self.assertLess(drawn_edges, CLEARLY_CLOSER * baseline_edges, what)

    def assert_panel_sharp(self, panel, scale):
        shot = panel.screenshot()
        area, logical = self.panel_area(shot, scale)
        boxes = [(fx * 452, fy * 580, fw * 452, fh * 580)
                 for fx, fy, fw, fh in (CONTROLS[name] for name in PANEL_CONTROLS)]
        self.assert_sharp("panel", area, "panel_off", (452, 580), logical, scale, boxes)
        return area, logical

    def keys(self, *names):
        self.desktop.xdotool("key", "--delay", "50", *names)

    def open_dialog(self, panel, letter, title):
        panel.activate()
        self.keys(f"alt+{letter}")
        wait_until(lambda: visible_popups(self.desktop), message="the menu")
        self.keys("Down", "Return")
        return panel.find_settled_window(f"^{title}$")

    def choose_dialog(self, panel, menu, item, title):
        """A dialog from its menu with the mouse: the menus' places come from
        the panel's accessibility tree, in the screen's physical pixels."""
        panel.choose(menu, item)
        return panel.find_settled_window(f"^{title}$")

    def close_dialog(self, panel, title):
        self.keys("Escape")
        wait_until(lambda: title not in panel.visible_windows(), message=f"{title} to close")

    @staticmethod
    def with_cables(shot):
        """The screenshot once the dialog shows its green cables."""
        green = sum(1 for r, g, b in shot.getdata() if g > 100 and r < 60 and b < 60)
        return shot if green > 100 else None

    def assert_dialogs_sharp(self, panel, scale):
        loopback = self.choose_dialog(panel, "Loopback", "Loopback", "Loopback")
        # Mode 0, stored on a first start, is lit and its cables drawn.
        panel.wait_for_status(lambda s: s["loopback_mode"] == 0, message="loopback mode 0")
        shot = wait_until(lambda: self.with_cables(panel.window_screenshot(loopback)), message="the cables")
        logical = (round(shot.width / scale), round(shot.height / scale))
        self.assert_sharp("loopback dialog", shot, "loopback_off", (314, 322), logical, scale, LOOPBACK_DRAWN)
        self.close_dialog(panel, "Loopback")

        about = self.open_dialog(panel, "h", "About VT-R4")
        shot = panel.window_screenshot(about)
        self.assertEqual(shot.size, (round(514 * scale), round(212 * scale)))
        frame = round(scale) + 1
        inner = shot.crop((frame, frame, shot.width - frame, shot.height - frame))
        reference_box = (frame, frame, shot.width - frame, shot.height - frame)
        reference = render_svg("about", *shot.size).crop(reference_box)
        stretched = stretched_1x("about", (514, 212), shot.size).crop(reference_box)
        boxes = [(x0 - frame, y0 - frame, x1 - frame, y1 - frame)
                 for x0, y0, x1, y1 in scaled_boxes(ABOUT_DRAWN, (514, 212), (514, 212), scale)]
        self.compare("about box", inner, reference, stretched, boxes, scale)
        self.close_dialog(panel, "About VT-R4")


# Whether the XSETTINGS selection has an owner, from libX11 directly.
OWNER_QUERY = """
import ctypes, ctypes.util
x = ctypes.CDLL(ctypes.util.find_library("X11"))
x.XOpenDisplay.restype = ctypes.c_void_p
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XGetSelectionOwner.restype = ctypes.c_ulong
x.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
d = x.XOpenDisplay(None)
if x.XGetSelectionOwner(d, x.XInternAtom(d, b"_XSETTINGS_S0", 0)):
    print("_XSETTINGS_S0")
"""


class ScaleTwo(ScaledDesktop):

    def test_panel_dialogs_and_about_box_are_drawn_from_pictures_of_their_physical_size(self):
        self.start_xsettings(2)
        panel = self.start_panel(scale=2)
        # The framework doubles the window: the default 316 x 405 picture
        # area with its strip.
        self.assertEqual(panel.geometry()[2:], (632, 2 * (405 + MENU_STRIP)))
        area, logical = self.assert_panel_sharp(panel, 2)

        # A control stays on its picture element: the input mute button,
        # clicked in its middle, shows the lit face exactly where the lit
        # picture has it.
        fx, fy, fw, fh = CONTROLS["muteIn"]
        x, y, w, h = int(fx * logical[0]), int(fy * logical[1]), int(fw * logical[0]), int(fh * logical[1])
        panel.click(2 * (x + w // 2), 2 * (MENU_STRIP + y + h // 2))
        panel.wait_for_status(lambda s: s["mute"]["input"] == [True, True], message="input muted")
        box = (2 * x, 2 * y, 2 * (x + w), 2 * (y + h))

        def lit_face_in_place(shot):
            face = self.panel_area(shot, 2)[0].crop(box)
            reference = render_svg("panel_on", *area.size).crop(box)
            return mean_difference(face, reference, []) < CLOSE

        panel.wait_for_screen(lit_face_in_place, message="the lit mute face on the lit picture's")
        self.assert_dialogs_sharp(panel, 2)

    def test_a_scale_change_while_the_panel_runs_brings_the_larger_pictures(self):
        self.start_xsettings(1)
        panel = self.start_panel()
        self.assertEqual(panel.geometry()[2:], (316, 405 + MENU_STRIP))
        self.assert_panel_sharp(panel, 1)

        # Placed in the middle of the screen, the window keeps its logical
        # place at scale 2 as far as its title bar and menu strip stay on the
        # screen (its logical place is now in the screen's bottom right quarter).
        self.change_xsettings(2)
        panel.scale = 2
        _, _, top, _ = panel.frame_extents()

        def reachable():
            x, y, w, h = panel.geometry()
            return ((w, h) == (632, 858) and x + w <= self.desktop.width and y - top >= 0
                    and y + 2 * MENU_STRIP <= self.desktop.height)

        wait_until(reachable, message="the window at scale 2 with its title bar and menu strip on the screen")

        # Near the top left corner, where twice its size fits, the whole
        # picture is drawn at the physical pixels at each scale.
        self.change_xsettings(1)
        panel.scale = 1
        wait_until(lambda: panel.geometry()[2:] == (316, 429), message="the window at scale 1")
        self.desktop.xdotool("windowmove", panel.live_window(), 40, 40)
        wait_until(lambda: panel.geometry()[0] < 200, message="the window moved")
        for factor, size in ((2, (632, 858)), (1, (316, 429))):
            self.change_xsettings(factor)
            panel.scale = factor
            wait_until(lambda: panel.geometry()[2:] == size, message=f"the window at scale {factor}")
            self.assert_panel_sharp(panel, factor)


class FractionalScale(ScaledDesktop):

    def test_at_one_and_a_half_the_pictures_come_from_the_larger_ones(self):
        self.use_dconf_scale(12)
        panel = self.start_panel(scale=1.5)
        # 1.5 times the default 316 x 429 window, rounded.
        self.assertEqual(panel.geometry()[2:], (474, 644))
        self.assert_panel_sharp(panel, 1.5)
        self.assert_dialogs_sharp(panel, 1.5)


if __name__ == "__main__":
    unittest.main()
