#!/usr/bin/env python3
"""End-to-end tests of the run-time error report at a console.

Usage: console_e2e_test.py TICKLOG DAYCHART [unittest options]

The programs run on a real pseudo-terminal, which becomes their controlling
terminal, so that a Ctrl-C typed in cooked mode would be a signal. The test
types on the master side and reads what the programs show there.
"""

import fcntl
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import termios
import time
import unittest

TICKLOG = ""
DAYCHART = ""

PROMPT = b"\r\nHit any key to return to system"
LOCATION = rb" at address [0-9A-F]{4}:[0-9A-F]{4}\r\n"
DAYCHART_NOT_FOUND = re.compile(
    rb"\r\nFile not found in module DAYCHART" + LOCATION)
TICKLOG_OVERFLOW = re.compile(
    rb"\r\nOverflow in line No line number in module TICKLOG " + LOCATION)

# Beyond single precision: TICKLOG fails reading it and keeps the file.
UNREADABLE_TALLY = b" 1E39 \r\n 0 \r\n 0 \r\n 0 \r\n 0 \r\n 0 \r\n 0 \r\n 0 \r\n"


class Terminal:
    """A pseudo-terminal: the programs get the slave, the test the master."""

    def __init__(self, test):
        self.master, self.slave = os.openpty()
        test.addCleanup(os.close, self.master)
        test.addCleanup(os.close, self.slave)
        # Without ONLCR the master shows the program's line ends unchanged.
        modes = termios.tcgetattr(self.slave)
        modes[1] &= ~termios.ONLCR
        termios.tcsetattr(self.slave, termios.TCSANOW, modes)
        self.shown = b""

    def modes(self):
        return termios.tcgetattr(self.slave)

    def read(self, seconds):
        """Collects what the terminal shows for `seconds`; returns it."""
        got = b""
        deadline = time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0:
            if select.select([self.master], [], [], left)[0]:
                got += os.read(self.master, 4096)
        self.shown += got
        return got

    def read_until(self, text, seconds=10):
        """Collects output until `text` has been shown; returns all so far."""
        deadline = time.monotonic() + seconds
        while text not in self.shown:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"never shown {text!r}: {self.shown!r}")
            if select.select([self.master], [], [], left)[0]:
                self.shown += os.read(self.master, 4096)
        return self.shown

    def type(self, key):
        os.write(self.master, key)


def start(argv, directory, terminal, stdin=None, stdout=None):
    """Starts `argv` in `directory` with the terminal as its console.

    `stdin` and `stdout` redirect those away from the terminal.
    """
    def take_terminal():
        fcntl.ioctl(2, termios.TIOCSCTTY, 0)

    return subprocess.Popen(
        argv, cwd=directory,
        stdin=terminal.slave if stdin is None else stdin,
        stdout=terminal.slave if stdout is None else stdout,
        stderr=terminal.slave, start_new_session=True,
        preexec_fn=take_terminal)


class ConsoleTest(unittest.TestCase):

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="console-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.terminal = Terminal(self)
        self.before = self.terminal.modes()

    def start(self, program, **redirects):
        process = start([program], self.dir, self.terminal, **redirects)

        def stop():
            if process.poll() is None:
                process.kill()
            process.wait()
        self.addCleanup(stop)
        return process

    def write_tally(self, content):
        with open(os.path.join(self.dir, "DAYCHART.DAT"), "wb") as f:
            f.write(content)

    def tally(self):
        with open(os.path.join(self.dir, "DAYCHART.DAT"), "rb") as f:
            return f.read()

    def press_key_until_exit(self, process, key, seconds=10):
        """Types `key` every 0.2 s until `process` ends; returns its status.

        Keys typed during the pause before the wait are dropped, so the
        first one or two may not count.
        """
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.terminal.type(key)
            try:
                return process.wait(timeout=0.2)
            except subprocess.TimeoutExpired:
                pass
        self.fail(f"no exit after keys; shown {self.terminal.shown!r}")

    def assertReportThenPrompt(self, shown, report):
        self.assertTrue(shown.endswith(PROMPT), shown)
        self.assertIsNotNone(report.fullmatch(shown[:-len(PROMPT)]), shown)

    def assertWaitsForKey(self, process, key, report):
        """The report and prompt show, the run waits, one key ends it.

        Returns the exit status.
        """
        shown = self.terminal.read_until(PROMPT)
        self.assertReportThenPrompt(shown, report)
        self.assertEqual(self.terminal.read(1.0), b"")
        self.assertIsNone(process.poll(), "did not wait for a key")

        status = self.press_key_until_exit(process, key)
        # The program's own CR LF, and no echo of the key.
        self.assertEqual(self.terminal.read(0.3), b"\r\n")
        self.assertEqual(self.terminal.modes(), self.before,
                         "terminal modes not restored")
        return status

    def test_chart_generator_waits_for_a_key(self):
        self.assertTrue(self.before[3] & termios.ECHO)
        self.assertTrue(self.before[3] & termios.ICANON)
        process = self.start(DAYCHART)
        self.assertEqual(
            self.assertWaitsForKey(process, b"x", DAYCHART_NOT_FOUND), 53)

    def test_ctrl_c_is_a_key(self):
        self.write_tally(UNREADABLE_TALLY)
        process = self.start(TICKLOG)
        # A signal would end the run with -SIGINT instead.
        self.assertEqual(
            self.assertWaitsForKey(process, b"\x03", TICKLOG_OVERFLOW), 6)
        self.assertEqual(self.tally(), UNREADABLE_TALLY)

    def test_keys_typed_ahead_are_dropped(self):
        process = self.start(DAYCHART)
        self.terminal.read_until(PROMPT)
        # Typed before the pause is over: the terminal, still in cooked
        # mode, echoes it, and the wait must not take it.
        self.terminal.type(b"y")
        self.terminal.read(1.0)
        self.assertIsNone(process.poll(), "a key typed ahead ended the wait")
        self.assertEqual(self.press_key_until_exit(process, b"x"), 53)
        shown = self.terminal.read(0.3)
        self.assertEqual(shown, b"\r\n")
        self.assertEqual(self.terminal.modes(), self.before)

    def test_no_key_wait_when_redirected(self):
        programs = [
            (DAYCHART, None, DAYCHART_NOT_FOUND, 53),
            (TICKLOG, UNREADABLE_TALLY, TICKLOG_OVERFLOW, 6),
        ]
        for program, tally, report, code in programs:
            for redirected in ("stdout", "stdin"):
                with self.subTest(program=os.path.basename(program),
                                  redirected=redirected):
                    for name in os.listdir(self.dir):
                        os.remove(os.path.join(self.dir, name))
                    if tally is not None:
                        self.write_tally(tally)
                    with tempfile.TemporaryFile() as output:
                        if redirected == "stdout":
                            process = self.start(program, stdout=output)
                        else:
                            process = self.start(program,
                                                 stdin=subprocess.DEVNULL)
                        # No key is typed: the run must end on its own.
                        status = process.wait(timeout=5)
                        shown = self.terminal.read(0.3)
                        output.seek(0)
                        written = output.read()
                    self.assertEqual(status, code)
                    report_bytes = written if redirected == "stdout" else shown
                    self.assertIsNotNone(report.fullmatch(report_bytes),
                                         (written, shown))
                    if redirected == "stdout":
                        self.assertEqual(shown, b"")
                    self.assertEqual(self.terminal.modes(), self.before)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: console_e2e_test.py TICKLOG DAYCHART [options]")
    TICKLOG, DAYCHART = (os.path.abspath(p) for p in sys.argv[1:3])
    del sys.argv[1:3]
    unittest.main()
