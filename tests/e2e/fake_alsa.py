"""Fake ALSA sound cards for scenarios on the Linux backend.

The control device of each card is the vtr4fake alsa-lib plugin
(tests/fixtures/alsa/FakeCardControl.c); an ALSA configuration of our own
points hw:N at it. A process started with `FakeAlsaCards.env` in its
environment (the panel, amixer) opens the fake card N for "hw:N", whose state
lives in a file that the scenario reads and changes, as another program
would change the card.

As a command, it makes such a folder for trying things by hand:

    python3 tests/e2e/fake_alsa.py DIR 3=interface 1=onboard
    export ALSA_CONFIG_PATH=DIR/asound.conf
    amixer -D hw:3 contents
"""

import contextlib
import ctypes
import dataclasses
import errno
import os
import shutil
import subprocess
import sys
import tempfile

BIN_DIR = os.environ.get("VTR4_BIN_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "bin"))
PLUGIN_NAME = "libasound_module_ctl_vtr4fake.so"


def plugin_path():
    """The plugin this build made: $VTR4_FAKE_ALSA_PLUGIN, else next to the build's bin folder."""
    return os.path.abspath(os.environ.get("VTR4_FAKE_ALSA_PLUGIN") or os.path.join(BIN_DIR, "..", "lib", PLUGIN_NAME))


@dataclasses.dataclass
class Control:
    """A mixer element of index 0. kind: "volume" (with a DB_MINMAX TLV), "volume-nodb", "switch" or "enum"."""
    name: str
    kind: str
    values: list
    minimum: int = 0
    maximum: int = 1
    db_minimum: int = 0  # hundredths of a dB, volume only
    db_maximum: int = 0
    items: list = dataclasses.field(default_factory=list)  # enum only
    write_error: int = 0  # an errno every write fails with, 0 for none


@dataclasses.dataclass
class Card:
    """What a card shows: its card info, an open error (errno, 0 for none), its controls in numid order."""
    id: str
    driver: str
    name: str
    longname: str
    mixername: str
    controls: list
    open_error: int = 0


def volume(name, minimum, maximum, db_minimum, db_maximum, values):
    return Control(name, "volume", list(values), minimum, maximum, db_minimum, db_maximum)


def volume_nodb(name, minimum, maximum, values):
    return Control(name, "volume-nodb", list(values), minimum, maximum)


def switch(name, values):
    return Control(name, "switch", list(values))


def enumerated(name, items, values):
    return Control(name, "enum", list(values), 0, len(items) - 1, items=list(items))


LOOPBACK_SOURCE = "Loopback Source"
LOOPBACK_ITEMS = ["Playback 1-2", "Playback 3-4"]


OUTPUT_LEVELS = [214, 210, 200, 190]  # -20, -22, -27, -32 dB


def _vantrel(controls):
    return Card("R4", "USB-Audio", "Vantrel R4", "Vantrel Vantrel R4 at usb-0000:00:14.0-2, high speed",
                "USB Mixer", controls)


def _usb_volume(name, values):
    # The USB audio driver's usual volume: 0.5 dB steps below 0 dB.
    return volume(name, 0, 254, -12700, 0, values)


def _usb_gain(name):
    # An input gain with steps that fall between whole and half dBs.
    return volume(name, 0, 100, -4000, 2000, [60] * 4)


def interface():
    """The interface as the USB audio driver shows it: "Speaker Playback Volume/Switch" and
    "Mic Capture Volume/Switch", four channels each, no master. Speaker: 0..254 for -127..0 dB
    (0.5 dB steps), at -20, -22, -27, -32 dB. Mic: 0..100 for -40..+20 dB (0.6 dB steps), at -4 dB.
    All switches on."""
    return _vantrel([_usb_volume("Speaker Playback Volume", OUTPUT_LEVELS),
                     switch("Speaker Playback Switch", [1] * 4),
                     _usb_gain("Mic Capture Volume"),
                     switch("Mic Capture Switch", [1] * 4)])


def interface_with_loopback():
    """interface() on a driver that has the routing control: "Loopback Source", enumerated, items
    "Playback 1-2" and "Playback 3-4", at "Playback 1-2"."""
    card = interface()
    card.controls.append(enumerated(LOOPBACK_SOURCE, LOOPBACK_ITEMS, [0]))
    return card


def interface_with_master():
    """Other control names and a master: "Master Playback Volume/Switch" (count 1, -6 dB),
    "Line Out Playback Volume/Switch" and "Line In Capture Volume/Switch" (count 4, as interface())."""
    return _vantrel([_usb_volume("Master Playback Volume", [242]),
                     switch("Master Playback Switch", [1]),
                     _usb_volume("Line Out Playback Volume", OUTPUT_LEVELS),
                     switch("Line Out Playback Switch", [1] * 4),
                     _usb_gain("Line In Capture Volume"),
                     switch("Line In Capture Switch", [1] * 4)])


def interface_master_only():
    """Only "Master Playback Volume/Switch" (count 1)."""
    return _vantrel([_usb_volume("Master Playback Volume", [242]),
                     switch("Master Playback Switch", [1])])


def interface_without_db():
    """interface() with volumes that carry no dB TLV (same raw values)."""
    return _vantrel([volume_nodb("Speaker Playback Volume", 0, 254, OUTPUT_LEVELS),
                     switch("Speaker Playback Switch", [1] * 4),
                     volume_nodb("Mic Capture Volume", 0, 100, [60] * 4),
                     switch("Mic Capture Switch", [1] * 4)])


def onboard():
    """A built-in (PCI) codec, not USB: "Master Playback Volume/Switch" (count 1) and "Headphone
    Playback Volume/Switch" (count 2), 0..87 for -65.25..0 dB (0.75 dB steps); "Capture
    Volume/Switch" (count 2), 0..63 for -17.25..+30 dB."""
    return Card("PCH", "HDA-Intel", "HDA Intel PCH", "HDA Intel PCH at 0xf7f10000 irq 33", "Realtek ALC892", [
        volume("Master Playback Volume", 0, 87, -6525, 0, [60]),
        switch("Master Playback Switch", [1]),
        volume("Headphone Playback Volume", 0, 87, -6525, 0, [87, 87]),
        switch("Headphone Playback Switch", [1, 1]),
        volume("Capture Volume", 0, 63, -1725, 3000, [23, 23]),
        switch("Capture Switch", [1, 1]),
    ])


DESCRIPTIONS = {
    "interface": interface,
    "interface-with-loopback": interface_with_loopback,
    "interface-with-master": interface_with_master,
    "interface-master-only": interface_master_only,
    "interface-without-db": interface_without_db,
    "onboard": onboard,
}


# The card file is read and written by the plugin's own code
# (tests/fixtures/alsa/FakeCardState.h), called here through ctypes, so that
# the scenarios and the plugin can never read it differently. These mirror
# that header's records; their size is checked against the library's.
_NAME_SIZE = 44
_MAX_CONTROLS = 64
_MAX_CHANNELS = 32
_MAX_ITEMS = 8
_KINDS = ["volume", "volume-nodb", "switch", "enum"]
_TEXT_FIELDS = [("id", "id", 16), ("driver", "driver", 16), ("name", "name", 32), ("longname", "longname", 80),
                ("mixername", "mixername", 80)]


class _ControlRecord(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char * _NAME_SIZE), ("kind", ctypes.c_int), ("count", ctypes.c_uint),
                ("min", ctypes.c_long), ("max", ctypes.c_long), ("db_min", ctypes.c_int), ("db_max", ctypes.c_int),
                ("values", ctypes.c_long * _MAX_CHANNELS), ("num_items", ctypes.c_uint),
                ("items", (ctypes.c_char * _NAME_SIZE) * _MAX_ITEMS), ("write_error", ctypes.c_int)]


class _CardRecord(ctypes.Structure):
    _fields_ = [(field, ctypes.c_char * size) for field, _, size in _TEXT_FIELDS] + [
        ("open_error", ctypes.c_int), ("writes", ctypes.c_ulong), ("num_controls", ctypes.c_uint),
        ("controls", _ControlRecord * _MAX_CONTROLS)]


_libraries = {}


def _library(plugin):
    lib = _libraries.get(plugin)
    if lib is None:
        lib = ctypes.CDLL(plugin)
        lib.vtr4fake_card_state_size.restype = ctypes.c_ulong
        lib.vtr4fake_card_state_size.argtypes = []
        if lib.vtr4fake_card_state_size() != ctypes.sizeof(_CardRecord):
            raise RuntimeError(f"{plugin}: the card record's layout differs from fake_alsa.py's")
        lib.vtr4fake_read_state.argtypes = [ctypes.c_char_p, ctypes.POINTER(_CardRecord)]
        lib.vtr4fake_write_state.argtypes = [ctypes.c_char_p, ctypes.POINTER(_CardRecord)]
        lib.vtr4fake_lock_card.argtypes = [ctypes.c_char_p]
        lib.vtr4fake_unlock_card.argtypes = [ctypes.c_int]
        _libraries[plugin] = lib
    return lib


def _check(err, path):
    if err < 0:
        raise OSError(-err, os.strerror(-err), path)


def _text(value, size, what):
    data = value.encode()
    if len(data) >= size or b"\n" in data or b"\r" in data:
        raise ValueError(f"bad {what} '{value}'")
    return data


def _parse(lib, path):
    record = _CardRecord()
    err = lib.vtr4fake_read_state(os.fsencode(path), ctypes.byref(record))
    if err == -errno.EINVAL:
        raise ValueError(f"{path}: cannot read the card file")
    _check(err, path)
    card = Card(*(getattr(record, field).decode() for field, _, _ in _TEXT_FIELDS), [], record.open_error)
    for r in record.controls[:record.num_controls]:
        card.controls.append(Control(r.name.decode(), _KINDS[r.kind], list(r.values[:r.count]), r.min, r.max,
                                     r.db_min, r.db_max, [i.value.decode() for i in r.items[:r.num_items]],
                                     r.write_error))
    return card, record.writes


def _write(lib, path, card, writes):
    record = _CardRecord()
    for field, attribute, size in _TEXT_FIELDS:
        setattr(record, field, _text(getattr(card, attribute), size, field))
    record.open_error = card.open_error
    record.writes = writes
    if len(card.controls) > _MAX_CONTROLS:
        raise ValueError("too many controls")
    record.num_controls = len(card.controls)
    for r, c in zip(record.controls, card.controls):
        if not c.values or len(c.values) > _MAX_CHANNELS:
            raise ValueError(f"bad values for '{c.name}': {c.values}")
        r.name = _text(c.name, _NAME_SIZE, "control name")
        r.kind = _KINDS.index(c.kind)
        r.count = len(c.values)
        r.min, r.max, r.db_min, r.db_max = c.minimum, c.maximum, c.db_minimum, c.db_maximum
        r.values[:len(c.values)] = c.values
        if len(c.items) > _MAX_ITEMS:
            raise ValueError(f"too many items for '{c.name}'")
        r.num_items = len(c.items)
        for i, item in enumerate(c.items):
            r.items[i].value = _text(item, _NAME_SIZE, "item name")
        r.write_error = c.write_error
    err = lib.vtr4fake_write_state(os.fsencode(path), ctypes.byref(record))
    if err == -errno.EINVAL:
        raise ValueError(f"bad control in the card for {path}")
    _check(err, path)


class FakeAlsaCards:
    """A folder of fake cards and the ALSA configuration that points hw:N at them.

    Give `env` to the processes that should see the cards. Use as a context
    manager or call close().
    """

    def __init__(self, directory=None, plugin=None):
        self._owned = directory is None
        self.directory = directory or tempfile.mkdtemp(prefix="vtr4-fake-alsa-")
        self.state_dir = os.path.join(self.directory, "cards")
        self.config_path = os.path.join(self.directory, "asound.conf")
        self.plugin = plugin or plugin_path()
        if not os.path.exists(self.plugin):
            raise FileNotFoundError(f"no fake ALSA plugin at {self.plugin} (set VTR4_FAKE_ALSA_PLUGIN)")
        os.makedirs(self.state_dir, exist_ok=True)
        top = os.environ.get("ALSA_CONFIG_DIR", "/usr/share/alsa")
        # The system's configuration first, so that everything else stays as
        # it was; then the control device of hw:N, overridden with "!", is
        # the fake card N.
        with open(self.config_path, "w") as f:
            f.write(f"""<{top}/alsa.conf>
ctl_type.vtr4fake {{
    lib "{self.plugin}"
}}
ctl.!hw {{
    @args [ CARD ]
    @args.CARD {{
        type string
    }}
    type vtr4fake
    card $CARD
    state_dir "{self.state_dir}"
}}
""")
        self.env = {"ALSA_CONFIG_PATH": self.config_path}

    def close(self):
        if self._owned:
            shutil.rmtree(self.directory, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _path(self, number):
        return os.path.join(self.state_dir, f"card{number}")

    @contextlib.contextmanager
    def _locked(self, number):
        # The card's flock, the one the plugin takes for a write, so that a
        # change here and a write from a client never cross.
        lib = _library(self.plugin)
        fd = lib.vtr4fake_lock_card(os.fsencode(os.path.join(self.state_dir, f".card{number}.lock")))
        _check(fd, self.state_dir)
        try:
            yield
        finally:
            lib.vtr4fake_unlock_card(fd)

    def _change(self, number, change):
        with self._locked(number):
            card, writes = _parse(_library(self.plugin), self._path(number))
            change(card)
            _write(_library(self.plugin), self._path(number), card, writes)

    def add_card(self, number, card):
        """Plugs card N in (a Card, or a name from DESCRIPTIONS), or replaces what its file holds."""
        if isinstance(card, str):
            card = DESCRIPTIONS[card]()
        with self._locked(number):
            _write(_library(self.plugin), self._path(number), card, 0)

    def remove_card(self, number):
        """Unplugs card N: open handles report POLLERR and fail with ENODEV."""
        with self._locked(number):
            os.unlink(self._path(number))

    def has_card(self, number):
        return os.path.exists(self._path(number))

    def set_open_error(self, number, error):
        """Makes every later open of card N fail with -error (0: opens again)."""
        self._change(number, lambda card: setattr(card, "open_error", error))

    def set_control(self, number, name, values):
        """Changes a control as another program would; subscribers hear a value event if it differs."""
        def change(card):
            control = self._find(card, number, name)
            if len(values) != len(control.values):
                raise ValueError(f"'{name}' has {len(control.values)} channels")
            control.values = list(values)
        self._change(number, change)

    def set_write_error(self, number, name, error):
        """Makes every later write of the control fail with -error, changing nothing (0: writes again)."""
        self._change(number, lambda card: setattr(self._find(card, number, name), "write_error", error))

    def read_control(self, number, name):
        return list(self._find(self.read_card(number), number, name).values)

    def read_card(self, number):
        return _parse(_library(self.plugin), self._path(number))[0]

    def write_count(self, number):
        """How many element writes reached card N, changed or not."""
        return _parse(_library(self.plugin), self._path(number))[1]

    def amixer(self, number, *args, check=True):
        """Runs amixer -D hw:N -- args... against these cards; returns its output (stdout and stderr).

        ("amixer -c N" cannot be used: it first looks for /dev/snd/controlCN.)
        """
        result = subprocess.run(["amixer", "-D", f"hw:{number}", "--", *args], env=dict(os.environ, **self.env),
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=30)
        if check and result.returncode != 0:
            raise AssertionError(f"amixer {' '.join(args)} failed ({result.returncode}): {result.stdout}")
        return result.stdout

    @staticmethod
    def _find(card, number, name):
        for c in card.controls:
            if c.name == name:
                return c
        raise KeyError(f"card {number} has no control '{name}'")


def main(argv):
    specs = [a.split("=", 1) for a in argv[2:]]
    if len(argv) < 2 or any(len(s) != 2 or not s[0].isdigit() or s[1] not in DESCRIPTIONS for s in specs):
        print(f"usage: {argv[0]} DIR [N=DESCRIPTION ...]\n  descriptions: {', '.join(DESCRIPTIONS)}",
              file=sys.stderr)
        return 2
    cards = FakeAlsaCards(directory=os.path.abspath(argv[1]))
    for number, name in specs:
        cards.add_card(int(number), name)
    print(f"export ALSA_CONFIG_PATH={cards.config_path}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
