"""The desktop's accessibility as a scenario meets it: a private session bus
for a user's desktop, on which the desktop's accessibility bus and registry
start when a program first asks for them, and an assistive technology
client (atspi_client.py: Debian's python3 with libatspi, as screen readers
use it) that reads and works the panel's objects."""

import json
import os
import select
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENT = os.path.join(HERE, "atspi_client.py")
PYTHON = "/usr/bin/python3"
APP = "VT-R4 Panel"
# A bus call answers at once; starting the accessibility bus and its
# registry takes a moment more, longer on a loaded machine.
BUS_TIMEOUT = 30.0


class SessionBus:
    """A session bus of the desktop's own (dbus-daemon --session): asking its
    address on it starts the accessibility bus, whose socket lives in the
    user's private runtime folder, so parallel scenarios never meet."""

    def __init__(self, env):
        env = {k: v for k, v in env.items() if k != "DBUS_SESSION_BUS_ADDRESS"}
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(["dbus-daemon", "--session", "--nofork", f"--print-address={write_end}"],
                                        env=env, pass_fds=(write_end,),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            self.address = pipe.readline().strip()
        if not self.address:
            self.close()
            raise AssertionError("the session bus did not start")

    def close(self):
        # The bus's activated services (the accessibility bus and its
        # registry) leave with it.
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class AccessibilityClient:
    """The client on a session bus (env's DBUS_SESSION_BUS_ADDRESS), asked
    one JSON command at a time. An application is found by its process id,
    else by its name."""

    def __init__(self, env, log_path):
        answers, write_end = os.pipe()
        self.log = open(log_path, "w")
        self.process = subprocess.Popen([PYTHON, CLIENT, str(write_end)], env=env,
                                        stdin=subprocess.PIPE, stdout=self.log, stderr=subprocess.STDOUT,
                                        pass_fds=(write_end,), text=True)
        os.close(write_end)
        self.answers = os.fdopen(answers)
        self.session_bus = self._read()["session_bus"]

    def _read(self):
        ready, _, _ = select.select([self.answers], [], [], BUS_TIMEOUT)
        line = self.answers.readline() if ready else ""
        if not line:
            raise AssertionError("the AT-SPI client did not answer; its log:\n" + self._log_text())
        return json.loads(line)

    def _log_text(self):
        self.log.flush()
        with open(self.log.name, errors="replace") as log:
            return log.read()

    def _send(self, command):
        self.process.stdin.write(json.dumps(command) + "\n")
        self.process.stdin.flush()
        return self._read()

    def ask(self, **command):
        command.setdefault("app", APP)
        answer = self._send(command)
        if "error" in answer:
            raise AssertionError(f"{command}: {answer['error']}")
        return answer

    def tree(self, pid=None):
        """The application's objects, or None while the registry does not list it."""
        answer = self._send({"do": "tree", "app": APP, "pid": pid})
        if "error" in answer and not answer["error"].startswith("no application"):
            raise AssertionError(answer["error"])
        return answer.get("tree")

    def menus(self, pid):
        """The application's menu bar and open popup menus (see
        atspi_client.py), or None while the registry does not list it."""
        answer = self._send({"do": "menus", "app": APP, "pid": pid})
        if "error" in answer and not answer["error"].startswith("no application"):
            raise AssertionError(answer["error"])
        return answer.get("menus")

    def events(self, since=0):
        return self.ask(do="events", since=since)["events"]

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.answers.close()
        self.log.close()


class DesktopSession:
    """A user's session on a desktop: its session bus from the start, the
    client only once a scenario asks for it (libatspi's start is the dear
    part)."""

    def __init__(self, env, log_path):
        self.env, self.log_path = env, log_path
        self.bus = SessionBus(env)
        self._client = None

    @property
    def address(self):
        return self.bus.address

    def client(self):
        if self._client is None:
            self._client = AccessibilityClient(dict(self.env, DBUS_SESSION_BUS_ADDRESS=self.address), self.log_path)
        return self._client

    def close(self):
        if self._client is not None:
            self._client.close()
        self.bus.close()


def walk(node):
    yield node
    for child in node["children"]:
        yield from walk(child)


def find(tree, role, name):
    return next((n for n in walk(tree) if n["role"] == role and n["name"] == name), None)
