#!/usr/bin/env python3
"""The end-to-end tables of TICKLOG and DAYCHART, written once and run on
every build: natively, under qemu-user and under Wine.

Usage: tables_e2e_test.py TICKLOG DAYCHART [--run PREFIX] [--clock METHOD]
           [--lock flock|lockf] [--server] [unittest arguments]

--run PREFIX   the command line the programs run under, as one string, e.g.
               "qemu-aarch64 -L /usr/aarch64-linux-gnu" or "tools/wine_run.sh";
               none by default.
--clock METHOD how a run's clock is set: "libfaketime" (the default) preloads
               this machine's libfaketime as e2e.py does; "libfaketime:PATH"
               preloads that one, another architecture's; "preload:PATH"
               preloads a library that reads DAYCHART_FAKE_TIME (seconds since
               the epoch), for targets whose clock calls libfaketime does not
               wrap. Under qemu the preload is handed to the emulated program
               alone through QEMU_SET_ENV, where it would otherwise be
               preloaded into qemu itself.
--lock HOW     how another process holds the lock: "flock" (the default), as
               POSIX programs take it, or "lockf", a POSIX record lock, which
               is how Wine sees another program's LockFileEx().
--server       "PREFIX -start" before the tests and "PREFIX -stop" after them,
               for this user and the unprivileged one: Wine's servers.

Each test works in a scratch directory under /tmp, on copies of the programs
that the unprivileged user can run too; expected bytes are written out by
hand, here and in e2e.py.
"""

import argparse
import calendar
import contextlib
import fcntl
import os
import stat
import shlex
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import e2e
from e2e import (AS_NOBODY, AT_13_05, CHART, CHART_END, CHART_TIME,
                 GOLDEN_CHART, GOLDEN_TALLY, LOCK, NOBODY, OLD_PLUS_ONE,
                 OLD_TALLY, TALLY, ZERO_TALLY, counts, frame, read, write)

TICKLOG = ""
DAYCHART = ""
RUN = []  # the command line the programs run under
CLOCK = ("libfaketime", "")  # (method, library); no library: this machine's
LOCKING = "flock"

ONE_IN_SLOT_5 = e2e.one_call_in(5)


@contextlib.contextmanager
def environment(when, clock):
    """Yields the environment of a run at `when` (UTC) by the (method,
    library) `clock`, or at the real time."""
    method, library = clock
    if when is None or not library:
        with e2e.environment(when) as env:
            yield env
        return
    env = e2e.base_environment()
    if method == "libfaketime":
        env["FAKETIME"] = "@" + when
    else:
        env["DAYCHART_FAKE_TIME"] = str(
            calendar.timegm(time.strptime(when, "%Y-%m-%d %H:%M:%S")))
    env["LD_PRELOAD"] = library
    yield env


def run(program, cwd, when, clock, as_nobody=False):
    """Runs `program` in `cwd`; returns (status, output, errors)."""
    argv = (AS_NOBODY if as_nobody else []) + RUN + [program]
    with environment(when, clock) as env:
        if RUN and os.path.basename(RUN[0]).startswith("qemu-"):
            env["QEMU_SET_ENV"] = "LD_PRELOAD=" + env.pop("LD_PRELOAD", "")
        if as_nobody:
            env.pop("WINEPREFIX", None)  # Wine runs in a prefix of one's own
        result = subprocess.run(argv, cwd=cwd, env=env,
                                stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=60)
    return result.returncode, result.stdout, result.stderr


def server(command, as_nobody=False):
    """Runs "PREFIX `command`" for this user or the unprivileged one."""
    argv = (AS_NOBODY if as_nobody else []) + RUN + [command]
    env = e2e.base_environment()
    if as_nobody:
        env.pop("WINEPREFIX", None)
    subprocess.run(argv, env=env,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=300, check=True)


class Holder:
    """Holds the lock on a file as another program would, until released."""

    def __init__(self, test, path):
        if LOCKING == "flock":
            self.holder = e2e.hold_lock(test.addCleanup, path)
            self.release = self.holder.release
        else:
            self.file = open(path, "ab")
            test.addCleanup(self.file.close)
            fcntl.lockf(self.file, fcntl.LOCK_EX)
            self.release = self.file.close


class TablesTest(unittest.TestCase):
    """Copies the programs (and the clock library) to a /tmp directory
    anyone may enter; gives each test a scratch directory there."""

    @classmethod
    def setUpClass(cls):
        # The unprivileged user's runs load the clock library too.
        method, library = CLOCK
        cls.base, copies = e2e.copies_for_nobody(
            cls.addClassCleanup, TICKLOG, DAYCHART, *([library] if library
                                                      else []))
        cls.ticklog, cls.daychart = copies[:2]
        cls.clock = (method, copies[2] if library else "")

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

    def assert_files(self, *names):
        """The directory holds exactly `names`: no scratch file left."""
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(names))


class ChartTest(TablesTest):

    def test_golden_chart_and_reset(self):
        self.assertEqual(len(GOLDEN_CHART), 1422)
        write(self.path(TALLY), GOLDEN_TALLY)
        self.assertEqual(self.run_in_dir(self.daychart, CHART_TIME),
                         (0, b"", b""))
        self.assertEqual(read(self.path(CHART)), GOLDEN_CHART)
        self.assertEqual(read(self.path(TALLY)), ZERO_TALLY)
        self.assert_files(TALLY, CHART, LOCK)

    def test_after_2038(self):
        # A 32-bit time_t ran out in January 2038.
        when = "2039-03-01 13:05:00"
        self.assertEqual(self.run_in_dir(self.ticklog, when), (0, b"", b""))
        self.assertEqual(read(self.path(TALLY)), ONE_IN_SLOT_5)
        self.assertEqual(self.run_in_dir(self.daychart, when), (0, b"", b""))
        self.assertEqual(read(self.path(CHART)),
                         frame(b"03-01-2039") +
                         b"\x1b[14;46H\x1b[1;33;40m\xdc\xdc\xdc" + CHART_END)


class TallyTest(TablesTest):

    def test_first_calls_create_and_count(self):
        for total in (1, 2):
            self.assertEqual(self.run_in_dir(self.ticklog, AT_13_05),
                             (0, b"", b""))
            self.assertEqual(read(self.path(TALLY)),
                             counts(0, 0, 0, 0, total, 0, 0, 0))
        self.assert_files(TALLY, LOCK)
        # Made read-only for all, as its mode 0444 says.
        self.assertEqual(os.stat(self.path(LOCK)).st_mode & 0o222, 0)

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
                self.assert_files(TALLY, LOCK)

    def test_slot_boundaries(self):
        for when, slot in e2e.SLOT_EDGES:
            with self.subTest(when=when):
                write(self.path(TALLY), ZERO_TALLY)
                self.assertEqual(self.run_in_dir(self.ticklog, when),
                                 (0, b"", b""))
                self.assertEqual(read(self.path(TALLY)), e2e.one_call_in(slot))


class ErrorTest(TablesTest):

    def test_no_tally(self):
        self.assert_report(self.run_in_dir(self.daychart, CHART_TIME),
                           "DAYCHART", "File not found", 53)
        self.assertEqual(read(self.path(CHART)), frame())
        self.assertFalse(os.path.exists(self.path(TALLY)))

    def test_unreadable_count_is_reported_and_kept(self):
        content = b" 1E39 \r\n" + ZERO_TALLY[5:]
        write(self.path(TALLY), content)
        self.assert_report(self.run_in_dir(self.ticklog, AT_13_05),
                           "TICKLOG", "Overflow", 6)
        self.assertEqual(read(self.path(TALLY)), content)
        self.assert_files(TALLY, LOCK)

    def test_read_only_tally_is_refused(self):
        # Root may write it: the programs' own rule refuses it.
        for name in ("TICKLOG", "DAYCHART"):
            with self.subTest(name):
                self.new_dir()
                write(self.path(TALLY), GOLDEN_TALLY, 0o444)
                self.assert_report(
                    self.run_in_dir(getattr(self, name.lower()), AT_13_05),
                    name, "Path/File access error", 75)
                self.assertEqual(read(self.path(TALLY)), GOLDEN_TALLY)

    def test_refused_tally_as_unprivileged_user(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to switch users")
        # In a directory of the user's own: (what, the tally's owner, mode).
        cases = [
            ("own file, read-only", NOBODY, 0o444),
            ("root's file, not writable", 0, 0o644),
            ("root's file, unreadable", 0, 0o200),
        ]
        for what, owner, mode in cases:
            for name in ("TICKLOG", "DAYCHART"):
                with self.subTest(what, program=name):
                    self.new_dir()
                    e2e.give_to_nobody(self.dir)
                    write(self.path(TALLY), GOLDEN_TALLY, mode, owner)
                    self.assert_report(
                        self.run_in_dir(getattr(self, name.lower()), AT_13_05,
                                        as_nobody=True),
                        name, "Path/File access error", 75)
                    self.assertEqual(read(self.path(TALLY)), GOLDEN_TALLY)
                    self.assertEqual(
                        stat.S_IMODE(os.stat(self.path(TALLY)).st_mode), mode)


class LockTest(TablesTest):

    def test_lock_held_by_another_process(self):
        for name in ("TICKLOG", "DAYCHART"):
            with self.subTest(name):
                self.new_dir()
                write(self.path(TALLY), GOLDEN_TALLY)
                holder = Holder(self, self.path(LOCK))
                # Held all along: the run gives up by itself, or hangs until
                # run() fails it.
                started = time.monotonic()
                result = self.run_in_dir(getattr(self, name.lower()))
                waited = time.monotonic() - started
                holder.release()
                self.assert_report(result, name, "Permission denied", 70)
                self.assertGreater(waited, 2.5)
                self.assertEqual(read(self.path(TALLY)), GOLDEN_TALLY)
                self.assertFalse(os.path.exists(self.path(CHART)))

    def test_lock_released_in_time(self):
        write(self.path(TALLY), OLD_TALLY)
        holder = Holder(self, self.path(LOCK))
        released = threading.Event()

        def release():
            released.set()  # first: the run may take the lock at once
            holder.release()

        releaser = threading.Timer(1.0, release)
        releaser.start()
        self.addCleanup(releaser.cancel)
        self.assertEqual(self.run_in_dir(self.ticklog, AT_13_05), (0, b"", b""))
        self.assertTrue(released.is_set(),
                        "the call was recorded under a held lock")
        self.assertEqual(read(self.path(TALLY)), OLD_PLUS_ONE)


class RaceTest(TablesTest):

    def test_runs_at_once_count_exactly(self):
        nodes, calls = 4, 25
        failures = e2e.race(
            nodes, calls, lambda: self.run_in_dir(self.ticklog, AT_13_05),
            (0, b"", b""))
        self.assertEqual(failures, [])
        self.assertEqual(read(self.path(TALLY)),
                         counts(0, 0, 0, 0, nodes * calls, 0, 0, 0))


def main():
    global TICKLOG, DAYCHART, RUN, CLOCK, LOCKING
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("ticklog")
    parser.add_argument("daychart")
    parser.add_argument("--run", default="")
    parser.add_argument("--clock", default="libfaketime")
    parser.add_argument("--lock", choices=("flock", "lockf"), default="flock")
    parser.add_argument("--server", action="store_true")
    args, rest = parser.parse_known_args()
    TICKLOG = os.path.abspath(args.ticklog)
    DAYCHART = os.path.abspath(args.daychart)
    RUN = shlex.split(args.run)
    if RUN and os.sep in RUN[0]:
        RUN[0] = os.path.abspath(RUN[0])  # the runs are in other directories
    LOCKING = args.lock
    method, _, library = args.clock.partition(":")
    if (method not in ("libfaketime", "preload") or
            (library and not os.path.isfile(library)) or
            (method == "preload" and not library)):
        sys.exit("--clock is libfaketime, libfaketime:PATH or preload:PATH: "
                 f"{args.clock}")
    CLOCK = (method, library)
    if not args.server:
        unittest.main(argv=[sys.argv[0]] + rest)
    users = [False] + ([True] if os.geteuid() == 0 else [])
    for as_nobody in users:
        server("-start", as_nobody)
    try:
        unittest.main(argv=[sys.argv[0]] + rest)
    finally:
        for as_nobody in users:
            server("-stop", as_nobody)


if __name__ == "__main__":
    main()
