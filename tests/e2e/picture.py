"""Where the panel's controls sit on its picture, and how to read what they
show off a screenshot of the window's content.

Sizes are picture-area sizes (the window's content less the menu strip);
coordinates are content pixels, the strip included.
"""

import os

from PIL import Image, ImageChops

MENU_STRIP = 24
NATIVE = (452, 580)
RESOURCES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "resources")

# (x, y, width, height) as fractions of the 452 x 580 picture.
CONTROLS = {
    "muteIn": (0.172566, 0.884483, 0.170354, 0.0758621),
    "muteOut": (0.659292, 0.884483, 0.170354, 0.0758621),
    "sliderInGroup": (0.196903, 0.222414, 0.123894, 0.551724),
    "sliderOutGroup": (0.679204, 0.222414, 0.123894, 0.551724),
    "inLeft": (0.0774336, 0.794828, 0.179204, 0.0551724),
    "inRight": (0.261062, 0.794828, 0.179204, 0.0551724),
    "outLeft": (0.559735, 0.794828, 0.179204, 0.0551724),
    "outRight": (0.743363, 0.794828, 0.179204, 0.0551724),
}

# Each channel: its fader group, the fader's side in it, its read-out, and
# where the device's status has it.
CHANNELS = {
    "inLeft": ("sliderInGroup", 0, "input", 0),
    "inRight": ("sliderInGroup", 1, "input", 1),
    "outLeft": ("sliderOutGroup", 0, "output", 0),
    "outRight": ("sliderOutGroup", 1, "output", 1),
}
MUTES = {"muteIn": "input", "muteOut": "output"}

# Inside a fader group: the left fader spans 0..11/28 of its width, the right
# one 17/28..1. A knob is 33/328 of the group's height; its centre travels
# from 17/328 (0 dB) to 311/328 (-60 dB).
FADER_CENTRES = (5.5 / 28, 22.5 / 28)
KNOB_HEIGHT = 33 / 328
KNOB_TOP, KNOB_TRAVEL = 17 / 328, 294 / 328


def rect(name, size):
    fx, fy, fw, fh = CONTROLS[name]
    w, h = size
    return int(fx * w), MENU_STRIP + int(fy * h), int(fw * w), int(fh * h)


def centre(name, size):
    x, y, w, h = rect(name, size)
    return x + w // 2, y + h // 2


def inner(box, margin, margin_y=None):
    """A rectangle shrunk by a fraction of its size on every side, as a PIL box."""
    x, y, w, h = box
    dx, dy = int(w * margin), int(h * (margin if margin_y is None else margin_y))
    return x + dx, y + dy, x + w - dx, y + h - dy


def luminance(pixel):
    r, g, b = pixel
    return (299 * r + 587 * g + 114 * b) // 1000


# ---------------------------------------------------------------------------
# Mute buttons


def is_red(pixel):
    r, g, b = pixel
    return r > 150 and g < 110 and b < 110


def mute_lit(shot, name, size):
    """The button shows its red face: most of its middle is red."""
    box = inner(rect(name, size), 0.25)
    pixels = list(shot.crop(box).getdata())
    return sum(map(is_red, pixels)) > 0.5 * len(pixels)


def lit_face(name):
    """Where the picture itself has the lit mute button (the lit and unlit
    pictures differ there), in native picture pixels, as a PIL box."""
    off = Image.open(os.path.join(RESOURCES, "panel_off.png")).convert("RGB")
    on = Image.open(os.path.join(RESOURCES, "panel_on.png")).convert("RGB")
    # Below the meters, on the button's half of the picture.
    half = (0, 500, 226, 580) if name == "muteIn" else (226, 500, 452, 580)
    left, top, right, bottom = ImageChops.difference(off.crop(half), on.crop(half)).getbbox()
    return left + half[0], top + half[1], right + half[0], bottom + half[1]


# ---------------------------------------------------------------------------
# Faders


def fader_column(channel, size):
    """The x of a fader's groove and its group's rectangle."""
    group, side, _, _ = CHANNELS[channel]
    gx, gy, gw, gh = rect(group, size)
    return gx + int(FADER_CENTRES[side] * gw), (gx, gy, gw, gh)


def knob_centre(shot, channel, size):
    """The knob's centre y, or None when no knob is drawn. The groove is dark;
    the knob is the one long light run along it (the plate shows light for a
    few pixels at both ends of the groove, always fewer than a knob)."""
    x, (_, gy, _, gh) = fader_column(channel, size)
    # The groove is a few pixels wide, and at some sizes the rounded layout
    # puts the computed column just beside it, on the light plate: read the
    # darkest column near it.
    x = max(range(x - 3, x + 4),
            key=lambda cx: sum(luminance(shot.getpixel((cx, y))) <= 90 for y in range(gy, gy + gh)))
    light = [luminance(shot.getpixel((x, y))) > 90 for y in range(gy, gy + gh)]
    # From some sizes up the knob's lower rim is a dark line one pixel above
    # its last row: a single dark row between light ones is the knob's.
    light = [v or (0 < i < gh - 1 and light[i - 1] and light[i + 1]) for i, v in enumerate(light)]
    best, start = (0, 0), None
    for i, value in enumerate(light + [False]):
        if value and start is None:
            start = i
        elif not value and start is not None:
            best = max(best, (i - start, start))
            start = None
    length, first = best
    knob = KNOB_HEIGHT * gh
    if length < 0.6 * knob:
        return None
    # A knob near an end of its travel runs into the plate's light end of
    # the groove: its far edge is then the only one seen. A run longer than
    # a knob that touches an end is such a merge, however little it overlaps.
    if length > knob:
        if first == 0:
            return gy + first + length - knob / 2
        if first + length == gh:
            return gy + first + knob / 2
    return gy + first + (length - 1) / 2


def knob_y(value_db, channel, size):
    """Where the knob's centre is for a value, in content pixels."""
    _, (_, gy, _, gh) = fader_column(channel, size)
    value_db = min(0.0, max(-60.0, value_db))
    return gy + gh * (KNOB_TOP + KNOB_TRAVEL * value_db / -60.0)


def fader_value(shot, channel, size):
    """The value the knob shows, in dB, or None when no knob is drawn."""
    y = knob_centre(shot, channel, size)
    if y is None:
        return None
    _, (_, gy, _, gh) = fader_column(channel, size)
    return -60.0 * ((y - gy) / gh - KNOB_TOP) / KNOB_TRAVEL


def fader_tolerance(size):
    """How far, in dB, a knob position read off the screen may be from the
    value: three pixels of travel (the faces are whole pixels apart)."""
    _, _, _, gh = rect("sliderInGroup", size)
    return 3 * 60.0 / (KNOB_TRAVEL * gh)


# A relative drag moves a fader by the framework's default sensitivity: the
# whole range for 250 pixels, whatever the fader's length.
DRAG_PIXELS_FULL_RANGE = 250


def drag_db(pixels):
    """The change a downward drag of so many pixels makes."""
    return -60.0 * pixels / DRAG_PIXELS_FULL_RANGE


# ---------------------------------------------------------------------------
# Read-outs


def readout(shot, channel, size):
    """The read-out's field as a picture, inside the field's dark top edge."""
    return shot.crop(inner(rect(channel, size), 0.05, 0.2))


def dark_pixels(image):
    """How many pixels of dark text a read-out field holds."""
    return sum(1 for p in image.getdata() if luminance(p) < 90)


def same(a, b):
    return ImageChops.difference(a, b).getbbox() is None


def changed_box(before, after):
    """The bounding box of what changed between two screenshots, or None."""
    return ImageChops.difference(before, after).getbbox()


# ---------------------------------------------------------------------------
# Level meters

# (x, y, width, height) of each meter strip as fractions of the picture; the
# strip's scale runs from 0 dBFS on row 1 to -60 dBFS on row 286 of its 288.
METERS = {
    "inLeft": (0.143805, 0.25, 0.0442478, 0.496552),
    "inRight": (0.334071, 0.25, 0.0442478, 0.496552),
    "outLeft": (0.626106, 0.25, 0.0442478, 0.496552),
    "outRight": (0.816372, 0.25, 0.0442478, 0.496552),
}
METER_TOP_MARK, METER_BOTTOM_MARK = 1 / 288, 286 / 288


def meter_rect(name, size):
    fx, fy, fw, fh = METERS[name]
    w, h = size
    return int(fx * w), MENU_STRIP + int(fy * h), int(fw * w), int(fh * h)


def is_lit(pixel):
    """The lit strip's colours (red through yellow to green); the dark well
    and its segment gaps are near black and grey."""
    r, g, b = pixel[:3]
    return max(r, g, b) > 110 and max(r, g, b) - min(r, g, b) > 60


def meter_level(shot, name, size):
    """The level a meter shows in dBFS, from the top of its lit bar (its
    middle column, where most of a few rows are lit), or None when dark."""
    x, y, w, h = meter_rect(name, size)
    columns = [x + w // 2 - 2, x + w // 2, x + w // 2 + 2]
    for row in range(y, y + h):
        if sum(is_lit(shot.getpixel((c, row))) for c in columns) >= 2:
            fraction = (row - y + 0.5) / h
            return -60.0 * (fraction - METER_TOP_MARK) / (METER_BOTTOM_MARK - METER_TOP_MARK)
    return None
