"""A real PipeWire daemon for scenarios on the Linux backend: headless and
unprivileged, in the runtime folder the panel is given, with the smallest
configuration that serves the "settings" metadata
(tests/fixtures/pipewire/headless.conf). pw-metadata reads and changes its
settings as another program would. The daemon and pw-metadata run without
the scenario's preloaded libraries: they must see the real /dev and /proc,
not the umockdev testbed."""

import os
import re
import socket
import subprocess

from harness import wait_until

CONFIG = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "fixtures", "pipewire", "headless.conf"))


class HeadlessPipeWire:
    def __init__(self, runtime_folder, log_path):
        self.runtime_folder = runtime_folder
        self.log_path = log_path
        self.process = None

    @property
    def socket_path(self):
        return os.path.join(self.runtime_folder, "pipewire-0")

    def env(self):
        env = {k: v for k, v in os.environ.items()
               if k not in ("LD_PRELOAD", "UMOCKDEV_DIR") and not k.startswith("PIPEWIRE_")}
        env["XDG_RUNTIME_DIR"] = self.runtime_folder
        return env

    def start(self):
        """Starts the daemon; returns once its socket takes connections."""
        with open(self.log_path, "a") as log:
            self.process = subprocess.Popen(["pipewire", "-c", CONFIG], env=self.env(),
                                            stdout=log, stderr=subprocess.STDOUT)

        def answers():
            if self.process.poll() is not None:
                raise AssertionError(f"pipewire exited with {self.process.returncode}: {self.log()}")
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                try:
                    s.connect(self.socket_path)
                    return True
                except OSError:
                    return False

        wait_until(answers, message="the PipeWire daemon")

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)
        self.process = None

    def log(self):
        with open(self.log_path, errors="replace") as log:
            return log.read()

    def _metadata(self, *args):
        result = subprocess.run(["pw-metadata", "-n", "settings", "0", *args], env=self.env(),
                                capture_output=True, text=True, timeout=30)
        if result.returncode != 0:
            raise AssertionError(f"pw-metadata {args} failed: {result.stdout}{result.stderr}")
        return result.stdout

    def setting(self, key):
        """A value of the "settings" metadata, or None."""
        found = re.search(r"key:'" + re.escape(key) + r"' value:'([^']*)'", self._metadata(key))
        return found.group(1) if found else None

    def set_setting(self, key, value):
        self._metadata(key, str(value))
