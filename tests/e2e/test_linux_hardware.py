"""The panel on a Linux machine's own hardware: the interface's sound card
found through udev and driven through ALSA, as a user with the interface
plugged in meets it. udev's side is a umockdev testbed (the panel runs with
its preload library), the card's control device a fake card reached through
the ALSA configuration, and usbfs an ioctl handler on the interface's device
node; amixer is the other program on the card."""

import errno
import os
import re
import signal
import subprocess
import unittest

import gi

gi.require_version("UMockdev", "1.0")
from gi.repository import UMockdev  # noqa: E402

import fake_alsa  # noqa: E402
import fake_usbfs  # noqa: E402
import picture as pic  # noqa: E402
from harness import PANEL, sanitized, wait_until  # noqa: E402
from test_device import DeviceScenario  # noqa: E402
from test_menus import DIALOG_BUTTONS, DIALOG_DOTS, is_green  # noqa: E402

CARD = 21
SPEAKER, MIC = "Speaker", "Mic"


def preload():
    """umockdev's preload library, after a sanitizer's runtime, which insists
    on coming first among preloaded libraries."""
    libraries = ["libumockdev-preload.so.0"]
    if sanitized(PANEL):
        out = subprocess.run(["ldd", PANEL], capture_output=True, text=True).stdout
        runtime = "libasan.so" if "libasan" in out else "libtsan.so"
        path = subprocess.run(["c++", f"-print-file-name={runtime}"], capture_output=True, text=True).stdout.strip()
        libraries.insert(0, path)
    return ":".join(libraries)


class LinuxHardwareScenario(DeviceScenario):
    """The machine's side of a scenario on the Linux backend, without tests of its own."""

    def setUp(self):
        super().setUp()
        self.cards = fake_alsa.FakeAlsaCards()
        self.testbed = UMockdev.Testbed.new()
        self.usbfs = fake_usbfs.FakeUsbfs(self.testbed)
        self.usb = self.card = None

    def tearDown(self):
        # The address sanitizer writes to the panel's own output here (see
        # start_on_linux), also on the way out.
        outputs = []
        for panel in self.panels:
            if panel.process.poll() is None:
                panel.process.send_signal(signal.SIGTERM)
                panel.process.wait(timeout=20)
            outputs.append(panel.output())
        super().tearDown()
        self.cards.close()
        del self.testbed
        for output in outputs:
            for marker in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"):
                self.assertNotIn(marker, output)

    # --- the machine's side -------------------------------------------------

    def plug(self, announce, card=None):
        """The interface on the USB bus and its sound card (fake_alsa.interface() unless given), ready;
        announced with uevents when the panel runs already."""
        self.cards.add_card(CARD, card or fake_alsa.interface())
        # Added from a description, which sends its "add" by itself.
        self.testbed.add_from_string(fake_usbfs.INTERFACE_DEVICE)
        self.usb = "/sys" + fake_usbfs.INTERFACE_DEVICE.split("\n")[0][len("P: "):]
        self.card = self.testbed.add_device("sound", f"card{CARD}", self.usb, ["number", str(CARD), "id", "R4"],
                                            ["SOUND_INITIALIZED", "1"])
        if announce:
            self.testbed.uevent(self.card, "add")

    def unplug(self):
        self.testbed.uevent(self.card, "remove")
        self.testbed.remove_device(self.card)
        self.cards.remove_card(CARD)
        self.testbed.uevent(self.usb, "remove")
        self.testbed.remove_device(self.usb)

    def start_on_linux(self, **extra):
        env = self.user.env(self.desktop, VTR4_HARDWARE="linux", UMOCKDEV_DIR=self.testbed.get_root_dir(),
                            LD_PRELOAD=preload(), **self.cards.env, **extra)
        # The address sanitizer opening its log file at start-up, under
        # umockdev's preload library, crashes the process before main: its
        # reports go to the panel's output instead, checked at the end.
        if "ASAN_OPTIONS" in env:
            env["ASAN_OPTIONS"] = ":".join(o for o in env["ASAN_OPTIONS"].split(":") if not o.startswith("log_path="))
        self.panel = self.start_panel(env=env)
        self.size = self.panel.picture_size()
        return self.panel

    def decibels(self, control):
        """The control's channels in dB, as amixer reads them."""
        out = self.cards.amixer(CARD, "sget", control)
        return [float(v) for v in re.findall(r"\[(-?[0-9.]+)dB\]", out)]

    def switches(self, control):
        return self.cards.read_control(CARD, f"{control} {'Playback' if control == SPEAKER else 'Capture'} Switch")

    def card_status(self):
        """What the card holds, as the panel's two channels of each side."""
        return {
            "volume_db": {"input": self.decibels(MIC)[:2], "output": self.decibels(SPEAKER)[:2]},
            "mute": {"input": [1 - v for v in self.switches(MIC)[:2]],
                     "output": [1 - v for v in self.switches(SPEAKER)[:2]]},
        }


class LinuxHardware(LinuxHardwareScenario):
    def test_the_panel_drives_the_interfaces_sound_card(self):
        self.plug(announce=False)
        panel = self.start_on_linux()

        # The card's own values on screen.
        start = self.card_status()
        self.assertEqual(start["volume_db"], {"input": [-4.0, -4.0], "output": [-20.0, -22.0]})
        panel.wait_for_screen(self.shows_controls, message="the controls")
        self.wait_until_shown(start, "the card's values")

        # Another program sets the output's channel 1: the left fader and its
        # read-out follow, the right one stays.
        before = self.readouts(panel.screenshot())
        self.cards.amixer(CARD, "sset", SPEAKER, "-12dB,-22dB")
        self.wait_until_shown(self.card_status(), "amixer's change")
        after = self.readouts(panel.wait_for_screen(
            lambda s: not pic.same(pic.readout(s, "outLeft", self.size), before["outLeft"]),
            message="the left output read-out"))
        self.assertTrue(pic.same(after["outRight"], before["outRight"]))

        # A drag on the right output fader reaches the card in dB, on its grid.
        x, _ = pic.fader_column("outRight", self.size)
        y = round(pic.knob_y(-22.0, "outRight", self.size))
        panel.drag((x, y), (x, y + 60))
        expected = -22.0 + pic.drag_db(60)
        wait_until(lambda: abs(self.decibels(SPEAKER)[1] - expected) <= 1.0, message="the drag on the card")
        dragged = self.decibels(SPEAKER)
        self.assertEqual(dragged[1] * 2, round(dragged[1] * 2), "on the card's 0.5 dB grid")
        self.assertEqual(dragged[0], -12.0)
        self.wait_until_shown(self.card_status(), "the drag on screen")

        # A click on the output mute turns both channels' switches off.
        panel.click(*pic.centre("muteOut", self.size))
        wait_until(lambda: self.switches(SPEAKER)[:2] == [0, 0], message="the output switches off")
        self.assertEqual(self.switches(MIC)[:2], [1, 1])
        panel.wait_for_screen(lambda s: pic.mute_lit(s, "muteOut", self.size), message="the output mute lit")

        # Pulled out: the controls go.
        self.unplug()
        panel.wait_for_screen(self.shows_background_only, message="the background after unplugging")

        # Back again: the controls return with what the card holds now.
        self.plug(announce=True)
        self.cards.set_control(CARD, "Speaker Playback Volume", [254, 230, 254, 254])
        back = self.card_status()
        self.assertEqual(back["volume_db"]["output"], [0.0, -12.0])
        panel.wait_for_screen(self.shows_controls, message="the controls after plugging in again")
        self.wait_until_shown(back, "the card's values after plugging in again")

    def test_the_loopback_setting_reaches_the_interface_through_usbfs(self):
        panel = self.start_on_linux(VTR4_DEBUG="1")
        panel.wait_for_screen(self.shows_background_only, message="the background without the interface")

        self.plug(announce=True)
        panel.wait_for_screen(self.shows_controls, message="the controls after plugging in")

        # The dialog opens on mode 0 (nothing stored) and sends it; then the
        # upper button sends mode 1. Each send takes interface 0 from the
        # audio driver, and gives it back once its three requests are done.
        def burst(command):
            setup = "control 21 01 00 20 00 03 01 00 : "
            return ["detach", "claim", setup + "5a", setup + "a5", setup + f"{command:02x}", "release", "attach"]

        def wait_for_usbfs(expected, what):
            try:
                wait_until(lambda: self.usbfs.ownership_and_transfers() == expected, timeout=15, message=what)
            except AssertionError as e:
                raise AssertionError(f"{e}; usbfs saw {self.usbfs.calls()}") from None

        panel.choose("Loopback", "Loopback")
        dialog = panel.find_settled_window("^Loopback$")
        wait_for_usbfs(burst(2), "mode 0 through usbfs")

        self.desktop.click(dialog, *DIALOG_BUTTONS[1])
        wait_for_usbfs(burst(2) + burst(3), "mode 1 through usbfs")
        wait_until(lambda: (self.user.settings() or {}).get("loopback") == "1", timeout=15,
                   message="loopback = 1 in the settings file")
        self.assertIn("Loopback routing through the USB control pipe", panel.output())
        self.assertNotIn("through the card's control", panel.output())

        # On a real machine, taking interface 0 from the audio driver makes
        # the sound card go, and giving it back brings it again, while the
        # USB device stays: the panel comes back with the card's values and
        # hears it again.
        self.testbed.uevent(self.card, "remove")
        self.testbed.remove_device(self.card)
        self.cards.remove_card(CARD)
        panel.wait_for_screen(self.shows_background_only, message="the background while the card is away")
        self.cards.add_card(CARD, fake_alsa.interface())
        self.cards.set_control(CARD, "Speaker Playback Volume", [230, 230, 254, 254])
        self.card = self.testbed.add_device("sound", f"card{CARD}", self.usb, ["number", str(CARD), "id", "R4"],
                                            ["SOUND_INITIALIZED", "1"])
        self.testbed.uevent(self.card, "add")
        panel.wait_for_screen(self.shows_controls, message="the controls when the card is back")
        self.wait_until_shown(self.card_status(), "the card's values when it is back")
        self.cards.amixer(CARD, "sset", SPEAKER, "-30dB,-30dB")
        self.wait_until_shown(self.card_status(), "a change made on the card after it came back")

        # Pulled out: the controls go.
        self.unplug()
        panel.wait_for_screen(self.shows_background_only, message="the background after unplugging")

    def test_the_loopback_routing_goes_through_the_cards_control_where_its_driver_has_one(self):
        # The driver shows "Playback 1-2" (mode 1); nothing is stored yet.
        self.plug(announce=False, card=fake_alsa.interface_with_loopback())
        panel = self.start_on_linux(VTR4_DEBUG="1")
        panel.wait_for_screen(self.shows_controls, message="the controls")

        def cables(dialog):
            shot = panel.window_screenshot(dialog)
            return [mode for mode, dots in DIALOG_DOTS.items() if all(is_green(shot.getpixel(dot)) for dot in dots)]

        def wait_for_setting(value):
            wait_until(lambda: (self.user.settings() or {}).get("loopback") == value, timeout=15,
                       message=f"loopback = {value} in the settings file")

        # The panel takes the routing the card holds, and opening the dialog
        # writes nothing.
        wait_for_setting("1")
        panel.choose("Loopback", "Loopback")
        dialog = panel.find_settled_window("^Loopback$")
        wait_until(lambda: cables(dialog) == [1], message="the card's routing in the dialog")
        self.assertEqual(self.cards.write_count(CARD), 0)

        # A click writes the control; the card stays and usbfs hears nothing.
        self.desktop.click(dialog, *DIALOG_BUTTONS[0])
        wait_until(lambda: self.cards.read_control(CARD, fake_alsa.LOOPBACK_SOURCE) == [1],
                   message="Playback 3-4 on the card")
        wait_for_setting("0")
        wait_until(lambda: cables(dialog) == [0], message="the mode 0 cables")
        self.assertEqual(panel.ticks("Loopback"), [True, False])
        self.assertEqual(self.usbfs.ownership_and_transfers(), [])

        # Another program sets it back: the dialog, the menu and the file follow.
        self.cards.amixer(CARD, "cset", f"name={fake_alsa.LOOPBACK_SOURCE}", "Playback 1-2")
        wait_until(lambda: cables(dialog) == [1], message="amixer's routing in the dialog")
        wait_for_setting("1")
        self.assertEqual(panel.ticks("Loopback"), [False, False])
        self.assertEqual(panel.output().count("Loopback routing through the card's control"), 1)
        self.assertNotIn("through the USB control pipe", panel.output())

    def test_sleep_and_wake_from_logind_reach_the_panel(self):
        import dbus

        # A private bus in the system bus's place, with logind's mock on it.
        plain = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "UMOCKDEV_DIR")}
        socket_path = os.path.join(self.user.root, "system_bus_socket")
        daemon = subprocess.Popen(["dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf", "--nofork",
                                   "--print-address=1", f"--address=unix:path={socket_path}"],
                                  stdout=subprocess.PIPE, text=True, env=plain)
        self.addCleanup(daemon.wait)
        self.addCleanup(daemon.terminate)
        address = daemon.stdout.readline().strip()
        logind = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"],
                                  env=dict(plain, DBUS_SYSTEM_BUS_ADDRESS=address),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(logind.wait)
        self.addCleanup(logind.terminate)
        bus = dbus.bus.BusConnection(address)
        wait_until(lambda: bus.name_has_owner("org.freedesktop.login1"), message="logind's mock on the bus")
        manager = bus.get_object("org.freedesktop.login1", "/org/freedesktop/login1")

        def panel_inhibits():
            inhibitors = manager.ListInhibitors(dbus_interface="org.freedesktop.login1.Manager")
            return [(str(i[0]), str(i[1]), str(i[3])) for i in inhibitors] == [("sleep", "VT-R4 Panel", "delay")]

        def prepare_for_sleep(going):
            manager.EmitSignal("org.freedesktop.login1.Manager", "PrepareForSleep", "b", [going],
                               dbus_interface="org.freedesktop.DBus.Mock")

        self.plug(announce=False)
        panel = self.start_on_linux(DBUS_SYSTEM_BUS_ADDRESS=address)
        panel.wait_for_screen(self.shows_controls, message="the controls")
        wait_until(panel_inhibits, message="the panel's delay inhibitor")
        self.assertNotIn("without sleep and wake", panel.output())

        # Going to sleep: the panel is asked, allows it, and the suspend may go on.
        prepare_for_sleep(True)
        wait_until(lambda: not panel_inhibits(), message="the inhibitor let go")

        # Awake: the next suspend waits for the panel again, which still
        # shows the card.
        prepare_for_sleep(False)
        wait_until(panel_inhibits, message="the inhibitor taken again")
        self.wait_until_shown(self.card_status(), "the card's values after the wake")

    def test_a_card_refused_at_first_is_taken_once_access_is_granted(self):
        # The card's control node, which nobody may open yet: the seat's
        # user is given access later, by an ACL that changes its attributes.
        node = os.path.join(self.testbed.get_root_dir(), "dev", "snd", f"controlC{CARD}")
        os.makedirs(os.path.dirname(node), exist_ok=True)
        with open(node, "w"):
            pass
        os.chmod(node, 0)
        self.plug(announce=False)
        self.cards.set_open_error(CARD, errno.EACCES)
        notice = "The sound card hw:21 (Vantrel R4) cannot be used"

        panel = self.start_on_linux()
        alert = panel.find_settled_window("^Sound card$")
        self.assertEqual(panel.output().count(notice), 1)
        self.assertIn('"audio" group', panel.output())
        # Closed as a person does, with Return on its button.
        self.desktop.xdotool("windowactivate", "--sync", alert)
        self.desktop.xdotool("key", "Return")
        wait_until(lambda: panel.find_window("^Sound card$") is None, message="the alert to close")

        # Access granted: the card is taken, with its values, and nothing more is said.
        self.cards.set_open_error(CARD, 0)
        os.chmod(node, 0o660)
        panel.wait_for_screen(self.shows_controls, message="the controls once access is granted")
        self.wait_until_shown(self.card_status(), "the card's values")
        self.assertEqual(panel.output().count(notice), 1)
        self.assertIsNone(panel.find_window("^Sound card$"))

    def test_without_a_system_bus_the_panel_runs_and_says_so_once(self):
        self.plug(announce=False)
        panel = self.start_on_linux(DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + os.path.join(self.user.root, "no-bus"))
        panel.wait_for_screen(self.shows_controls, message="the controls")
        self.assertEqual(panel.output().count("the panel runs without sleep and wake messages"), 1)


# The root hub the interface and the other devices sit below, as every USB
# device does in sysfs.
ROOT_HUB = "\n".join([
    "P: /devices/pci0000:00/0000:00:14.0/usb1",
    "E: SUBSYSTEM=usb",
    "E: DEVTYPE=usb_device",
    "A: idVendor=1d6b",
    "A: idProduct=0002",
    "A: manufacturer=Linux 6.1.0 xhci-hcd",
    "A: product=xHCI Host Controller",
    "A: busnum=1",
    "A: devnum=1",
    "",
])

# Another USB audio device whose card carries the interface's names (the
# same driver, the same product and manufacturer strings) but other USB ids.
IMPOSTOR_CARD = 22
IMPOSTOR_DEVICE = "\n".join([
    "P: /devices/pci0000:00/0000:00:14.0/usb1/1-3",
    "N: bus/usb/001/006",
    "E: SUBSYSTEM=usb",
    "E: DEVTYPE=usb_device",
    "E: DEVNAME=/dev/bus/usb/001/006",
    "A: idVendor=1234",
    "A: idProduct=5678",
    "A: bcdDevice=0100",
    "A: manufacturer=Vantrel",
    "A: product=Vantrel R4",
    "A: busnum=1",
    "A: devnum=6",
    "A: bNumConfigurations=1",
    "A: bConfigurationValue=1",
    "",
])


class ImpostorCard(LinuxHardwareScenario):
    def test_mute_and_fader_reach_the_interface_and_never_the_card_with_its_names(self):
        # The impostor sits after the interface on the bus, so a discovery
        # that trusted names and kept the last match would take it.
        self.testbed.add_from_string(ROOT_HUB)
        self.cards.add_card(IMPOSTOR_CARD, fake_alsa.interface())
        self.cards.set_control(IMPOSTOR_CARD, "Speaker Playback Volume", [254, 254, 254, 254])
        self.testbed.add_from_string(IMPOSTOR_DEVICE)
        impostor_usb = "/sys" + IMPOSTOR_DEVICE.split("\n")[0][len("P: "):]
        self.testbed.add_device("sound", f"card{IMPOSTOR_CARD}", impostor_usb,
                                ["number", str(IMPOSTOR_CARD), "id", "R4"], ["SOUND_INITIALIZED", "1"])
        impostor = self.cards.read_card(IMPOSTOR_CARD)
        self.plug(announce=False)

        panel = self.start_on_linux()
        panel.wait_for_screen(self.shows_controls, message="the controls")
        # The interface's values on screen (-20/-22 dB), not the impostor's 0 dB.
        self.wait_until_shown(self.card_status(), "the interface's values")

        # A drag on the right output fader.
        x, _ = pic.fader_column("outRight", self.size)
        y = round(pic.knob_y(-22.0, "outRight", self.size))
        panel.drag((x, y), (x, y + 60))
        expected = -22.0 + pic.drag_db(60)
        wait_until(lambda: abs(self.decibels(SPEAKER)[1] - expected) <= 1.0, message="the drag on the interface's card")

        # A click on the output mute.
        panel.click(*pic.centre("muteOut", self.size))
        wait_until(lambda: self.switches(SPEAKER)[:2] == [0, 0], message="the interface's output switches off")
        panel.wait_for_screen(lambda s: pic.mute_lit(s, "muteOut", self.size), message="the output mute lit")

        # The impostor's card heard nothing, from the start to now.
        self.assertEqual(self.cards.write_count(IMPOSTOR_CARD), 0)
        self.assertEqual(self.cards.read_card(IMPOSTOR_CARD), impostor)


if __name__ == "__main__":
    unittest.main()
