#!/usr/bin/env python3
"""End-to-end tests of what is Windows' own in the Windows programs, run under
Wine: the console, and a prefix of the unprivileged user's. The tables that
every build passes are tables_e2e_test.py's, which CI runs under Wine too.

Usage: wine_e2e_test.py RUNNER TICKLOG.EXE DAYCHART.EXE [unittest options]

RUNNER runs a Windows program under Wine (tools/wine_run.sh: a prefix of the
user's own, made once); "RUNNER -start" and "RUNNER -stop" start and stop a
server that stays meanwhile.
Every test runs the programs in a scratch directory of its own, standard
input not a console, the output read through a pipe. libfaketime, preloaded
into Wine as e2e.py does it, sets the clock that GetLocalTime() reads.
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
import termios
import time
import unittest

import e2e
from e2e import (AS_NOBODY, AT_13_05, LOCK, NOBODY, OLD_PLUS_ONE, OLD_TALLY,
                 PROMPT, TALLY, read, write)

RUNNER = ""
TICKLOG = ""
DAYCHART = ""


def for_wine(env, as_nobody=False):
    """Returns `env` for the runner; the unprivileged user's runs have a
    prefix of that user's own, the runner's default."""
    if as_nobody:
        env.pop("WINEPREFIX", None)
    return env


def run(directory, program=None, *, clock=AT_13_05, as_nobody=False):
    """Runs `program` (TICKLOG) under Wine in `directory` at the local time
    `clock`; returns (status, output). `as_nobody` runs it as the
    unprivileged user, in that user's own prefix.
    """
    argv = [RUNNER, program or TICKLOG]
    with e2e.environment(clock) as env:
        if as_nobody:
            # The clock goes into nobody's programs alone, past setpriv.
            argv = (AS_NOBODY + ["env", "LD_PRELOAD=" + env.pop("LD_PRELOAD")]
                    + argv)
        result = subprocess.run(
            argv, cwd=directory, env=for_wine(env, as_nobody),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL, timeout=60)
    return result.returncode, result.stdout


def wine(command, as_nobody=False):
    """Starts ("-start") or stops ("-stop") a prefix's Wine."""
    argv = (AS_NOBODY if as_nobody else []) + [RUNNER, command]
    subprocess.run(argv, env=for_wine(e2e.base_environment(), as_nobody),
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=300)


class ScratchDirTest(unittest.TestCase):
    """Gives each test an empty directory of its own."""

    def setUp(self):
        self.dir = e2e.scratch_dir(self.addCleanup, prefix="wine-e2e-")

    def path(self, name=TALLY):
        return os.path.join(self.dir, name)

    def write(self, content, mode=0o644, owner=None):
        write(self.path(), content, mode, owner)

    def read(self, name=TALLY):
        return read(self.path(name))

    def assertFiles(self, *names):
        """The directory holds exactly `names`: no scratch file left."""
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(names))

    def assertFailedUntouched(self, result, code, message, content):
        """The run of TICKLOG failed with `code`, reported it, and left the
        tally."""
        status, output = result
        self.assertEqual(status, code, output)
        self.assertEqual(e2e.report_message("TICKLOG", output), message,
                         f"not one report line: {output!r}")
        self.assertEqual(self.read(), content)


class ReadmeBatchFileTest(unittest.TestCase):
    """The README's two batch files, as written, run by Wine's cmd from
    another folder: C:\\BBS is the folder they name, in this user's prefix."""

    README = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                          os.pardir, "README.md")

    def setUp(self):
        prefix = os.environ.get("WINEPREFIX",
                                f"/tmp/daychart-wine-{os.getuid()}")
        self.bbs = os.path.join(prefix, "drive_c", "BBS")
        shutil.rmtree(self.bbs, ignore_errors=True)
        self.addCleanup(shutil.rmtree, self.bbs, ignore_errors=True)
        self.stats = os.path.join(self.bbs, "STATS")
        os.makedirs(self.stats)
        for program in (TICKLOG, DAYCHART):
            shutil.copy(program, self.stats)
        with open(self.README, encoding="utf-8") as f:
            blocks = re.findall(r"^```bat\n(.*?)^```$", f.read(),
                                re.MULTILINE | re.DOTALL)
        for name, text in zip(("LOGON.BAT", "CHART.BAT"), blocks):
            with open(os.path.join(self.bbs, name), "wb") as f:
                f.write(text.replace("\n", "\r\n").encode())
        self.elsewhere = e2e.scratch_dir(self.addCleanup, prefix="wine-bat-")

    def cmd(self, *argv):
        with e2e.environment(AT_13_05) as env:
            return subprocess.run(
                [RUNNER, "cmd", "/c", *argv], cwd=self.elsewhere, env=env,
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL, timeout=60).returncode

    def test_calls_counted_logged_per_node_and_charted(self):
        for node in ("3", "3", "7"):
            self.assertEqual(self.cmd("C:\\BBS\\LOGON.BAT", node), 0)
        self.assertEqual(read(os.path.join(self.stats, TALLY)),
                         e2e.counts(0, 0, 0, 0, 3, 0, 0, 0))
        self.assertEqual(sorted(os.listdir(os.path.join(self.bbs, "LOGS"))),
                         ["NODE3", "NODE7"])
        self.assertEqual(self.cmd("C:\\BBS\\CHART.BAT"), 0)
        self.assertEqual(read(os.path.join(self.stats, TALLY)),
                         e2e.ZERO_TALLY)
        self.assertTrue(os.path.exists(os.path.join(self.stats, "DAYCHART.ANS")))

    def test_stats_folder_out_of_reach_stops_the_hook(self):
        shutil.rmtree(self.stats)
        self.assertNotEqual(self.cmd("C:\\BBS\\LOGON.BAT", "3"), 0)
        self.assertNotEqual(self.cmd("C:\\BBS\\CHART.BAT"), 0)
        self.assertEqual(os.listdir(self.elsewhere), [])


class ConsoleTest(ScratchDirTest):
    """Runs the programs on a pseudo-terminal, which Wine makes a console."""

    # Wine's console hides the cursor while it draws.
    CURSOR = re.compile(rb"\x1b\[\?25[lh]")

    def setUp(self):
        super().setUp()
        self.master, self.slave = e2e.pseudo_terminal(self.addCleanup)
        self.before = termios.tcgetattr(self.slave)
        self.shown = b""

    def start(self, program, stdin=None):
        process = subprocess.Popen(
            [RUNNER, program], cwd=self.dir, env=e2e.base_environment(),
            stdin=self.slave if stdin is None else stdin, stdout=self.slave,
            stderr=subprocess.DEVNULL, start_new_session=True,
            preexec_fn=lambda: fcntl.ioctl(0 if stdin is None else 1,
                                           termios.TIOCSCTTY, 0))

        def stop():
            # The whole session: Wine's runner and what it started.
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

    def assertNotFoundReport(self, shown):
        self.assertEqual(e2e.report_message("DAYCHART", shown),
                         "File not found", shown)

    def assertWaitsForKey(self, process, key, echoed=b""):
        """The report and prompt show (after what the terminal `echoed`
        itself), the run waits, one key ends it."""
        shown = self.read(30, until=PROMPT)
        if echoed and shown.startswith(echoed):
            shown = shown[len(echoed):]
        self.assertTrue(shown.endswith(PROMPT), shown)
        self.assertNotFoundReport(shown[:-len(PROMPT)])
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
        self.read(30, until=PROMPT)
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
        self.assertNotFoundReport(self.read(0.5))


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
        top, (self.ticklog,) = e2e.copies_for_nobody(self.addCleanup, TICKLOG)
        self.dir = os.path.join(top, "node")
        os.mkdir(self.dir, 0o755)
        e2e.give_to_nobody(self.dir)

    def test_refused_tally_is_left_alone(self):
        cases = [
            ("own file, read-only", NOBODY, 0o444),
            ("root's file, not writable", 0, 0o644),
            ("root's file, unreadable", 0, 0o200),
        ]
        for name, owner, mode in cases:
            with self.subTest(name):
                self.write(OLD_TALLY, mode=mode, owner=owner)
                self.assertFailedUntouched(
                    run(self.dir, self.ticklog, as_nobody=True), 75,
                    "Path/File access error", OLD_TALLY)
                self.assertEqual(stat.S_IMODE(os.stat(self.path()).st_mode),
                                 mode)

    def test_own_tally_is_counted(self):
        self.write(OLD_TALLY, mode=0o644, owner=NOBODY)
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
    e2e.libfaketime()  # there, or the reason why not
    # One server for all runs, started without the faked clock.
    wine("-start")
    try:
        unittest.main()
    finally:
        wine("-stop")


if __name__ == "__main__":
    main()
