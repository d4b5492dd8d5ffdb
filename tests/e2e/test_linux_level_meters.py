"""The level meters on a Linux machine's own hardware, as a user meets them.
udev's side comes from a umockdev testbed and the card's controls from a
fake card; the audio server is a real headless PipeWire daemon in the
user's runtime folder. The card's capture node is a program of the server's
own (pw-cat) playing a known tone, carrying the properties the server's ALSA
monitor gives a USB card's node; pw-cli lists what the server holds."""

import math
import os
import struct
import subprocess
import wave

import picture as pic
from harness import ANSWER_TIMEOUT, SLOWDOWN, wait_until
from headless_pipewire import HeadlessPipeWire
from test_level_meters import TOLERANCE_DB
from test_linux_hardware import CARD, LinuxHardwareScenario

SHOWN_WITHIN = 0.5 * SLOWDOWN
SOURCE_NAME = "alsa_input.usb-Vantrel_Vantrel_R4-00.analog-surround-40"


def card_source_properties():
    """The card's capture node as the ALSA monitor and the session manager
    leave it: its ALSA properties, and one port a channel."""
    return ("{ media.class = Audio/Source node.name = " + SOURCE_NAME + " node.autoconnect = false "
            f"device.api = alsa device.bus = usb api.alsa.path = \"surround40:{CARD}\" api.alsa.card = {CARD} "
            f"api.alsa.pcm.card = {CARD} alsa.card = {CARD} alsa.driver_name = snd_usb_audio "
            "adapter.auto-port-config = { mode = dsp monitor = false position = preserve } }")


def write_tone(path, left_db, right_db, seconds=120):
    """A 1 kHz sine at 48 kHz, 16 bits, its peaks at these levels."""
    rate = 48000
    amplitudes = [10 ** (db / 20) * 32767 for db in (left_db, right_db)]
    period = [struct.pack("<hh", *(round(a * math.sin(2 * math.pi * i / 48)) for a in amplitudes)) for i in range(48)]
    with wave.open(path, "wb") as out:
        out.setnchannels(2)
        out.setsampwidth(2)
        out.setframerate(rate)
        out.writeframes(b"".join(period) * (rate // 48 * seconds))


class LinuxLevelMeters(LinuxHardwareScenario):
    def setUp(self):
        super().setUp()
        self.server = HeadlessPipeWire(self.user.runtime, os.path.join(self.user.root, "pipewire.log"))
        self.player = None

    def tearDown(self):
        self.stop_tone()
        self.server.stop()
        super().tearDown()

    def play_tone(self, left_db, right_db):
        path = os.path.join(self.user.root, "tone.wav")
        write_tone(path, left_db, right_db)
        self.player = subprocess.Popen(["pw-cat", "--playback", "--properties", card_source_properties(), path],
                                       env=self.server.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop_tone(self):
        if self.player is not None:
            self.player.terminate()
            self.player.wait(timeout=10)
        self.player = None

    def shows(self, levels):
        def check(shot):
            for meter, wanted in levels.items():
                shown = pic.meter_level(shot, meter, self.size)
                if (shown is None) != (wanted is None):
                    return False
                if wanted is not None and abs(shown - wanted) > TOLERANCE_DB:
                    return False
            return True
        return check

    def server_holds_meter_stream(self):
        out = subprocess.run(["pw-cli", "ls", "Node"], env=self.server.env(), capture_output=True, text=True).stdout
        return "vtr4-panel.level-meter" in out

    def test_the_cards_capture_shows_on_the_input_meters_while_they_are_on(self):
        self.server.start()
        self.play_tone(-12, -30)
        self.plug(announce=False)
        panel = self.start_on_linux()
        panel.wait_for_screen(self.shows_controls, message="the controls")

        panel.wait_for_screen(self.shows({"inLeft": -12.0, "inRight": -30.0, "outLeft": None, "outRight": None}),
                              message="the card's tone on the input meters")
        self.assertTrue(self.server_holds_meter_stream())

        # The node goes (the tone ends): dark; it comes back: shown again, in time.
        self.stop_tone()
        panel.wait_for_screen(self.shows({m: None for m in pic.METERS}), message="dark meters without the node")
        self.play_tone(-6, -40)
        panel.wait_for_screen(self.shows({"inLeft": -6.0, "inRight": -40.0, "outLeft": None, "outRight": None}),
                              message="the node's tone once it is back")

        # Off: nothing of the panel captures in the server any more.
        panel.choose("Config", "Level meters")
        wait_until(lambda: not self.server_holds_meter_stream(), timeout=ANSWER_TIMEOUT,
                   message="no stream of the panel in the server")
        panel.wait_for_screen(self.shows({m: None for m in pic.METERS}), message="dark meters when off")

        # On again, after the server stopped and started: followed.
        self.stop_tone()
        self.server.stop()
        panel.choose("Config", "Level meters")
        self.server.start()
        self.play_tone(-3, -50)
        panel.wait_for_screen(self.shows({"inLeft": -3.0, "inRight": -50.0, "outLeft": None, "outRight": None}),
                              message="the tone after the server came back")

    def test_a_tone_shows_within_half_a_second(self):
        self.server.start()
        self.plug(announce=False)
        panel = self.start_on_linux()
        panel.wait_for_screen(self.shows_controls, message="the controls")
        wait_until(self.server_holds_meter_stream, timeout=ANSWER_TIMEOUT, message="the panel's stream")
        self.play_tone(-12, -30)
        panel.wait_for_screen(self.shows({"inLeft": -12.0, "inRight": -30.0}), timeout=SHOWN_WITHIN,
                              message="the tone within half a second of its node's start")

    def test_without_a_server_the_meters_stay_dark_and_it_is_said_once(self):
        self.plug(announce=False)
        panel = self.start_on_linux()
        panel.wait_for_screen(self.shows_controls, message="the controls")
        notice = "no PipeWire server at"
        wait_until(lambda: panel.output().count(notice) == 1, timeout=ANSWER_TIMEOUT, message="the notice")

        # Off and on again: the client is made anew, and says nothing more.
        panel.choose("Config", "Level meters")
        panel.choose("Config", "Level meters")
        panel.wait_for_screen(self.shows({m: None for m in pic.METERS}), message="dark meters")
        self.assertEqual(panel.output().count(notice), 1)

        # A server that starts is found, and the card's tone shows.
        self.server.start()
        self.play_tone(-12, -30)
        panel.wait_for_screen(self.shows({"inLeft": -12.0, "inRight": -30.0}), message="the tone once a server runs")
        self.assertEqual(panel.output().count(notice), 1)
