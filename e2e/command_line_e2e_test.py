#!/usr/bin/env python3
"""End-to-end tests of the help words ("--help", "-h", "-?", "/?") and
"--version" on the built programs.

Usage: command_line_e2e_test.py TICKLOG DAYCHART VERSION [unittest options]

Either word alone prints and exits 0 without touching a file, even beside a
tally whose lock another process holds; with anything else beside it, the
program does its work as with no arguments.
"""

import os
import sys
import unittest

import e2e
from e2e import CHART, LOCK, TALLY  # noqa: E402

PROGRAMS = {}  # name: path
VERSION = ""

OLD = b" 3 \r\n 1 \r\n 0 \r\n 7 \r\n 12 \r\n 9 \r\n 11 \r\n 5 \r\n"


class CommandLineTest(unittest.TestCase):
    def setUp(self):
        self.dir = e2e.scratch_dir(self.addCleanup, prefix="daychart-args.")

    def run_in_dir(self, name, *arguments):
        return e2e.run([PROGRAMS[name], *arguments], self.dir)

    def files(self):
        found = {}
        for entry in sorted(os.listdir(self.dir)):
            with open(os.path.join(self.dir, entry), "rb") as f:
                found[entry] = f.read()
        return found

    def check_answers(self, name):
        """Runs the help words and --version; checks what they print and
        return."""
        usage = self.run_in_dir(name, "--help").stdout
        self.assertTrue(usage.startswith(f"Usage: {name}\n".encode()), usage)
        self.assertTrue(usage.endswith(f"See {name}(1).\n".encode()), usage)
        for word in ("--help", "-h", "-?", "/?"):
            done = self.run_in_dir(name, word)
            self.assertEqual((done.returncode, done.stdout, done.stderr),
                             (0, usage, b""), word)
        done = self.run_in_dir(name, "--version")
        self.assertEqual((done.returncode, done.stdout, done.stderr),
                         (0, f"{name} {VERSION}\n".encode(), b""))

    def test_touch_no_file(self):
        for name in PROGRAMS:
            with self.subTest(name):
                self.check_answers(name)
                self.assertEqual(self.files(), {})

    def test_take_no_lock(self):
        # A run that took the lock would wait for it and fail.
        e2e.write(os.path.join(self.dir, TALLY), OLD)
        e2e.hold_lock(self.addCleanup, os.path.join(self.dir, LOCK))
        before = self.files()
        for name in PROGRAMS:
            with self.subTest(name):
                self.check_answers(name)
                self.assertEqual(self.files(), before)

    def test_anything_else_is_ignored(self):
        done = self.run_in_dir("TICKLOG", "--help", "--version")
        self.assertEqual(done.returncode, 0, done)
        self.assertEqual(self.files()[TALLY].count(b" 1 \r\n"), 1)
        done = self.run_in_dir("DAYCHART", "--HELP")
        self.assertEqual(done.returncode, 0, done)
        files = self.files()
        self.assertIn(b"3-HOUR INTERVALS", files[CHART])
        self.assertEqual(files[TALLY], b" 0 \r\n" * 8)


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit("usage: command_line_e2e_test.py TICKLOG DAYCHART VERSION "
                 "[options]")
    PROGRAMS = {"TICKLOG": os.path.abspath(sys.argv[1]),
                "DAYCHART": os.path.abspath(sys.argv[2])}
    VERSION = sys.argv[3]
    del sys.argv[1:4]
    unittest.main()
