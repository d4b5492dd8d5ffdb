"""The applications measured by bench/measure-app.py and their world: the
end-to-end tests' desktop (Xvfb with openbox, and an XSETTINGS daemon for a
display scale), each application in a private HOME and runtime folder, and
the interface's sound card as the Linux backend meets it."""

import ctypes
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

from measure_x11 import IS_VIEWABLE, Atom, Display, Window, libx11

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
# The script that, with --udev-testbed, builds LinuxCard's testbed.
MEASURE_APP = os.path.join(ROOT, "bench", "measure-app.py")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import fake_alsa  # noqa: E402  (the end-to-end tests' fake sound cards)
import harness  # noqa: E402  (the end-to-end tests' desktop)

MINIMAL_TITLE = "VT-R4 Minimal App"

# The panel's geometry: the in-window menu strip above the picture, the
# picture's limits, and the input-left read-out field as fractions of the
# picture (as the panel's layout places it).
MENU_STRIP = 24
PICTURE_ASPECT = 226.0 / 290.0
MAX_PICTURE_WIDTH = 452
READ_OUT = (0.0774336, 0.794828, 0.179204, 0.0551724)
MUTE_IN = (0.172566, 0.884483, 0.170354, 0.0758621)

# The desktop's display scale (--scale): physical pixels per logical pixel.
SCALE = 1

POLL_SECONDS = 0.002
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")

# The panel's environment for each backend (the minimal app ignores it).
VIRTUAL_HARDWARE = {"VTR4_HARDWARE": "virtual", "VTR4_VIRTUAL_DEVICE": "present"}
UMOCKDEV_PRELOAD = "libumockdev-preload.so.0"


class Desktop(harness.Desktop):
    """The end-to-end tests' X server with openbox, and a connection of our
    own to it."""

    def __init__(self, width=1280, height=1024):
        if SCALE != 1:
            width, height = 2560, 1600
        super().__init__(width, height)
        self.name = self.display
        self.x = Display(self.name)
        self.xsettings = None
        if SCALE != 1:
            self.xsettings_folder = tempfile.mkdtemp(prefix="vtr4-measure-xsettings-")
            conf = os.path.join(self.xsettings_folder, "xsettingsd.conf")
            with open(conf, "w") as f:
                f.write(f"Gdk/WindowScalingFactor {SCALE}\n")
            self.xsettings = subprocess.Popen(["xsettingsd", "-c", conf], env=self.env,
                                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # Served once it owns the XSETTINGS selection.
            owner = libx11.XGetSelectionOwner
            owner.restype, owner.argtypes = Window, [ctypes.c_void_p, Atom]
            atom = libx11.XInternAtom(self.x.handle, b"_XSETTINGS_S0", False)
            harness.wait_until(lambda: owner(self.x.handle, atom) != 0, message="xsettingsd")
        # The pointer out of the way: nothing hovers over the windows.
        self.xdotool("mousemove", 0, 0)

    def close(self):
        if self.xsettings is not None:
            self.xsettings.terminate()
            self.xsettings.wait()
            shutil.rmtree(self.xsettings_folder, ignore_errors=True)
        self.x.close()
        super().close()


class App:
    """One running application in a private HOME and runtime folder, its
    stderr read line by line with the time each line arrived."""

    def __init__(self, desktop, binary, title, hardware=None):
        self.desktop, self.title = desktop, title
        self.root = tempfile.mkdtemp(prefix="vtr4-measure-")
        self.runtime = os.path.join(self.root, "run")
        os.makedirs(os.path.join(self.root, "home"))
        os.makedirs(self.runtime, mode=0o700)
        os.chmod(self.runtime, 0o700)
        # The panel's "gross" line at each resize is a diagnostic, printed when asked for.
        env = dict(desktop.env, HOME=os.path.join(self.root, "home"), XDG_RUNTIME_DIR=self.runtime,
                   VTR4_DEBUG="1", **(hardware or VIRTUAL_HARDWARE))
        env.pop("XDG_CONFIG_HOME", None)
        self.env = env
        self.lines = []
        self.started = time.monotonic()
        self.process = subprocess.Popen([binary], env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.window = None

    def _read(self):
        for line in self.process.stderr:
            self.lines.append((time.monotonic(), line.decode(errors="replace").strip()))

    def wait_first_frame(self, timeout=30.0, settle=1.0):
        """Seconds from exec to the first frame with content in the main
        window as it stays. The framework may make and map a native window
        more than once while it sets a window up, at other sizes, so the
        window is watched until it has kept its native window and size for a
        while; the frame counted is the first with content in those."""
        x = self.desktop.x
        deadline = self.started + timeout
        current, since = None, None
        while time.monotonic() < deadline:
            for window in x.windows_of(self.process.pid):
                if x.title(window) != self.title:
                    continue
                attributes = x.attributes(window)
                if attributes is None or attributes.map_state != IS_VIEWABLE:
                    continue
                key = (window, attributes.width, attributes.height)
                # Until the application draws, the unpainted window shows one
                # colour. Both applications draw more than one colour along the
                # window's middle row or column (picture, text); grabbing only
                # those keeps the X server free for the application's own requests.
                if key != current and self._has_content(window, attributes.width, attributes.height):
                    current, since = key, time.monotonic()
            if current is not None and time.monotonic() - since >= settle:
                self.window = current[0]
                return since - self.started
            if self.process.poll() is not None:
                raise RuntimeError(f"{self.title} exited with {self.process.returncode}")
            time.sleep(POLL_SECONDS)
        raise RuntimeError(f"no lasting frame from {self.title}")

    def _has_content(self, window, width, height):
        x = self.desktop.x
        for rect in ((0, height // 2, width, 1), (width // 2, 0, 1, height)):
            pixels = x.grab(window, *rect)
            if pixels and pixels != pixels[:4] * (len(pixels) // 4):
                return True
        return False

    def cpu_seconds(self):
        with open(f"/proc/{self.process.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS

    def cpu_seconds_precise(self):
        """The same from the scheduler's nanosecond counts of the live threads."""
        total = 0
        for task in os.listdir(f"/proc/{self.process.pid}/task"):
            try:
                with open(f"/proc/{self.process.pid}/task/{task}/schedstat") as f:
                    total += int(f.read().split()[0])
            except FileNotFoundError:
                pass
        return total / 1e9

    def wake_ups(self):
        """Times the live threads were put on a processor (schedstat's count
        of time slices): each is a wake-up, or a slice of a busy thread."""
        total = 0
        for task in os.listdir(f"/proc/{self.process.pid}/task"):
            try:
                with open(f"/proc/{self.process.pid}/task/{task}/schedstat") as f:
                    total += int(f.read().split()[2])
            except FileNotFoundError:
                pass
        return total

    def rss_kib(self):
        with open(f"/proc/{self.process.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise RuntimeError("no VmRSS")

    def content_geometry(self):
        x = self.desktop.x
        attributes = x.attributes(self.window)
        left, top = x.screen_position(self.window)
        return left, top, attributes.width, attributes.height

    def control(self, *words):
        """One request on the virtual hardware's control socket."""
        path = os.path.join(self.runtime, "vtr4-virtual-hardware.sock")
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(5)
            s.connect(path)
            s.sendall(json.dumps([str(w) for w in words]).encode())
            s.shutdown(socket.SHUT_WR)
            reply = b""
            while chunk := s.recv(4096):
                reply += chunk
        result = json.loads(reply)
        if not result.get("ok"):
            raise RuntimeError(f"{words}: {result.get('error')}")

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.reader.join(timeout=5)
        shutil.rmtree(self.root, ignore_errors=True)


#===============================================================================
class LinuxCard:
    """The interface as the Linux backend meets it: its sound card as the fake
    ALSA card NUMBER (the end-to-end scenarios' interface()), and udev as a
    umockdev testbed holding the interface's USB device and that card, ready.
    The testbed is built by a helper process (measure-app.py with --udev-testbed)
    under umockdev's preload library, without which a device with a parent
    cannot be added: this process, which measures the virtual hardware too,
    stays without it. The testbed lives as long as the helper's stdin is open."""

    NUMBER = 3
    MIC_VOLUME = "Mic Capture Volume"

    def __init__(self, plugin):
        self.cards = fake_alsa.FakeAlsaCards(plugin=plugin)
        self.mic = next(c for c in fake_alsa.interface().controls if c.name == self.MIC_VOLUME)
        self.helper = None
        try:
            self.reset()
            self.helper = subprocess.Popen(
                [sys.executable, MEASURE_APP, "--udev-testbed", str(self.NUMBER)],
                env=dict(os.environ, LD_PRELOAD=UMOCKDEV_PRELOAD), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                text=True)
            root = self.helper.stdout.readline().strip()
            if not root or not os.path.isdir(root):
                raise RuntimeError("the udev testbed did not come up")
        except BaseException:
            self.close()
            raise
        # The panel: the Linux backend, udev from the testbed, hw:N the fake card.
        self.panel_env = dict(self.cards.env, VTR4_HARDWARE="linux", UMOCKDEV_DIR=root,
                              LD_PRELOAD=UMOCKDEV_PRELOAD)

    def reset(self):
        """The card as plugged in, for a new panel."""
        self.cards.add_card(self.NUMBER, fake_alsa.interface())

    def set_input(self, decibels):
        """Input channels' volume written into the card's state as another
        program's write leaves it; the panel hears it as a control event."""
        mic = self.mic
        raw = mic.minimum + round((decibels * 100 - mic.db_minimum) * (mic.maximum - mic.minimum)
                                  / (mic.db_maximum - mic.db_minimum))
        self.cards.set_control(self.NUMBER, self.MIC_VOLUME, [raw] * len(mic.values))

    def amixer(self, decibels, env):
        """amixer setting the input channels, as a user would run it."""
        return (["amixer", "-D", f"hw:{self.NUMBER}", "--", "sset", "Mic", f"{decibels}dB"],
                dict(env, **self.cards.env))

    def close(self):
        if self.helper is not None:
            self.helper.stdin.close()
            try:
                self.helper.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.helper.kill()
                self.helper.wait()
            self.helper.stdout.close()
        self.cards.close()


def udev_testbed(number):
    """The helper of LinuxCard, run under umockdev's preload library: builds
    the testbed, prints its folder, and keeps it until stdin closes."""
    import gi
    gi.require_version("UMockdev", "1.0")
    from gi.repository import UMockdev
    testbed = UMockdev.Testbed.new()
    usb = testbed.add_device(
        "usb", "1-2", None,
        ["idVendor", "17c8", "idProduct", "700f", "bcdDevice", "0100", "manufacturer", "Vantrel",
         "product", "Vantrel R4", "bNumConfigurations", "1", "bConfigurationValue", "1"],
        ["DEVTYPE", "usb_device"])
    card = testbed.add_device("sound", f"card{number}", usb, ["number", str(number), "id", "R4"],
                              ["SOUND_INITIALIZED", "1"])
    if not usb or not card:
        return 1
    print(testbed.get_root_dir(), flush=True)
    sys.stdin.read()
    del testbed  # removes its folder
    return 0
