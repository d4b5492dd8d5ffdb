"""`cmake --install` of the build tree into a scratch folder: every file in
its place with its mode, the desktop entry and metainfo valid, the icons at
their sizes, the man pages clean, the udev rule in udev's folder."""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from packaging_support import BUILD_DIR, VERSION, TreeChecks, files_below, run  # noqa: E402


class InstallTree(TreeChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="vtr4-install-")
        cls.prefix = "/usr"
        run("cmake", "--install", BUILD_DIR, "--prefix", cls.prefix, env=dict(os.environ, DESTDIR=cls.root))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_file_list(self):
        self.check_file_list(["/" + f for f in files_below(self.root)])

    def test_modes(self):
        self.check_modes()

    def test_executables_carry_no_build_run_path(self):
        self.check_executables()

    def test_desktop_entry(self):
        self.check_desktop_entry()

    def test_icons(self):
        self.check_icons()

    def test_metainfo(self):
        self.check_metainfo()

    def test_man_pages(self):
        self.check_man_pages()

    def test_udev_rule(self):
        self.check_udev_rule()

    def test_tree_is_consistent_for_software_centres(self):
        self.check_consistency()

    def test_installed_programs_answer(self):
        env = dict(os.environ, HOME=self.root, XDG_RUNTIME_DIR="")
        panel = run(os.path.join(self.root, "usr/bin/vtr4-panel"), "--version", env=env)
        self.assertEqual(panel.stdout, f"VT-R4 Panel {VERSION}\n")
        tool = run(os.path.join(self.root, "usr/bin/vtr4-virtual-device"), "--help", env=env)
        self.assertTrue(tool.stdout.startswith("Usage: vtr4-virtual-device"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
