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
written out here by hand.
"""

import argparse
import calendar
import fcntl
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

TICKLOG = ""
DAYCHART = ""
RUN = []  # the emulator's command line
CLOCK = ("", "")  # (method, library)

TALLY = "DAYCHART.DAT"
CHART = "DAYCHART.ANS"
LOCK = "DAYCHART.LCK"

NOBODY = 65534
AS_NOBODY = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}",
             "--clear-groups"]

AT_13_05 = "2026-12-22 13:05:00"  # slot 5
CHART_TIME = "2027-02-01 23:59:00"

ZERO_TALLY = b" 0 \r\n 0 \r\n 0 \r\n 0 \r\n 0 \r\n 0 \r\n 0 \r\n 0 \r\n"
ONE_IN_SLOT_5 = b" 0 \r\n 0 \r\n 0 \r\n 0 \r\n 1 \r\n 0 \r\n 0 \r\n 0 \r\n"
GOLDEN_TALLY = b" 0 \r\n 1 \r\n 2 \r\n 12 \r\n 3 \r\n 0 \r\n 5 \r\n 1 \r\n"

# The chart up to its date, and from its date to the bars.
FRAME_HEAD = (
    b"\x1b[2J\r\n"
    b"\x1b[1;11H\x1b[1;37;40mNumber of Calls as a Function of Time Interval for "
)
FRAME_TAIL = (
    b"\x1b[3;7H\x1b[1;34;40m\xc2"
    b"\x1b[4;7H\x1b[1;34;40m\xc5"
    b"\x1b[5;7H\x1b[1;34;40m\xc5"
    b"\x1b[6;7H\x1b[1;34;40m\xc5"
    b"\x1b[7;7H\x1b[1;34;40m\xc5"
    b"\x1b[8;7H\x1b[1;34;40m\xc5"
    b"\x1b[9;7H\x1b[1;34;40m\xc5"
    b"\x1b[10;7H\x1b[1;34;40m\xc5"
    b"\x1b[11;7H\x1b[1;34;40m\xc5"
    b"\x1b[12;7H\x1b[1;34;40m\xc5"
    b"\x1b[13;7H\x1b[1;34;40m\xc5"
    b"\x1b[14;7H\x1b[1;34;40m\xc5"
    b"\x1b[15;7H\x1b[1;34;40m\xc0"
    b"\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4"
    b"\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4"
    b"\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4"
    b"\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4"
    b"\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4"
    b"\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4"
    b"\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4"
    b"\x1b[3;4H\x1b[1;37;40m12"
    b"\x1b[4;4H\x1b[1;37;40m11"
    b"\x1b[5;4H\x1b[1;37;40m10"
    b"\x1b[6;4H\x1b[1;37;40m 9"
    b"\x1b[7;4H\x1b[1;37;40m 8"
    b"\x1b[8;4H\x1b[1;37;40m 7"
    b"\x1b[9;4H\x1b[1;37;40m 6"
    b"\x1b[10;4H\x1b[1;37;40m 5"
    b"\x1b[11;4H\x1b[1;37;40m 4"
    b"\x1b[12;4H\x1b[1;37;40m 3"
    b"\x1b[13;4H\x1b[1;37;40m 2"
    b"\x1b[14;4H\x1b[1;37;40m 1"
    b"\x1b[15;4H\x1b[1;37;40m 0"
    b"\x1b[16;8H\x1b[1;37;40m"
    b"12:00am   3:00am   6:00am   9:00am  12:00pm   3:00pm   6:00pm   9:00pm"
    b"\x1b[17;8H\x1b[1;37;40m"
    b" 2:59am   5:59am   8:59am  11:59am   2:59pm   5:59pm   8:59pm  11:59pm"
    b"\x1b[7;1H\x1b[1;36;40mC"
    b"\x1b[8;1H\x1b[1;36;40mA"
    b"\x1b[9;1H\x1b[1;36;40mL"
    b"\x1b[10;1H\x1b[1;36;40mL"
    b"\x1b[11;1H\x1b[1;36;40mS"
    b"\x1b[19;35H\x1b[1;36;40m3-HOUR INTERVALS"
)
# The bars of GOLDEN_TALLY; slots 1 and 6 draw nothing.
GOLDEN_BARS = (
    # slot 2: 1
    b"\x1b[14;19H\x1b[1;33;40m\xdc\xdc\xdc"
    # slot 3: 2
    b"\x1b[14;28H\x1b[1;33;40m\xdb\xdb\xdb"
    b"\x1b[13;28H\x1b[1;33;40m\xdc\xdc\xdc"
    # slot 4: 12
    b"\x1b[14;37H\x1b[1;33;40m\xdb\xdb\xdb"
    b"\x1b[13;37H\x1b[1;33;40m\xdb\xdb\xdb"
    b"\x1b[12;37H\x1b[1;33;40m\xdb\xdb\xdb"
    b"\x1b[11;37H\x1b[1;33;40m\xdb\xdb\xdb"
    b"\x1b[10;37H\x1b[1;33;40m\xdb\xdb\xdb"
    b"\x1b[9;37H\x1b[1;33;40m\xdb\xdb\xdb"
    b"\x1b[8;37H\x1b[1;33;40m\xdb\xdb\xdb"
    b"\x1b[7;37H\x1b[1;33;40m\xdb\xdb\xdb"
    b"\x1b[6;37H\x1b[1;33;40m\xdb\xdb\xdb"
    b"\x1b[5;37H\x1b[1;33;40m\xdb\xdb\xdb"
    b"\x1b[4;37H\x1b[1;33;40m\xdb\xdb\xdb"
    b"\x1b[3;37H\x1b[1;33;40m\xdc\xdc\xdc"
    # slot 5: 3
    b"\x1b[14;46H\x1b[1;33;40m\xdb\xdb\xdb"
    b"\x1b[13;46H\x1b[1;33;40m\xdb\xdb\xdb"
    b"\x1b[12;46H\x1b[1;33;40m\xdc\xdc\xdc"
    # slot 7: 5
    b"\x1b[14;64H\x1b[1;33;40m\xdb\xdb\xdb"
    b"\x1b[13;64H\x1b[1;33;40m\xdb\xdb\xdb"
    b"\x1b[12;64H\x1b[1;33;40m\xdb\xdb\xdb"
    b"\x1b[11;64H\x1b[1;33;40m\xdb\xdb\xdb"
    b"\x1b[10;64H\x1b[1;33;40m\xdc\xdc\xdc"
    # slot 8: 1
    b"\x1b[14;73H\x1b[1;33;40m\xdc\xdc\xdc"
)
CHART_END = b"\x1b[19;1H\r\n"

TICKLOG_REPORT = re.compile(
    rb"\r\n(.*) in line No line number in module TICKLOG  at address"
    rb" [0-9A-F]{4}:[0-9A-F]{4}\r\n")
DAYCHART_REPORT = re.compile(
    rb"\r\n(.*) in module DAYCHART at address [0-9A-F]{4}:[0-9A-F]{4}\r\n")


def frame(date=b"02-01-2027"):
    return FRAME_HEAD + date + FRAME_TAIL


def counts(*values):
    return b"".join(b" %d \r\n" % v for v in values)


def environment(when, clock):
    """The environment of a run at `when` (UTC) by the (method, library)
    `clock`, or at the real time."""
    env = dict(os.environ, TZ="UTC0")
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


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data, mode=0o644, owner=None):
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)
    if owner is not None:
        os.chown(path, owner, owner)


class CrossTest(unittest.TestCase):
    """Copies the programs (and the clock library) to a /tmp directory
    anyone may enter; gives each test a scratch directory there."""

    @classmethod
    def setUpClass(cls):
        cls.base = tempfile.mkdtemp(prefix="cross-e2e-", dir="/tmp")
        os.chmod(cls.base, 0o755)
        for name, path in (("TICKLOG", TICKLOG), ("DAYCHART", DAYCHART)):
            copy = os.path.join(cls.base, name)
            shutil.copy(path, copy)
            os.chmod(copy, 0o755)
            setattr(cls, name.lower(), copy)
        # The unprivileged user's runs load the clock library too.
        method, library = CLOCK
        cls.clock = (method, os.path.join(cls.base, os.path.basename(library)))
        shutil.copy(library, cls.clock[1])
        os.chmod(cls.clock[1], 0o644)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.base)

    def setUp(self):
        self.new_dir()

    def new_dir(self):
        self.dir = tempfile.mkdtemp(dir=self.base)
        os.chmod(self.dir, 0o755)

    def path(self, name):
        return os.path.join(self.dir, name)

    def run_in_dir(self, program, when=None, as_nobody=False):
        return run(program, self.dir, when, self.clock, as_nobody)

    def assert_report(self, result, pattern, message, code):
        status, out, err = result
        match = pattern.fullmatch(out)
        self.assertIsNotNone(match, out)
        self.assertEqual((match.group(1), status, err), (message, code, b""))


class ChartTest(CrossTest):

    def test_golden_chart_and_reset(self):
        golden = frame() + GOLDEN_BARS + CHART_END
        self.assertEqual(len(golden), 1422)
        write(self.path(TALLY), GOLDEN_TALLY)
        self.assertEqual(self.run_in_dir(self.daychart, CHART_TIME),
                         (0, b"", b""))
        self.assertEqual(read(self.path(CHART)), golden)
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
        cases = [
            ("no tally", None, ONE_IN_SLOT_5),
            ("LF line ends", b" 3\n 4\n 0\n 0\n 9\n 0\n 0\n 1\n",
             counts(3, 4, 0, 0, 10, 0, 0, 1)),
            ("three lines", b" 3 \r\n 4 \r\n 5 \r\n",
             counts(3, 4, 5, 0, 1, 0, 0, 0)),
            ("seven digits and one more",
             b" 0 \r\n 0 \r\n 0 \r\n 0 \r\n 9999999 \r\n 0 \r\n 0 \r\n 0 \r\n",
             b" 0 \r\n 0 \r\n 0 \r\n 0 \r\n 1E+07 \r\n 0 \r\n 0 \r\n 0 \r\n"),
        ]
        for name, before, after in cases:
            with self.subTest(name):
                self.new_dir()
                if before is not None:
                    write(self.path(TALLY), before)
                self.assertEqual(self.run_in_dir(self.ticklog, AT_13_05),
                                 (0, b"", b""))
                self.assertEqual(read(self.path(TALLY)), after)

    def test_slot_boundaries(self):
        for slot in range(1, 9):
            first, last = 3 * (slot - 1), 3 * slot - 1
            for clock in (f"{first:02}:00:00", f"{last:02}:59:59"):
                with self.subTest(clock=clock):
                    write(self.path(TALLY), ZERO_TALLY)
                    self.assertEqual(
                        self.run_in_dir(self.ticklog, "2026-12-22 " + clock),
                        (0, b"", b""))
                    expected = [0] * 8
                    expected[slot - 1] = 1
                    self.assertEqual(read(self.path(TALLY)), counts(*expected))


class ErrorTest(CrossTest):

    def test_no_tally(self):
        self.assert_report(self.run_in_dir(self.daychart, CHART_TIME),
                           DAYCHART_REPORT, b"File not found", 53)
        self.assertEqual(read(self.path(CHART)), frame())
        self.assertFalse(os.path.exists(self.path(TALLY)))

    @unittest.skipUnless(os.geteuid() == 0, "needs root to switch users")
    def test_read_only_tally_as_unprivileged_user(self):
        cases = [("TICKLOG", TICKLOG_REPORT), ("DAYCHART", DAYCHART_REPORT)]
        for name, pattern in cases:
            with self.subTest(name):
                self.new_dir()
                os.chown(self.dir, NOBODY, NOBODY)
                write(self.path(TALLY), GOLDEN_TALLY, 0o444, NOBODY)
                self.assert_report(
                    self.run_in_dir(getattr(self, name.lower()), AT_13_05,
                                    as_nobody=True),
                    pattern, b"Path/File access error", 75)
                self.assertEqual(read(self.path(TALLY)), GOLDEN_TALLY)


class LockTest(CrossTest):

    def test_lock_held_by_another_process(self):
        cases = [("TICKLOG", TICKLOG_REPORT), ("DAYCHART", DAYCHART_REPORT)]
        for name, pattern in cases:
            with self.subTest(name):
                self.new_dir()
                write(self.path(TALLY), GOLDEN_TALLY)
                with open(self.path(LOCK), "wb") as held:
                    fcntl.flock(held, fcntl.LOCK_EX)
                    started = time.monotonic()
                    result = self.run_in_dir(getattr(self, name.lower()))
                    waited = time.monotonic() - started
                self.assert_report(result, pattern, b"Permission denied", 70)
                self.assertTrue(2.5 < waited < 5, waited)
                self.assertEqual(read(self.path(TALLY)), GOLDEN_TALLY)
                self.assertFalse(os.path.exists(self.path(CHART)))


class RaceTest(CrossTest):

    def test_runs_at_once_count_exactly(self):
        nodes, calls = 4, 25
        start = threading.Barrier(nodes)
        failures = []

        def node():
            start.wait()
            for _ in range(calls):
                result = self.run_in_dir(self.ticklog, AT_13_05)
                if result != (0, b"", b""):
                    failures.append(result)

        threads = [threading.Thread(target=node) for _ in range(nodes)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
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
