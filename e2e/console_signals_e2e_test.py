#!/usr/bin/env python3
"""End-to-end tests of the key wait under signals and job control.

Usage: console_signals_e2e_test.py TICKLOG DAYCHART [unittest options]

Every run fails the same way: DAYCHART in an empty directory reports "File not
found" (53). It runs on a fresh pseudo-terminal that a small leader process
makes its controlling terminal, as a login shell would. The test reads the
master side in packet mode, where the terminal's own changes come as events:
flow control going off (TIOCPKT_NOSTOP) when the program turns the terminal
raw, at the start of the pause, and the input queue being flushed
(TIOCPKT_FLUSHREAD) when it drops the keys typed ahead, as the wait begins.
The clock is left as it is: nothing here reads the chart's date.
"""

import fcntl
import os
import platform
import select
import signal
import struct
import subprocess
import sys
import termios
import time
import unittest

import e2e
from e2e import PROMPT  # noqa: E402

TICKLOG = ""
DAYCHART = ""

# The number of read(2) here, as /proc/PID/syscall shows it.
READ_SYSCALL = {"x86_64": 0, "aarch64": 63, "armv7l": 3, "armv8l": 3,
                "i686": 3}[platform.machine()]

# The signals that must not leave the terminal raw.
SIGNALS = (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM,
           signal.SIGPIPE, signal.SIGALRM, signal.SIGUSR1, signal.SIGUSR2)

# Runs DAYCHART with the terminal on its standard input as the controlling
# terminal. "foreground": DAYCHART takes the leader's place. "ignoring SIGHUP":
# the same, with SIGHUP ignored as by nohup. "background": DAYCHART runs in a
# process group of its own while the leader's stays the foreground one; the
# leader writes DAYCHART's process id and then how it ended to descriptor
# argv[2], and kills it if it stops.
LEADER = r"""
import fcntl, os, resource, signal, sys, termios
how, report, program = sys.argv[1], int(sys.argv[2]), sys.argv[3]
os.setsid()
fcntl.ioctl(0, termios.TIOCSCTTY, 0)
signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # as a shell leaves it
resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # no core from SIGQUIT
if how == "ignoring SIGHUP":
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
if how != "background":
    os.execv(program, [program])
pid = os.fork()
if pid == 0:
    os.setpgid(0, 0)
    os.execv(program, [program])
os.setpgid(pid, pid)
os.write(report, b"%d\n" % pid)
_, status = os.waitpid(pid, os.WUNTRACED)
if os.WIFSTOPPED(status):
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    os.write(report, b"stopped by signal %d\n" % os.WSTOPSIG(status))
else:
    os.write(report, b"status %d\n" % os.waitstatus_to_exitcode(status))
"""


class Terminal(e2e.Terminal):
    """The master read in packet mode: the terminal's own changes come as
    events, collected in `events`."""

    def __init__(self, add_cleanup):
        super().__init__(add_cleanup)
        fcntl.ioctl(self.master, termios.TIOCPKT, struct.pack("i", 1))
        self.events = 0

    def received(self, packet):
        if packet[0] == termios.TIOCPKT_DATA:
            self.shown += packet[1:]
        else:
            self.events |= packet[0]

    def describe(self):
        return f"shown {self.shown!r}, events {self.events:#x}"

    def set_local_mode(self, flag):
        modes = self.modes()
        modes[3] |= flag
        self.set_modes(modes)

    def wait_for_text(self, text):
        self.read_until(lambda shown: text in shown)

    def wait_for_event(self, event):
        """Waits for `event`; returns the events seen so far.

        Forgets `event`, so that the next wait for it waits for the next one.
        """
        self.read_until(lambda _: self.events & event)
        events = self.events
        self.events &= ~event
        return events


class KeyWaitTest(unittest.TestCase):

    def setUp(self):
        self.dir = e2e.scratch_dir(self.addCleanup, prefix="console-signals-")

    def start(self, terminal, how, report=None):
        """Starts the leader on `terminal`; `report` is its pipe's write end."""
        argv = [sys.executable, "-c", LEADER, how,
                str(-1 if report is None else report), DAYCHART]
        process = subprocess.Popen(
            argv, cwd=self.dir, env=e2e.base_environment(),
            stdin=terminal.slave, stdout=terminal.slave,
            stderr=terminal.slave,
            pass_fds=() if report is None else (report,))
        e2e.end_at_cleanup(self.addCleanup, process)
        return process

    def start_waiting(self, how="foreground"):
        """Starts a failing run and returns once it made the terminal raw.

        Returns the terminal, its modes before and the run, and the events
        seen by then.
        """
        terminal = Terminal(self.addCleanup)
        before = terminal.modes()
        process = self.start(terminal, how)
        terminal.wait_for_text(PROMPT)
        events = terminal.wait_for_event(termios.TIOCPKT_NOSTOP)
        self.assertFalse(terminal.modes()[3] & termios.ECHO)
        return terminal, before, process, events

    def wait_until_reading_key(self, process, seconds=10):
        """Returns once `process` sleeps in its read of one key from
        standard input, as /proc/PID/syscall shows it: the call's number,
        then its arguments (descriptor 0, the buffer, one byte)."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                with open(f"/proc/{process.pid}/syscall") as f:
                    fields = f.read().split()
            except OSError:
                fields = []
            if (fields[:2] == [str(READ_SYSCALL), "0x0"]
                    and fields[3:4] == ["0x1"]):
                return
            if process.poll() is not None:
                self.fail("the run ended before it read a key")
            time.sleep(0.01)
        self.fail("the run never began its read of a key")

    def test_signal_restores_terminal_then_ends_run(self):
        for number in SIGNALS:
            for moment in ("pause", "wait"):
                with self.subTest(signal=number.name, moment=moment):
                    terminal, before, process, _ = self.start_waiting()
                    if moment == "wait":
                        self.wait_until_reading_key(process)
                    process.send_signal(number)
                    self.assertEqual(process.wait(timeout=10), -number)
                    self.assertEqual(terminal.modes(), before)

    def test_signal_ignored_by_caller_stays_ignored(self):
        terminal, before, process, _ = self.start_waiting("ignoring SIGHUP")
        self.wait_until_reading_key(process)
        process.send_signal(signal.SIGHUP)
        # A fatal signal would have ended the run before the key arrives.
        terminal.type(b"x")
        self.assertEqual(process.wait(timeout=10), 53)
        self.assertEqual(terminal.modes(), before)

    def test_key_typed_in_pause_is_not_echoed(self):
        terminal, before, process, events = self.start_waiting()
        self.assertFalse(events & termios.TIOCPKT_FLUSHREAD,
                         "echo went off only when the wait began")
        shown = len(terminal.shown)
        terminal.type(b"y")
        terminal.wait_for_event(termios.TIOCPKT_FLUSHREAD)
        terminal.type(b"x")
        self.assertEqual(process.wait(timeout=10), 53)
        terminal.read_until(lambda shown: shown.endswith(b"\r\n"))
        # The program's own CR LF, nothing typed.
        self.assertEqual(terminal.shown[shown:], b"\r\n")
        self.assertEqual(terminal.modes(), before)

    def test_background_run_reports_without_waiting_or_stopping(self):
        for tostop in (False, True):
            with self.subTest(tostop=tostop):
                terminal = Terminal(self.addCleanup)
                if tostop:
                    terminal.set_local_mode(termios.TOSTOP)
                before = terminal.modes()
                read_end, write_end = os.pipe()
                self.addCleanup(os.close, read_end)
                try:
                    leader = self.start(terminal, "background", write_end)
                finally:
                    os.close(write_end)
                lines = read_lines(read_end, 2, seconds=5)
                if len(lines) == 1:
                    # Still running, so not yet reaped: the id is its own.
                    os.kill(int(lines[0]), signal.SIGKILL)
                self.assertEqual(lines[1:], [b"status 53"])
                self.assertEqual(leader.wait(timeout=5), 0)
                terminal.read_until(
                    lambda shown: e2e.report_message(
                        "DAYCHART", shown) == "File not found")
                self.assertEqual(terminal.events, 0, "terminal touched")
                self.assertEqual(terminal.modes(), before)


def read_lines(fd, count, seconds):
    """Reads up to `count` lines from `fd`, for at most `seconds`."""
    got = b""
    deadline = time.monotonic() + seconds
    while got.count(b"\n") < count:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            break
        chunk = os.read(fd, 4096)
        if not chunk:
            break
        got += chunk
    return got.split(b"\n")[:got.count(b"\n")]


if __name__ == "__main__":
    ARGS = e2e.parse_arguments()
    TICKLOG, DAYCHART = e2e.ProgramTest.TICKLOG, e2e.ProgramTest.DAYCHART
    e2e.run_tests(ARGS)
