#!/usr/bin/env python3
"""End-to-end tests of the Windows programs, run under Wine.

Usage: wine_e2e_test.py RUNNER TICKLOG.EXE DAYCHART.EXE [unittest options]

RUNNER runs a Windows program under Wine (tools/wine_run.sh: a prefix of the
user's own, made once); "RUNNER -start" and "RUNNER -stop" start and stop a
server that stays meanwhile.
Every test runs the programs in a scratch directory of its own, standard
input not a console, the output read through a pipe. libfaketime, preloaded
into Wine, sets the clock that GetLocalTime() reads.
"""

import fcntl
import os
import re
import select
import shutil
import signal
import stat
import subprocess
import sys
import sysconfig
import tempfile
import termios
import threading
import time
import unittest

RUNNER = ""
TICKLOG = ""
DAYCHART = ""

TALLY = "DAYCHART.DAT"
CHART = "DAYCHART.ANS"
LOCK = "DAYCHART.LCK"

NOBODY = 65534
AS_NOBODY = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}",
             "--clear-groups"]

# Wine's own, the machine's: other architectures' may be installed beside it.
FAKETIME_LIBRARY = (f"/usr/lib/{sysconfig.get_config_var('MULTIARCH')}"
                    "/faketime/libfaketime.so.1")
# A fixed zone, so that a faked time of day is the local time of day.
BASE_ENV = dict(os.environ, TZ="UTC0", WINEDEBUG="-all")

AT_13_05 = "2026-12-22 13:05:00"  # slot 5

EMPTY = b" 0 \r\n 0 \r\n 0 \r\n 0 \r\n 0 \r\n 0 \r\n 0 \r\n 0 \r\n"
OLD = b" 5 \r\n 0 \r\n 0 \r\n 0 \r\n 0 \r\n 0 \r\n 0 \r\n 7 \r\n"
OLD_PLUS_ONE = b" 5 \r\n 0 \r\n 0 \r\n 0 \r\n 1 \r\n 0 \r\n 0 \r\n 7 \r\n"

ADDRESS = rb" at address [0-9A-F]{4}:[0-9A-F]{4}\r\n"
TICKLOG_REPORT = re.compile(
    rb"\r\n(?P<message>[^\r\n]*) in line No line number in module TICKLOG "
    + ADDRESS)
DAYCHART_REPORT = re.compile(
    rb"\r\n(?P<message>[^\r\n]*) in module DAYCHART" + ADDRESS)

# The chart of the counts 0, 1, 2, 12, 3, 0, 5, 1 dated 02-01-2027, whole.
GOLDEN_TALLY = b" 0 \r\n 1 \r\n 2 \r\n 12 \r\n 3 \r\n 0 \r\n 5 \r\n 1 \r\n"
GOLDEN_TIME = "2027-02-01 23:59:00"
GOLDEN_CHART = (
    b"\x1b[2J\r\n"
    b"\x1b[1;11H\x1b[1;37;40m"
    b"Number of Calls as a Function of Time Interval for 02-01-2027"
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
    b"\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4"
    b"\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4"
    b"\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4"
    b"\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4"
    b"\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4"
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
    b"\x1b[14;19H\x1b[1;33;40m\xdc\xdc\xdc"
    b"\x1b[14;28H\x1b[1;33;40m\xdb\xdb\xdb"
    b"\x1b[13;28H\x1b[1;33;40m\xdc\xdc\xdc"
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
    b"\x1b[14;46H\x1b[1;33;40m\xdb\xdb\xdb"
    b"\x1b[13;46H\x1b[1;33;40m\xdb\xdb\xdb"
    b"\x1b[12;46H\x1b[1;33;40m\xdc\xdc\xdc"
    b"\x1b[14;64H\x1b[1;33;40m\xdb\xdb\xdb"
    b"\x1b[13;64H\x1b[1;33;40m\xdb\xdb\xdb"
    b"\x1b[12;64H\x1b[1;33;40m\xdb\xdb\xdb"
    b"\x1b[11;64H\x1b[1;33;40m\xdb\xdb\xdb"
    b"\x1b[10;64H\x1b[1;33;40m\xdc\xdc\xdc"
    b"\x1b[14;73H\x1b[1;33;40m\xdc\xdc\xdc"
    b"\x1b[19;1H\r\n"
)


def counts(*values):
    """Returns the tally bytes of eight whole counts."""
    assert len(values) == 8
    return b"".join(b" %d \r\n" % v for v in values)


def run(directory, program=None, *, clock=AT_13_05, as_nobody=False):
    """Runs `program` (TICKLOG) under Wine in `directory` at the local time
    `clock`; returns (status, output). `as_nobody` runs it as the
    unprivileged user, in that user's own prefix.
    """
    # NO_FAKE_STAT: with file times shifted too, Wine would take its prefix
    # for out of date and update it, seconds long.
    clock_env = [f"LD_PRELOAD={FAKETIME_LIBRARY}", f"FAKETIME=@{clock}",
                 "NO_FAKE_STAT=1"]
    env = dict(BASE_ENV)
    argv = [RUNNER, program or TICKLOG]
    if as_nobody:
        env.pop("WINEPREFIX", None)
        # The clock's shared state is made by the first program that loads
        # libfaketime: it must be one of nobody's.
        argv = AS_NOBODY + ["env"] + clock_env + argv
    else:
        env.update(item.split("=", 1) for item in clock_env)
    result = subprocess.run(
        argv, cwd=directory, env=env, stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=60)
    return result.returncode, result.stdout


def wine(command, as_nobody=False):
    """Starts ("-start") or stops ("-stop") a prefix's Wine."""
    env = dict(BASE_ENV)
    argv = [RUNNER, command]
    if as_nobody:
        env.pop("WINEPREFIX", None)
        argv = AS_NOBODY + argv
    subprocess.run(argv, env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=300)


class ScratchDirTest(unittest.TestCase):
    """Gives each test an empty directory of its own."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="wine-e2e-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def path(self, name=TALLY):
        return os.path.join(self.dir, name)

    def write(self, content, name=TALLY, mode=None, owner=None):
        with open(self.path(name), "wb") as f:
            f.write(content)
        if owner is not None:
            os.chown(self.path(name), owner, owner)
        if mode is not None:
            os.chmod(self.path(name), mode)

    def read(self, name=TALLY):
        with open(self.path(name), "rb") as f:
            return f.read()

    def assertFiles(self, *names):
        """The directory holds exactly `names`: no scratch file left."""
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(names))

    def assertFailedUntouched(self, result, code, message, content,
                              report=TICKLOG_REPORT):
        """The run failed with `code`, reported it, and left the tally."""
        status, output = result
        self.assertEqual(status, code, output)
        match = report.fullmatch(output)
        self.assertIsNotNone(match, f"not one report line: {output!r}")
        self.assertEqual(match["message"].decode(), message)
        self.assertEqual(self.read(), content)


class ChartTest(ScratchDirTest):

    def test_golden_chart_and_reset(self):
        self.assertEqual(len(GOLDEN_CHART), 1422)
        self.write(GOLDEN_TALLY)
        self.assertEqual(run(self.dir, DAYCHART, clock=GOLDEN_TIME), (0, b""))
        self.assertEqual(self.read(CHART), GOLDEN_CHART)
        self.assertEqual(self.read(), EMPTY)
        self.assertFiles(TALLY, CHART, LOCK)

    def test_no_tally(self):
        result = run(self.dir, DAYCHART)
        self.assertEqual(result[0], 53, result)
        self.assertIsNotNone(DAYCHART_REPORT.fullmatch(result[1]), result)
        self.assertTrue(result[1].startswith(b"\r\nFile not found in module "))


class RecordingTest(ScratchDirTest):

    def test_first_call_creates_the_tally(self):
        self.assertEqual(run(self.dir), (0, b""))
        self.assertEqual(self.read(), counts(0, 0, 0, 0, 1, 0, 0, 0))
        self.assertEqual(run(self.dir), (0, b""))
        self.assertEqual(self.read(), counts(0, 0, 0, 0, 2, 0, 0, 0))
        self.assertFiles(TALLY, LOCK)
        # Made read-only, as its mode 0444 says.
        self.assertEqual(stat.S_IMODE(os.stat(self.path(LOCK)).st_mode) & 0o222,
                         0)

    def test_slot_boundaries(self):
        cases = [
            ("2026-12-22 00:00:00", 1),
            ("2026-12-22 02:59:59", 1),
            ("2026-12-22 03:00:00", 2),
            ("2026-12-22 11:59:59", 4),
            ("2026-12-22 12:00:00", 5),
            ("2026-12-22 20:59:59", 7),
            ("2026-12-22 21:00:00", 8),
            ("2026-12-22 23:59:59", 8),
        ]
        for when, slot in cases:
            with self.subTest(when=when):
                self.write(EMPTY)
                self.assertEqual(run(self.dir, clock=when), (0, b""))
                expected = [0] * 8
                expected[slot - 1] = 1
                self.assertEqual(self.read(), counts(*expected))

    def test_odd_tallies_are_read_and_rewritten_whole(self):
        cases = [
            ("LF line ends", b" 3\n 4\n 0\n 0\n 9\n 0\n 0\n 1\n",
             counts(3, 4, 0, 0, 10, 0, 0, 1)),
            ("LF, last line unended", b" 3\n 4\n 0\n 0\n 9\n 0\n 0\n 1",
             counts(3, 4, 0, 0, 10, 0, 0, 1)),
            ("three lines", b" 3 \r\n 4 \r\n 5 \r\n",
             counts(3, 4, 5, 0, 1, 0, 0, 0)),
            ("empty file", b"", counts(0, 0, 0, 0, 1, 0, 0, 0)),
            ("byte 1A ends it", b" 3 \r\n 4 \r\n\x1a 5 \r\n",
             counts(3, 4, 0, 0, 1, 0, 0, 0)),
            ("fractions and exponents", b" 2.5 \r\n 1E+07 \r\n" + EMPTY[10:],
             b" 2.5 \r\n 1E+07 \r\n 0 \r\n 0 \r\n 1 \r\n 0 \r\n 0 \r\n"
             b" 0 \r\n"),
            ("nine lines", OLD + b" 99 \r\n", OLD_PLUS_ONE),
        ]
        for name, content, expected in cases:
            with self.subTest(name):
                self.write(content)
                self.assertEqual(run(self.dir), (0, b""))
                self.assertEqual(self.read(), expected)
                self.assertFiles(TALLY, LOCK)

    def test_unreadable_count_is_reported_and_kept(self):
        content = b" 1E39 \r\n" + EMPTY[5:]
        self.write(content)
        self.assertFailedUntouched(run(self.dir), 6, "Overflow", content)
        self.assertFiles(TALLY, LOCK)

    def test_read_only_tally_is_refused(self):
        # Wine lets root write it: the program's own rule refuses it.
        self.write(OLD, mode=0o444)
        self.assertFailedUntouched(run(self.dir), 75, "Path/File access error",
                                   OLD)
        self.assertFiles(TALLY, LOCK)

    def test_nodes_recording_at_once_lose_no_call(self):
        nodes, calls = 8, 25
        start = threading.Barrier(nodes)
        failures = []

        def node():
            start.wait()
            for _ in range(calls):
                result = run(self.dir)
                if result != (0, b""):
                    failures.append(result)

        threads = [threading.Thread(target=node) for _ in range(nodes)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(failures, [])
        self.assertEqual(self.read(), counts(0, 0, 0, 0, nodes * calls, 0, 0, 0))
        self.assertFiles(TALLY, LOCK)


class LockTest(ScratchDirTest):
    """Another process holds the lock the way Wine sees it: fcntl()."""

    def hold_lock(self):
        holder = open(self.path(LOCK), "ab")
        self.addCleanup(holder.close)
        fcntl.lockf(holder, fcntl.LOCK_EX)
        return holder

    def test_lock_held_past_the_wait(self):
        self.write(OLD)
        self.hold_lock()
        started = time.monotonic()
        result = run(self.dir)
        waited = time.monotonic() - started
        self.assertFailedUntouched(result, 70, "Permission denied", OLD)
        self.assertGreater(waited, 2.9)
        self.assertLess(waited, 5.0)
        self.assertFiles(TALLY, LOCK)

    def test_lock_released_in_time(self):
        self.write(OLD)
        holder = self.hold_lock()
        releaser = threading.Timer(1.0, holder.close)
        releaser.start()
        self.addCleanup(releaser.cancel)
        self.assertEqual(run(self.dir), (0, b""))
        self.assertTrue(holder.closed, "the call was recorded under a held lock")
        self.assertEqual(self.read(), OLD_PLUS_ONE)


class ConsoleTest(ScratchDirTest):
    """Runs the programs on a pseudo-terminal, which Wine makes a console."""

    PROMPT = b"\r\nHit any key to return to system"
    # Wine's console hides the cursor while it draws.
    CURSOR = re.compile(rb"\x1b\[\?25[lh]")

    def setUp(self):
        super().setUp()
        self.master, self.slave = os.openpty()
        self.addCleanup(os.close, self.master)
        self.addCleanup(os.close, self.slave)
        modes = termios.tcgetattr(self.slave)
        modes[1] &= ~termios.ONLCR  # the line ends as the programs write them
        termios.tcsetattr(self.slave, termios.TCSANOW, modes)
        self.before = termios.tcgetattr(self.slave)
        self.shown = b""

    def start(self, program, stdin=None):
        process = subprocess.Popen(
            [RUNNER, program], cwd=self.dir, env=BASE_ENV,
            stdin=self.slave if stdin is None else stdin, stdout=self.slave,
            stderr=subprocess.DEVNULL, start_new_session=True,
            preexec_fn=lambda: fcntl.ioctl(0 if stdin is None else 1,
                                           termios.TIOCSCTTY, 0))

        def stop():
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
            process.wait()
        self.addCleanup(stop)
        return process

    def read(self, seconds, until=None):
        """Collects what the terminal shows for `seconds`, or until it has
        shown `until`; returns it, Wine's cursor codes taken out."""
        deadline = time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0:
            if until is not None and until in self.CURSOR.sub(b"", self.shown):
                break
            if select.select([self.master], [], [], left)[0]:
                self.shown += os.read(self.master, 4096)
        shown, self.shown = self.CURSOR.sub(b"", self.shown), b""
        return shown

    def assertWaitsForKey(self, process, key, echoed=b""):
        """The report and prompt show (after what the terminal `echoed`
        itself), the run waits, one key ends it."""
        shown = self.read(30, until=self.PROMPT)
        if echoed and shown.startswith(echoed):
            shown = shown[len(echoed):]
        self.assertTrue(shown.endswith(self.PROMPT), shown)
        self.assertIsNotNone(
            DAYCHART_REPORT.fullmatch(shown[:-len(self.PROMPT)]), shown)
        self.assertTrue(shown.startswith(b"\r\nFile not found in module"))
        self.assertEqual(self.read(1.0), b"")
        self.assertIsNone(process.poll(), "did not wait for a key")
        os.write(self.master, key)
        self.assertEqual(process.wait(timeout=10), 53)
        # The program's own CR LF, and no echo of the key.
        self.assertEqual(self.read(0.5), b"\r\n")
        self.assertEqual(termios.tcgetattr(self.slave), self.before,
                         "terminal modes not restored")

    def test_report_waits_for_a_key(self):
        self.assertWaitsForKey(self.start(DAYCHART), b"x")

    def test_ctrl_c_does_not_end_the_run(self):
        # Wine's console leaves the terminal's Ctrl-C a signal, where a
        # Windows console makes it a key: either way the run's status stays
        # the error's.
        process = self.start(DAYCHART)
        self.read(30, until=self.PROMPT)
        self.read(1.0)  # past the pause, as a caller reads the report
        os.write(self.master, b"\x03")
        time.sleep(0.5)
        self.assertIsNone(process.poll(), "Ctrl-C ended the run")
        os.write(self.master, b"x")
        self.assertEqual(process.wait(timeout=10), 53)

    def test_keys_typed_ahead_are_dropped(self):
        process = self.start(DAYCHART)
        # Typed at once, long before the prompt: it must not end the wait.
        # The terminal echoes it if Wine has not yet taken it over.
        os.write(self.master, b"y")
        self.assertWaitsForKey(process, b"x", echoed=b"y")

    def test_no_key_wait_when_input_is_no_console(self):
        process = self.start(DAYCHART, stdin=subprocess.DEVNULL)
        self.assertEqual(process.wait(timeout=30), 53)
        shown = self.read(0.5)
        self.assertIsNotNone(DAYCHART_REPORT.fullmatch(shown), shown)


@unittest.skipUnless(os.geteuid() == 0, "needs root to switch users")
class UnprivilegedUserTest(ScratchDirTest):
    """Runs copies of the programs as user nobody in a directory it owns."""

    @classmethod
    def setUpClass(cls):
        # Wine runs only in a prefix of the user's own: nobody's is made
        # once, its server kept up for this class.
        wine("-start", as_nobody=True)
        cls.addClassCleanup(wine, "-stop", as_nobody=True)

    def setUp(self):
        # Under /tmp, every directory on the way open to nobody.
        top = tempfile.mkdtemp(prefix="wine-e2e-", dir="/tmp")
        self.addCleanup(shutil.rmtree, top, ignore_errors=True)
        os.chmod(top, 0o755)
        self.ticklog = os.path.join(top, "TICKLOG.EXE")
        shutil.copy(TICKLOG, self.ticklog)
        os.chmod(self.ticklog, 0o755)
        self.dir = os.path.join(top, "node")
        os.mkdir(self.dir, 0o755)
        os.chown(self.dir, NOBODY, NOBODY)

    def test_refused_tally_is_left_alone(self):
        cases = [
            ("own file, read-only", NOBODY, 0o444),
            ("root's file, not writable", 0, 0o644),
            ("root's file, unreadable", 0, 0o200),
        ]
        for name, owner, mode in cases:
            with self.subTest(name):
                self.write(OLD, mode=mode, owner=owner)
                self.assertFailedUntouched(
                    run(self.dir, self.ticklog, as_nobody=True), 75,
                    "Path/File access error", OLD)
                self.assertEqual(stat.S_IMODE(os.stat(self.path()).st_mode),
                                 mode)

    def test_own_tally_is_counted(self):
        self.write(OLD, mode=0o644, owner=NOBODY)
        self.assertEqual(run(self.dir, self.ticklog, as_nobody=True), (0, b""))
        self.assertEqual(self.read(), OLD_PLUS_ONE)
        self.assertFiles(TALLY, LOCK)


def main():
    global RUNNER, TICKLOG, DAYCHART
    if len(sys.argv) < 4:
        sys.exit("usage: wine_e2e_test.py RUNNER TICKLOG.EXE DAYCHART.EXE "
                 "[options]")
    RUNNER, TICKLOG, DAYCHART = (os.path.abspath(p) for p in sys.argv[1:4])
    del sys.argv[1:4]
    if not os.path.exists(FAKETIME_LIBRARY):
        sys.exit("libfaketime is not installed")
    # One server for all runs, started without the faked clock.
    wine("-start")
    try:
        unittest.main()
    finally:
        wine("-stop")


if __name__ == "__main__":
    main()
