#!/usr/bin/env python3
"""End-to-end tables of TICKLOG and DAYCHART built for another machine.

Usage: cross_e2e_test.py TICKLOG DAYCHART --run PREFIX --clock METHOD
           [unittest arguments]

PREFIX is the command line the programs run under, as one string, e.g.
"qemu-aarch64 -L /usr/aarch64-linux-gnu". METHOD says how a run's clock is
set: "libfaketime:PATH" preloads that libfaketime with FAKETIME,
"preload:PATH" preloads a library that reads DAYCHART_FAKE_TIME (seconds
since the epoch), for targets whose clock calls libfaketime does not wrap.
Under qemu the preload is handed to the emulated program alone through
QEMU_SET_ENV, where it would otherwise be preloaded into qemu itself.

Each test works in a scratch directory under /tmp, on copies of the
programs that the unprivileged user can run too; expected bytes are
written out by hand, here and in e2e.py.
"""

import argparse
import calendar
import os
import shlex
import subprocess
import sys
import tempfile
import time
import unittest

import e2e
from e2e import (AS_NOBODY, AT_13_05, CHART, CHART_END, CHART_TIME,
                 GOLDEN_CHART, GOLDEN_TALLY, LOCK, NOBODY, TALLY, ZERO_TALLY,
                 counts, frame, read, write)

TICKLOG = ""
DAYCHART = ""
RUN = []  # the emulator's command line
CLOCK = ("", "")  # (method, library)

ONE_IN_SLOT_5 = b" 0 \r\n 0 \r\n 0 \r\n 0 \r\n 1 \r\n 0 \r\n 0 \r\n 0 \r\n"


def environment(when, clock):
    """The environment of a run at `when` (UTC) by the (method, library)
    `clock`, or at the real time."""
    env = e2e.base_environment()
    if when is None:
        return env
    method, library = clock
    if method == "libfaketime":
        env["FAKETIME"] = "@" + when
    else:
        env["DAYCHART_FAKE_TIME"] = str(
            calendar.timegm(time.strptime(when, "%Y-%m-%d %H:%M:%S")))
    if os.path.basename(RUN[0]).startswith("qemu-"):
        env["QEMU_SET_ENV"] = "LD_PRELOAD=" + library
    else:
        env["LD_PRELOAD"] = library
    return env


def run(program, cwd, when, clock, as_nobody=False):
    """Runs `program` in `cwd`; returns (status, output, errors)."""
    argv = (AS_NOBODY if as_nobody else []) + RUN + [program]
    result = subprocess.run(argv, cwd=cwd, env=environment(when, clock),
                            stdin=subprocess.DEVNULL, capture_output=True,
                            timeout=60)
    return result.returncode, result.stdout, result.stderr


class CrossTest(unittest.TestCase):
    """Copies the programs (and the clock library) to a /tmp directory
    anyone may enter; gives each test a scratch directory there."""

    @classmethod
    def setUpClass(cls):
        # The unprivileged user's runs load the clock library too.
        method, library = CLOCK
        cls.base, (cls.ticklog, cls.daychart, copy) = e2e.copies_for_nobody(
            cls.addClassCleanup, TICKLOG, DAYCHART, library)
        cls.clock = (method, copy)

    def setUp(self):
        self.new_dir()

    def new_dir(self):
        self.dir = tempfile.mkdtemp(dir=self.base)
        os.chmod(self.dir, 0o755)

    def path(self, name):
        return os.path.join(self.dir, name)

    def run_in_dir(self, program, when=None, as_nobody=False):
        return run(program, self.dir, when, self.clock, as_nobody)

    def assert_report(self, result, program, message, code):
        status, out, err = result
        self.assertEqual((e2e.report_message(program, out), status, err),
                         (message, code, b""), out)


class ChartTest(CrossTest):

    def test_golden_chart_and_reset(self):
        self.assertEqual(len(GOLDEN_CHART), 1422)
        write(self.path(TALLY), GOLDEN_TALLY)
        self.assertEqual(self.run_in_dir(self.daychart, CHART_TIME),
                         (0, b"", b""))
        self.assertEqual(read(self.path(CHART)), GOLDEN_CHART)
        self.assertEqual(read(self.path(TALLY)), ZERO_TALLY)

    def test_after_2038(self):
        # A 32-bit time_t ran out in January 2038.
        when = "2039-03-01 13:05:00"
        self.assertEqual(self.run_in_dir(self.ticklog, when), (0, b"", b""))
        self.assertEqual(read(self.path(TALLY)), ONE_IN_SLOT_5)
        self.assertEqual(self.run_in_dir(self.daychart, when), (0, b"", b""))
        self.assertEqual(read(self.path(CHART)),
                         frame(b"03-01-2039") +
                         b"\x1b[14;46H\x1b[1;33;40m\xdc\xdc\xdc" + CHART_END)


class TallyTest(CrossTest):

    def test_tally_texts_after_a_call_at_13_05(self):
        cases = [("no tally", None, ONE_IN_SLOT_5)] + e2e.TALLY_TEXTS
        for name, before, after in cases:
            with self.subTest(name):
                self.new_dir()
                if before is not None:
                    write(self.path(TALLY), before)
                self.assertEqual(self.run_in_dir(self.ticklog, AT_13_05),
                                 (0, b"", b""))
                self.assertEqual(read(self.path(TALLY)), after)

    def test_slot_boundaries(self):
        for when, slot in e2e.SLOT_EDGES:
            with self.subTest(when=when):
                write(self.path(TALLY), ZERO_TALLY)
                self.assertEqual(self.run_in_dir(self.ticklog, when),
                                 (0, b"", b""))
                self.assertEqual(read(self.path(TALLY)), e2e.one_call_in(slot))


class ErrorTest(CrossTest):

    def test_no_tally(self):
        self.assert_report(self.run_in_dir(self.daychart, CHART_TIME),
                           "DAYCHART", "File not found", 53)
        self.assertEqual(read(self.path(CHART)), frame())
        self.assertFalse(os.path.exists(self.path(TALLY)))

    @unittest.skipUnless(os.geteuid() == 0, "needs root to switch users")
    def test_read_only_tally_as_unprivileged_user(self):
        for name in ("TICKLOG", "DAYCHART"):
            with self.subTest(name):
                self.new_dir()
                e2e.give_to_nobody(self.dir)
                write(self.path(TALLY), GOLDEN_TALLY, 0o444, NOBODY)
                self.assert_report(
                    self.run_in_dir(getattr(self, name.lower()), AT_13_05,
                                    as_nobody=True),
                    name, "Path/File access error", 75)
                self.assertEqual(read(self.path(TALLY)), GOLDEN_TALLY)


class LockTest(CrossTest):

    def test_lock_held_by_another_process(self):
        for name in ("TICKLOG", "DAYCHART"):
            with self.subTest(name):
                self.new_dir()
                write(self.path(TALLY), GOLDEN_TALLY)
                holder = e2e.hold_lock(self.addCleanup, self.path(LOCK))
                started = time.monotonic()
                result = self.run_in_dir(getattr(self, name.lower()))
                waited = time.monotonic() - started
                holder.release()
                self.assert_report(result, name, "Permission denied", 70)
                self.assertTrue(2.5 < waited < 5, waited)
                self.assertEqual(read(self.path(TALLY)), GOLDEN_TALLY)
                self.assertFalse(os.path.exists(self.path(CHART)))


class RaceTest(CrossTest):

    def test_runs_at_once_count_exactly(self):
        nodes, calls = 4, 25
        failures = e2e.race(
            nodes, calls, lambda: self.run_in_dir(self.ticklog, AT_13_05),
            (0, b"", b""))
        self.assertEqual(failures, [])
        self.assertEqual(read(self.path(TALLY)),
                         counts(0, 0, 0, 0, nodes * calls, 0, 0, 0))


def main():
    global TICKLOG, DAYCHART, RUN, CLOCK
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("ticklog")
    parser.add_argument("daychart")
    parser.add_argument("--run", required=True)
    parser.add_argument("--clock", required=True)
    args, rest = parser.parse_known_args()
    TICKLOG = os.path.abspath(args.ticklog)
    DAYCHART = os.path.abspath(args.daychart)
    RUN = shlex.split(args.run)
    method, _, library = args.clock.partition(":")
    if method not in ("libfaketime", "preload") or not os.path.isfile(library):
        sys.exit(f"--clock is libfaketime:PATH or preload:PATH: {args.clock}")
    CLOCK = (method, library)
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
