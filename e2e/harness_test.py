#!/usr/bin/env python3
"""Tests of the end-to-end harness itself (e2e.py).

Usage: harness_test.py TICKLOG DAYCHART [unittest arguments]

The programs are not run: the harness is tried on stand-ins that do the
wrong thing, so that its tests fail on purpose.
"""

import os
import re
import secrets
import shutil
import subprocess
import sys
import tempfile
import unittest

import e2e

HERE = os.path.dirname(os.path.abspath(__file__))


def marked_processes(mark):
    """The processes whose environment holds `mark`."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if mark.encode() in f.read():
                    found.append(int(pid))
        except OSError:  # gone, or another user's
            pass
    return found


class FailingTestTest(unittest.TestCase):

    def test_failure_under_a_held_lock_ends_what_it_started(self):
        # Stand-ins that end at once with 0: every case of the lock tables
        # fails while the test holds the lock and a run is started. Each
        # case must fail as itself, not wait for a holder that an earlier
        # case left (which would end it as an error, "could not lock", after
        # the holder's minute), and nothing started may outlive the script.
        top = tempfile.mkdtemp(prefix="daychart-harness-")
        self.addCleanup(shutil.rmtree, top)
        stand_in = os.path.join(top, "stand-in")
        e2e.write(stand_in, b"#!/bin/sh\nexit 0\n", 0o755)
        mark = "DAYCHART_HARNESS_MARK=" + secrets.token_hex(8)
        env = dict(os.environ, **dict([mark.split("=")]))
        # The hang catcher: ten times the minute a left holder would take.
        done = subprocess.run(
            [sys.executable, os.path.join(HERE, "tables_e2e_test.py"),
             stand_in, stand_in, "LockTest"],
            env=env, stdin=subprocess.DEVNULL, capture_output=True,
            timeout=600)
        self.assertEqual(done.returncode, 1, done)
        verdict = done.stderr.splitlines()[-1]
        self.assertRegex(verdict, rb"^FAILED \(failures=\d+\)$", done.stderr)
        failures = int(re.search(rb"\d+", verdict)[0])
        self.assertGreaterEqual(failures, 4, done.stderr)
        self.assertEqual(marked_processes(mark), [])


if __name__ == "__main__":
    del sys.argv[1:3]  # the programs: not run here
    unittest.main()
