#!/usr/bin/env python3
"""End-to-end tests of the run-time error report at a console.

Usage: console_e2e_test.py TICKLOG DAYCHART [unittest options]

The programs run on a real pseudo-terminal, which becomes their controlling
terminal, so that a Ctrl-C typed in cooked mode would be a signal. The test
types on the master side and reads what the programs show there. It types
the key that ends a wait only once the program sleeps in the read of that
key, past the dropping of the keys typed ahead: how long a busy machine
takes to get there does not matter.
"""

import fcntl
import os
import subprocess
import sys
import tempfile
import termios
import time
import unittest

import e2e
from e2e import PROMPT  # noqa: E402

TICKLOG = ""
DAYCHART = ""

# Beyond single precision: TICKLOG fails reading it and keeps the file.
UNREADABLE_TALLY = b" 1E39 \r\n 0 \r\n 0 \r\n 0 \r\n 0 \r\n 0 \r\n 0 \r\n 0 \r\n"

# What each program reports here, and its exit status.
DAYCHART_NOT_FOUND = ("DAYCHART", "File not found", 53)
TICKLOG_OVERFLOW = ("TICKLOG", "Overflow", 6)


def sleeps_in(pid):
    """Where in the kernel the program of process `pid` sleeps ("" while it
    runs): the process itself, or the one it runs under strace."""
    try:
        with open(f"/proc/{e2e.family(pid)[-1]}/wchan") as f:
            where = f.read()
    except FileNotFoundError:  # ended, and strace has reaped it
        return ""
    return "" if where == "0" else where


def pausing(pid):
    """Whether the process is in the pause before a key wait: nanosleep(),
    or held at its end by strace (which stops the process at nothing else
    here)."""
    where = sleeps_in(pid)
    return "nanosleep" in where or "ptrace_stop" in where


class Terminal(e2e.Terminal):

    def read_until_text(self, text, since=0):
        return self.read_until(lambda shown: text in shown, since)

    def waiting_for_key(self, process, seconds=60):
        """Returns True once the program sleeps in the read of a key, False
        if it ends first.

        With the terminal in raw mode, the program sleeps in its pause
        (nanosleep) or in that read; the keys typed ahead are dropped in
        between, without sleeping.
        """
        deadline = time.monotonic() + seconds
        while True:
            if process.poll() is not None:
                return False
            if self.in_key_read(process):
                return True
            if time.monotonic() > deadline:
                raise AssertionError(f"never waited for a key; shown "
                                     f"{self.shown!r}")
            time.sleep(0.005)

    def in_key_read(self, process):
        if self.modes()[3] & termios.ICANON:
            return False
        return bool(sleeps_in(process.pid)) and not pausing(process.pid)

    def keys_pending(self):
        """The keys typed that the terminal holds for a read in raw mode."""
        count = fcntl.ioctl(self.slave, termios.FIONREAD, b"\0" * 4)
        return int.from_bytes(count, sys.byteorder)


class ConsoleTest(unittest.TestCase):

    def setUp(self):
        self.dir = e2e.scratch_dir(self.addCleanup, prefix="console-")
        self.terminal = Terminal(self.addCleanup)
        self.before = self.terminal.modes()

    def start(self, argv, env=None, **redirects):
        return self.terminal.start(argv, self.dir,
                                   env or e2e.base_environment(), **redirects)

    def write_tally(self, content):
        with open(os.path.join(self.dir, e2e.TALLY), "wb") as f:
            f.write(content)

    def tally(self):
        with open(os.path.join(self.dir, e2e.TALLY), "rb") as f:
            return f.read()

    def press_key(self, process, key):
        """Types `key` once the program waits for it; returns the exit
        status and what the terminal showed from then on."""
        self.assertTrue(self.terminal.waiting_for_key(process),
                        f"ended with status {process.returncode} without "
                        f"waiting for a key")
        since = len(self.terminal.shown)
        self.terminal.type(key)
        status = process.wait(timeout=60)
        # The program's own CR LF, which may reach us after its exit, then
        # anything else that might follow.
        self.terminal.read_until_text(b"\r\n", since)
        self.terminal.read_for(0.3)
        return status, self.terminal.shown[since:]

    def assertReport(self, shown, report):
        program, message, _ = report
        self.assertEqual(e2e.report_message(program, shown), message, shown)

    def assertReportThenPrompt(self, shown, report):
        self.assertTrue(shown.endswith(PROMPT), shown)
        self.assertReport(shown[:-len(PROMPT)], report)

    def assertWaitsForKey(self, process, key, report):
        """The report and prompt show, the run waits, one key ends it.

        Returns the exit status.
        """
        shown = self.terminal.read_until_text(PROMPT)
        self.assertReportThenPrompt(shown, report)
        self.assertEqual(self.terminal.read_for(1.0), b"")
        self.assertIsNone(process.poll(), "did not wait for a key")

        status, shown = self.press_key(process, key)
        # The program's own CR LF, and no echo of the key.
        self.assertEqual(shown, b"\r\n")
        self.assertEqual(self.terminal.modes(), self.before,
                         "terminal modes not restored")
        return status

    def test_chart_generator_waits_for_a_key(self):
        self.assertTrue(self.before[3] & termios.ECHO)
        self.assertTrue(self.before[3] & termios.ICANON)
        process = self.start([DAYCHART])
        self.assertEqual(
            self.assertWaitsForKey(process, b"x", DAYCHART_NOT_FOUND), 53)

    def test_ctrl_c_is_a_key(self):
        self.write_tally(UNREADABLE_TALLY)
        process = self.start([TICKLOG])
        # A signal would end the run with -SIGINT instead.
        self.assertEqual(
            self.assertWaitsForKey(process, b"\x03", TICKLOG_OVERFLOW), 6)
        self.assertEqual(self.tally(), UNREADABLE_TALLY)

    def test_keys_typed_ahead_are_dropped(self):
        # Typed in the pause before the wait, the key must not end it. strace
        # draws the pause out by seconds, so that the key comes in it however
        # busy the machine; it is in the terminal's input once the terminal
        # echoes it (cooked mode) or holds it for a read (raw mode), and the
        # program must still be in its pause then.
        paused = ["strace", "-f", "-qq", "--seccomp-bpf", "-o", "/dev/null",
                  "-e", "trace=/nanosleep",
                  "-e", "inject=/nanosleep:delay_exit=2000000", DAYCHART]
        process = self.start(paused, e2e.base_environment("detect_leaks=0"))
        self.terminal.read_until_text(PROMPT)
        since = len(self.terminal.shown)
        self.terminal.type(b"y")
        deadline = time.monotonic() + 60
        while not (b"y" in self.terminal.shown[since:]
                   or self.terminal.keys_pending() > 0):
            self.assertIsNone(process.poll(), "ended before the key came")
            self.assertLess(time.monotonic(), deadline, "the key never came")
            self.terminal.read_for(0.005)
        self.assertTrue(pausing(process.pid), "the key came after the pause")
        self.assertTrue(self.terminal.waiting_for_key(process),
                        "a key typed ahead ended the wait")
        status, shown = self.press_key(process, b"x")
        self.assertEqual(status, 53)
        self.assertEqual(shown, b"\r\n")
        self.assertEqual(self.terminal.modes(), self.before)

    def test_no_key_wait_when_redirected(self):
        programs = [
            (DAYCHART, None, DAYCHART_NOT_FOUND),
            (TICKLOG, UNREADABLE_TALLY, TICKLOG_OVERFLOW),
        ]
        for program, tally, report in programs:
            for redirected in ("stdout", "stdin"):
                with self.subTest(program=os.path.basename(program),
                                  redirected=redirected):
                    for entry in os.listdir(self.dir):
                        os.remove(os.path.join(self.dir, entry))
                    if tally is not None:
                        self.write_tally(tally)
                    since = len(self.terminal.shown)
                    with tempfile.TemporaryFile() as output:
                        if redirected == "stdout":
                            process = self.start([program], stdout=output)
                        else:
                            process = self.start([program],
                                                 stdin=subprocess.DEVNULL)
                        # No key is typed: the run must end on its own.
                        status = process.wait(timeout=60)
                        if redirected == "stdin":
                            # The report may reach us after the exit.
                            self.terminal.read_until(
                                lambda shown: shown.count(b"\r\n") >= 2,
                                since)
                        self.terminal.read_for(0.3)
                        shown = self.terminal.shown[since:]
                        output.seek(0)
                        written = output.read()
                    self.assertEqual(status, report[2])
                    report_bytes = written if redirected == "stdout" else shown
                    program_name, message, _ = report
                    self.assertEqual(
                        e2e.report_message(program_name, report_bytes),
                        message, (written, shown))
                    if redirected == "stdout":
                        self.assertEqual(shown, b"")
                    self.assertEqual(self.terminal.modes(), self.before)


if __name__ == "__main__":
    ARGS = e2e.parse_arguments()
    TICKLOG, DAYCHART = e2e.ProgramTest.TICKLOG, e2e.ProgramTest.DAYCHART
    e2e.run_tests(ARGS)
