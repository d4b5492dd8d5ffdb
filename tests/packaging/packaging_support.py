"""What an installation of the panel holds, and checks shared by the
install-tree and the Debian package tests."""

import os
import re
import struct
import subprocess
import xml.etree.ElementTree as ElementTree

BUILD_DIR = os.environ.get("VTR4_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
SOURCE_DIR = os.environ.get("VTR4_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))


def _project_version():
    """The version the build was configured with (CMakeLists.txt): the ctest
    environment's, or else the build's CMake cache."""
    if "VTR4_VERSION" in os.environ:
        return os.environ["VTR4_VERSION"]
    with open(os.path.join(BUILD_DIR, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            if line.startswith("CMAKE_PROJECT_VERSION:"):
                return line.strip().partition("=")[2]
    raise AssertionError("no CMAKE_PROJECT_VERSION in the build's CMake cache")


VERSION = _project_version()
APP_ID = "example.vantrel.vtr4panel"
ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256)
EXECUTABLES = ("bin/vtr4-panel", "bin/vtr4-virtual-device")

# Every file below the prefix, and nothing else.
EXPECTED_FILES = sorted([
    *EXECUTABLES,
    "share/applications/vtr4-panel.desktop",
    *[f"share/icons/hicolor/{n}x{n}/apps/vtr4-panel.png" for n in ICON_SIZES],
    "share/icons/hicolor/scalable/apps/vtr4-panel.svg",
    f"share/metainfo/{APP_ID}.metainfo.xml",
    "share/man/man1/vtr4-panel.1.gz",
    "share/man/man1/vtr4-virtual-device.1.gz",
    "share/doc/vtr4-panel/copyright",
    "lib/udev/rules.d/70-vtr4-panel.rules",
])

# Offline, so the screenshot addresses are not fetched; strict, so hints fail
# too. The maker's domain is under a top-level domain the validator does not
# know, which it reports as a hint on the id: that one is let through.
APPSTREAM_OPTIONS = ("--no-net", "--strict", "--override=cid-maybe-not-rdns=pedantic")


def run(*args, check=True, env=None, timeout=120):
    result = subprocess.run([str(a) for a in args], capture_output=True, text=True, env=env, timeout=timeout)
    if check and result.returncode != 0:
        raise AssertionError(f"{' '.join(map(str, args))} failed ({result.returncode}):\n"
                             f"{result.stdout}{result.stderr}")
    return result


def files_below(root):
    """Regular files and symlinks below root, as paths relative to it."""
    found = []
    for folder, _, names in os.walk(root):
        for name in names:
            found.append(os.path.relpath(os.path.join(folder, name), root))
    return sorted(found)


def png_size(path):
    with open(path, "rb") as f:
        header = f.read(24)
    if header[:8] != b"\x89PNG\r\n\x1a\n":
        raise AssertionError(f"{path}: not a PNG")
    return struct.unpack(">II", header[16:24])


def desktop_entry(path):
    """The [Desktop Entry] group as a dict."""
    entry, group = {}, None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            if line.startswith("["):
                group = line
            elif group == "[Desktop Entry]":
                key, _, value = line.partition("=")
                entry[key.strip()] = value.strip()
    return entry


class TreeChecks:
    """Checks of an installed tree; mixed into a unittest.TestCase that sets
    self.root (what stands for /) and self.prefix (/usr)."""

    def path(self, relative):
        return os.path.join(self.root, self.prefix.lstrip("/"), relative)

    def check_file_list(self, installed):
        expected = [os.path.join(self.prefix, f) for f in EXPECTED_FILES]
        self.assertEqual(sorted(installed), expected)

    def check_modes(self):
        for relative in EXPECTED_FILES:
            mode = os.stat(self.path(relative)).st_mode & 0o7777
            with self.subTest(file=relative):
                self.assertEqual(mode, 0o755 if relative in EXECUTABLES else 0o644)

    def check_executables(self):
        for relative in EXECUTABLES:
            with self.subTest(file=relative):
                dynamic = run("readelf", "-d", self.path(relative)).stdout
                # A build-tree run path must not follow the program into the installation.
                self.assertNotRegex(dynamic, r"\((RPATH|RUNPATH)\)")

    def check_desktop_entry(self):
        path = self.path("share/applications/vtr4-panel.desktop")
        result = run("desktop-file-validate", path, check=False)
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))
        entry = desktop_entry(path)
        self.assertEqual(entry["Type"], "Application")
        self.assertEqual(entry["Name"], "VT-R4 Panel")
        self.assertEqual(entry["Categories"], "AudioVideo;Audio;Mixer;")
        self.assertEqual(entry["StartupWMClass"], "VT-R4 Panel")
        # The entry names what this tree installs.
        self.assertIn(os.path.join("bin", entry["Exec"].split()[0]), EXECUTABLES)
        self.assertEqual(entry["Icon"], "vtr4-panel")

    def check_icons(self):
        for n in ICON_SIZES:
            with self.subTest(size=n):
                self.assertEqual(png_size(self.path(f"share/icons/hicolor/{n}x{n}/apps/vtr4-panel.png")), (n, n))
        svg = ElementTree.parse(self.path("share/icons/hicolor/scalable/apps/vtr4-panel.svg")).getroot()
        self.assertEqual(svg.tag, "{http://www.w3.org/2000/svg}svg")
        self.assertEqual(svg.get("viewBox").split()[2:], ["256", "256"])

    def check_metainfo(self):
        path = self.path(f"share/metainfo/{APP_ID}.metainfo.xml")
        result = run("appstreamcli", "validate", *APPSTREAM_OPTIONS, path, check=False)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

        component = ElementTree.parse(path).getroot()
        self.assertEqual(component.findtext("id"), APP_ID)
        self.assertEqual(component.findtext("launchable"), "vtr4-panel.desktop")
        self.assertEqual(component.findtext("project_license"), "GPL-3.0-or-later")
        self.assertEqual(component.find("releases/release").get("version"), VERSION)
        images = [image.text for image in component.iter("image")]
        self.assertTrue(images)
        for url in images:
            with self.subTest(screenshot=url):
                self.assertRegex(url, r"^https://")
                self.assertNotIn("@", url)
        # Once the screenshots are in docs/, every one the metainfo names must be there.
        screenshots = os.path.join(SOURCE_DIR, "docs", "screenshots")
        if os.path.isdir(screenshots):
            for url in images:
                with self.subTest(screenshot=url):
                    self.assertTrue(os.path.isfile(os.path.join(screenshots, os.path.basename(url))))

    def check_man_pages(self):
        for page, sections in (("vtr4-panel.1.gz", ("VERBS", "OPTIONS", "FILES", "ENVIRONMENT")),
                               ("vtr4-virtual-device.1.gz", ("COMMANDS", "EXIT STATUS"))):
            with self.subTest(page=page):
                path = self.path("share/man/man1/" + page)
                env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80")
                roff = run("gzip", "-dc", path).stdout
                self.assertIn(f'"VT-R4 Panel {VERSION}"', roff.partition("\n")[0])
                # -ww: every troff warning; -z: no output, only the diagnostics.
                lint = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z"], input=roff,
                                      capture_output=True, text=True, env=env, timeout=60)
                self.assertEqual((lint.returncode, lint.stderr), (0, ""))
                text = run("man", "-l", path, env=env).stdout
                for section in sections:
                    self.assertRegex(text, rf"(?m)^{section}$")
                if page.startswith("vtr4-panel"):
                    for word in ("VTR4_HARDWARE", "VTR4_VIRTUAL_DEVICE", "VTR4_VIRTUAL_OBJECTS",
                                 "/default", "/defaults", "/init", "/shutdown", "--help", "--version",
                                 "VT-R4 Panel.settings"):
                        self.assertIn(word, text)
                else:
                    for word in ("status", "plug", "unplug", "set volume", "set mute", "set rate",
                                 "sleep", "wake", "fail clear", "clear-requests"):
                        self.assertIn(word, text)

    def check_udev_rule(self):
        """The rule gives the logged-in user the interface's USB device, and
        runs before the seat rules that turn its tag into access."""
        name = "70-vtr4-panel.rules"
        self.assertLess(name, "71-seat.rules")
        self.assertLess(name, "73-seat-late.rules")
        with open(self.path("lib/udev/rules.d/" + name), encoding="utf-8") as f:
            rules = [line.strip() for line in f if line.strip() and not line.lstrip().startswith("#")]
        self.assertEqual(len(rules), 1, rules)
        terms = {}
        for term in rules[0].split(", "):
            match = re.fullmatch(r'([A-Z]+(?:\{[A-Za-z]+\})?)(==|!=|\+=|=)"([^"]*)"', term.strip())
            self.assertIsNotNone(match, term)
            terms[match.group(1)] = (match.group(2), match.group(3))
        self.assertEqual(terms, {
            "ACTION": ("!=", "remove"),
            "SUBSYSTEM": ("==", "usb"),
            "ENV{DEVTYPE}": ("==", "usb_device"),
            "ATTR{idVendor}": ("==", "17c8"),
            "ATTR{idProduct}": ("==", "700f"),
            "TAG": ("+=", "uaccess"),
        })

    def check_consistency(self):
        """The metainfo, the desktop entry it launches and the tree agree."""
        result = run("appstreamcli", "validate-tree", *APPSTREAM_OPTIONS,
                     os.path.join(self.root, self.prefix.lstrip("/")), check=False)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
