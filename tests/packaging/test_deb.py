"""The Debian package: built with CPack from the build tree, its control
fields and dependencies, then installed onto this machine with dpkg, the
installed panel started under its own X server, and the package purged.

Needs root and dpkg (exit 77 otherwise). Leaves the machine as it found it:
the package is purged even when a check fails, a run waits for any other
run on the machine, and a package that was installed before and not by this
test makes the test skip rather than replace it."""

import fcntl
import glob
import os
import re
import shutil
import signal
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from packaging_support import BUILD_DIR, EXECUTABLES, SOURCE_DIR, VERSION, TreeChecks, run  # noqa: E402

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))

PACKAGE = "vtr4-panel"
DKMS_PACKAGE = "vtr4-panel-dkms"
LOCK_DIR = "/run/lock" if os.path.isdir("/run/lock") else "/tmp"
LOCK_FILE = os.path.join(LOCK_DIR, "vtr4-panel-deb-test.lock")
# Present while this test has the package installed: a run killed before it
# could purge leaves it, and the next run cleans up after it.
INSTALLED_MARK = os.path.join(LOCK_DIR, "vtr4-panel-deb-test.installed")
# Libraries the framework opens with dlopen, so dpkg-shlibdeps cannot see them.
DLOPENED = ("libX11.so.6", "libXext.so.6", "libXcursor.so.1", "libXinerama.so.1", "libXrandr.so.2")


def dpkg(*args, check=True):
    """dpkg, waiting while another package tool holds dpkg's lock."""
    deadline = time.monotonic() + 120
    while True:
        result = run("dpkg", *args, check=False, timeout=300)
        if result.returncode == 0 or "lock" not in result.stderr or time.monotonic() > deadline:
            break
        time.sleep(1)
    if check and result.returncode != 0:
        raise AssertionError(f"dpkg {' '.join(args)} failed:\n{result.stdout}{result.stderr}")
    return result


def is_installed():
    result = run("dpkg-query", "-W", "-f=${db:Status-Status}", PACKAGE, check=False)
    return result.returncode == 0 and result.stdout.strip() not in ("", "not-installed")


def owning_package(library_path):
    """The Debian package that ships a library, found through any of the
    names the file has (merged /usr means /lib and /usr/lib are one)."""
    real = os.path.realpath(library_path)
    candidates = {library_path, real}
    for path in list(candidates):
        if path.startswith("/usr/"):
            candidates.add(path[4:])
        else:
            candidates.add("/usr" + path)
    for path in sorted(candidates):
        result = run("dpkg", "-S", path, check=False)
        if result.returncode == 0:
            return result.stdout.split(":")[0].strip()
    raise AssertionError(f"no package ships {library_path}")


def depends_names(field):
    """Package names in a Depends field; any of an alternative counts."""
    names = set()
    for clause in field.split(","):
        for alternative in clause.split("|"):
            names.add(re.sub(r"\s*\(.*\)", "", alternative).split(":")[0].strip())
    return names


def library_paths():
    """soname -> a path to it, from the dynamic linker's cache. Another
    architecture's copy has the same package name, so any path will do."""
    paths = {}
    for line in run("ldconfig", "-p").stdout.splitlines()[1:]:
        name, _, path = line.strip().partition(" => ")
        paths.setdefault(name.split(" ")[0], path.strip())
    return paths


class DebianPackage(TreeChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="vtr4-deb-")
        run("cpack", "-G", "DEB", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"), "-B", cls.work,
            timeout=300)
        # The panel's package, and beside it the patched driver's for DKMS.
        debs = sorted(os.path.basename(d) for d in glob.glob(os.path.join(cls.work, "*.deb")))
        architecture = run("dpkg", "--print-architecture").stdout.strip()
        assert debs == sorted([f"{PACKAGE}_{VERSION}-1_{architecture}.deb", f"{DKMS_PACKAGE}_{VERSION}-1_all.deb"]), debs
        cls.deb = os.path.join(cls.work, f"{PACKAGE}_{VERSION}-1_{architecture}.deb")
        cls.dkms_deb = os.path.join(cls.work, f"{DKMS_PACKAGE}_{VERSION}-1_all.deb")
        cls.fields = {}
        for name in ("Package", "Version", "Architecture", "Section", "Priority", "Maintainer", "Depends",
                     "Description", "Homepage"):
            cls.fields[name] = run("dpkg-deb", "-f", cls.deb, name).stdout.strip()
        cls.unpacked = os.path.join(cls.work, "unpacked")
        run("dpkg-deb", "-x", cls.deb, cls.unpacked)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_control_fields(self):
        architecture = run("dpkg", "--print-architecture").stdout.strip()
        self.assertEqual(os.path.basename(self.deb), f"{PACKAGE}_{VERSION}-1_{architecture}.deb")
        self.assertEqual(self.fields["Package"], PACKAGE)
        self.assertEqual(self.fields["Version"], VERSION + "-1")
        self.assertEqual(self.fields["Architecture"], architecture)
        self.assertEqual(self.fields["Section"], "sound")
        self.assertRegex(self.fields["Maintainer"], r"^[^<>]+ <[^@<>]+@[^@<>]+>$")
        self.assertTrue(self.fields["Description"].startswith("control panel of the Vantrel VT-R4"))
        self.assertGreater(len(self.fields["Description"].splitlines()), 1, "no long description")
        with open(os.path.join(self.unpacked, "usr/share/doc/vtr4-panel/copyright")) as f:
            self.assertIn("License: GPL-3.0-or-later", f.read())

    def test_the_driver_package_hands_its_source_to_dkms(self):
        def field(name):
            return run("dpkg-deb", "-f", self.dkms_deb, name).stdout.strip()

        self.assertEqual(field("Package"), DKMS_PACKAGE)
        self.assertEqual(field("Architecture"), "all")
        self.assertTrue({"dkms", "linux-source-6.1", "patch"} <= depends_names(field("Depends")), field("Depends"))
        files = sorted(line.split()[-1].lstrip(".") for line in run("dpkg-deb", "-c", self.dkms_deb).stdout.splitlines()
                       if not line.startswith("d"))
        source = f"/usr/src/vtr4-panel-{VERSION}/"
        for name in ("dkms.conf", "dkms-build.sh", "loopback-control-6.1.patch"):
            self.assertIn(source + name, files)
        self.assertIn("/usr/share/dkms/modules_to_force_install/vtr4-panel", files)
        # None of the panel's files: the two packages install side by side.
        self.assertFalse([f for f in files if f.startswith(("/usr/bin/", "/usr/share/applications/"))], files)
        unpacked = os.path.join(self.work, "dkms-control")
        run("dpkg-deb", "-e", self.dkms_deb, unpacked)
        with open(os.path.join(unpacked, "postinst")) as f:
            self.assertIn("dkms", f.read())
        conf = run("sh", "-c", f"dpkg-deb --fsys-tarfile {self.dkms_deb} | tar -xO .{source}dkms.conf").stdout
        self.assertIn('BUILT_MODULE_NAME[0]="snd-usb-audio"', conf)
        self.assertIn('DEST_MODULE_LOCATION[0]="/updates/dkms"', conf)

    def test_depends_cover_the_libraries_the_programs_load(self):
        depends = depends_names(self.fields["Depends"])
        paths = library_paths()
        needed = set(DLOPENED)
        for executable in EXECUTABLES:
            dynamic = run("readelf", "-d", os.path.join(self.unpacked, "usr", executable)).stdout
            needed.update(re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", dynamic))
        self.assertIn("libc.so.6", needed)
        for soname in sorted(needed):
            with self.subTest(library=soname):
                self.assertIn(soname, paths, "not on this machine")
                self.assertIn(owning_package(paths[soname]), depends)
        # Packages the build needs but the programs do not.
        self.assertFalse({p for p in depends if p.endswith("-dev")})

    def test_install_run_remove(self):
        self.root, self.prefix = "/", "/usr"
        try:
            with open(INSTALLED_MARK, "w"):
                pass
            # Slim images tell dpkg to leave out man pages and documents;
            # the test is about what the package holds, so all of it goes in.
            dpkg("--path-include=/*", "-i", self.deb)
            self.assertTrue(is_installed())

            listed = run("dpkg", "-L", PACKAGE).stdout.split()
            files = sorted(p for p in listed if os.path.isfile(p) or os.path.islink(p))
            self.check_file_list(files)
            self.check_modes()
            self.check_desktop_entry()
            self.check_icons()
            self.check_metainfo()
            self.check_man_pages()
            self.check_consistency()
            self.check_udev_rule()
            for executable in EXECUTABLES:
                self.assertNotIn("not found", run("ldd", "/usr/" + executable).stdout)

            self.run_installed_panel()
        finally:
            dpkg("--purge", PACKAGE)
            os.unlink(INSTALLED_MARK)

        self.assertFalse(is_installed())
        for path in files:
            with self.subTest(removed=path):
                self.assertFalse(os.path.lexists(path))
        self.assertFalse(os.path.exists("/usr/share/doc/vtr4-panel"))

    def run_installed_panel(self):
        import harness

        harness.PANEL = "/usr/bin/vtr4-panel"
        harness.TOOL = "/usr/bin/vtr4-virtual-device"
        desktop, user = harness.Desktop(), harness.User()
        panel = None
        try:
            self.assertEqual(run("/usr/bin/vtr4-panel", "--version", env=user.env(desktop)).stdout,
                             f"VT-R4 Panel {VERSION}\n")
            panel = harness.Panel(desktop, user)
            self.assertEqual(desktop.xdotool("getwindowname", panel.window).strip(), harness.TITLE)
            # The installed tool reaches the installed panel's virtual hardware.
            self.assertTrue(panel.status()["present"])
            # A second launch hands its line over and the panel quits.
            run("/usr/bin/vtr4-panel", "/shutdown", env=user.env(desktop))
            self.assertEqual(panel.wait_exit(timeout=15), 0, panel.output())
        finally:
            if panel is not None:
                panel.stop()
            desktop.close()
            user.close()


def main():
    if os.geteuid() != 0:
        print("SKIP: installing a package needs root")
        return 77
    for tool in ("dpkg", "dpkg-deb", "dpkg-query", "dpkg-shlibdeps", "cpack"):
        if shutil.which(tool) is None:
            print(f"SKIP: {tool} is not available")
            return 77

    # ctest ends a test that runs too long with a signal; the package must
    # still be purged on the way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

    with open(LOCK_FILE, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if is_installed():
            if not os.path.exists(INSTALLED_MARK):
                print(f"SKIP: {PACKAGE} is installed on this machine; this test will not replace it")
                return 77
            print(f"removing the {PACKAGE} package a killed run left installed")
            dpkg("--purge", PACKAGE)
        if os.path.exists(INSTALLED_MARK):
            os.unlink(INSTALLED_MARK)
        result = unittest.main(verbosity=2, exit=False).result
        return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
