#!/usr/bin/env python3
"""End-to-end tests of what is Windows' own in the Windows programs, run under
Wine: the zip's batch files, --help, the console, and a prefix of the
unprivileged user's. The tables that every build passes are
tables_e2e_test.py's, which CI runs under Wine too.

Usage: wine_e2e_test.py TICKLOG.EXE DAYCHART.EXE --run RUNNER --server
           [--zip ZIP] [--killed STANDIN.EXE] [--holder HOLDER.EXE]
           [unittest options]

RUNNER runs a Windows program under Wine (tools/wine_run.sh: a prefix of the
user's own, made once); --server starts its server ("RUNNER -start") for the
tests and stops it after them ("RUNNER -stop"), as e2e.parse_arguments() says.
The batch files come out of the Windows zip ZIP, or else lie beside
TICKLOG.EXE, as in the unpacked zip. STANDIN.EXE does a program's work and
ends with status 1, as "taskkill /f" ends one. HOLDER.EXE holds a file open
as a viewer does (share_holder.cc).
Every test runs the programs in a scratch directory of its own, standard
input not a console, the output read through a pipe. libfaketime, preloaded
into Wine as e2e.py does it, sets the clock that GetLocalTime() reads.
"""

import os
import re
import shutil
import subprocess
import sys
import threading
import time
import unittest

import e2e
from e2e import (AT_13_05, CHART, LOCK, OLD_TALLY, PROMPT, TALLY, read,
                 write)

ONE_IN_SLOT_5 = e2e.one_call_in(5)

RUNNER = ""
KILLED = ""  # a stand-in that works, then ends as taskkill /f ends it
HOLDER = ""  # holds a file open as a viewer does: share_holder.cc
TICKLOG = ""
DAYCHART = ""


def windows_path(path):
    """Returns the name under which Wine's programs see the Unix `path`."""
    return "Z:" + path.replace("/", "\\")


class BatchFileTest(unittest.TestCase):
    """The zip's LOGON.BAT and CHART.BAT, their two settings lines set to
    scratch folders and nothing else changed, run as written by Wine's cmd
    from another folder, the programs beside them."""

    ZIP = None  # the zip to take them from; else they are beside TICKLOG
    BATCH_FILES = ("LOGON.BAT", "CHART.BAT")

    def setUp(self):
        self.top = top = e2e.scratch_dir(self.addCleanup, prefix="wine-bat-")
        self.bin, self.stats, self.logs, self.elsewhere = (
            os.path.join(top, name) for name in ("BIN", "STATS", "LOGS", "CWD"))
        for folder in (self.bin, self.stats, self.elsewhere):
            os.mkdir(folder)
        for program in (TICKLOG, DAYCHART):
            shutil.copy(program, self.bin)
        self.texts = {}
        self.failed = []  # the runs that ended other than 0
        for name in self.BATCH_FILES:
            if self.ZIP:
                self.texts[name] = subprocess.run(
                    ["unzip", "-p", self.ZIP, name], check=True,
                    capture_output=True, timeout=60).stdout
            else:
                self.texts[name] = read(
                    os.path.join(os.path.dirname(TICKLOG), name))
        self.set_folders(windows_path(self.stats))

    def set_folders(self, stats, folder=None):
        """Writes both batch files into `folder` (the programs' one), their
        settings the stats folder `stats` (as Windows names it) and the
        logs' folder self.logs."""
        settings = {b"STATS": stats.encode(),
                    b"LOGS": windows_path(self.logs).encode()}
        for name, text in self.texts.items():
            text, changed = re.subn(
                rb"^set (STATS|LOGS)=C:\\BBS\\\1\r$",
                lambda m: b"set %s=%s\r" % (m[1], settings[m[1]]), text,
                flags=re.MULTILINE)
            self.assertEqual(changed, 2, f"{name}: not the two settings lines")
            write(os.path.join(folder or self.bin, name), text)

    def cmd(self, batch, *arguments, clock=AT_13_05, folder=None, path=None):
        """Runs the batch file `batch` of `folder` (the programs' one) with
        `arguments` at `clock`, from another folder, with `path` (a Unix
        folder) added to the PATH; returns its status."""
        for _ in range(3):
            with e2e.environment(clock) as env:
                if path:
                    env["WINEPATH"] = windows_path(path)
                done = subprocess.run(
                    [RUNNER, "cmd", "/c",
                     windows_path(os.path.join(folder or self.bin, batch)),
                     *arguments], cwd=self.elsewhere, env=env,
                    stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
            # On a loaded machine Wine now and then fails to start cmd's
            # batch file at all; nothing of it ran, so it is started again.
            if b"ShellExecuteEx failed" not in done.stdout + done.stderr:
                break
        if done.returncode != 0:  # to tell why: the run and what it logged
            logs = {name: read(os.path.join(where, name))
                    for where, _, names in os.walk(self.logs) for name in names}
            self.failed.append((batch, arguments, done, logs))
        return done.returncode

    def tally(self):
        return read(os.path.join(self.stats, TALLY))

    def test_readme_preview_leaves_the_live_tally(self):
        # README.TXT's lines, as written but for the folders, with a TEMP
        # whose name holds a space, as a profile's often does.
        if self.ZIP:
            readme = subprocess.run(["unzip", "-p", self.ZIP, "README.TXT"],
                                    check=True, capture_output=True,
                                    timeout=60).stdout
        else:
            readme = read(os.path.join(os.path.dirname(TICKLOG), "README.TXT"))
        block = readme.split(b"in a folder of its own:\r\n\r\n")[1]
        lines = [line.strip() for line in block.split(b"\r\n\r\n")[0].split(b"\r\n")]
        temp = os.path.join(self.top, "Temp Dir")
        os.mkdir(temp)
        script = b"\r\n".join(
            [b"set TEMP=" + windows_path(temp).encode()] + lines + [b""])
        script = script.replace(b"C:\\BBS\\STATS", windows_path(self.stats).encode())
        script = script.replace(b"C:\\BBS\\DAYCHART\\",
                                windows_path(self.bin).encode() + b"\\")
        self.assertNotIn(b"C:\\BBS", script)
        write(os.path.join(self.top, "PREVIEW.BAT"), script)
        write(os.path.join(self.stats, TALLY), e2e.GOLDEN_TALLY)
        with e2e.environment(e2e.CHART_TIME) as env:
            done = subprocess.run(
                [RUNNER, "cmd", "/c", windows_path(os.path.join(self.top, "PREVIEW.BAT"))],
                cwd=self.elsewhere, env=env, stdin=subprocess.DEVNULL,
                capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0, done)
        self.assertIn(b"Interval for 02-01-2027", done.stdout)
        self.assertEqual(read(os.path.join(temp, "PREVIEW", CHART)),
                         e2e.GOLDEN_CHART)
        self.assertEqual(self.tally(), e2e.GOLDEN_TALLY)
        self.assertEqual(sorted(os.listdir(self.stats)), [TALLY])

    def log(self, name):
        return read(os.path.join(self.logs, name))

    def test_every_call_counted_with_charts_among_them(self):
        self.assertEqual(e2e.chart_counts(e2e.GOLDEN_CHART), e2e.GOLDEN_COUNTS)
        nodes, calls = 8, 25
        # Node n calls in slot n, so that a chart shows each node's calls
        # apart, on a bar that shows at most 12. Of a node, a chart counts
        # the call under way as the chart before it read the tally, and calls
        # begun after that one, so since the end of the chart before that:
        # 5 begun between the ends of two charts keep a bar within 1 + 2 * 5.
        quota = 5
        started = [0] * nodes  # since the last chart ended
        turn = threading.Condition()
        over = False  # the test failed: no more calls
        statuses, charted, charts = [], [0] * nodes, 0
        retried = [0]

        def node(n):
            clock = f"2026-12-22 {3 * n:02}:30:00"
            for _ in range(calls):
                with turn:
                    turn.wait_for(lambda: over or started[n] < quota, 120)
                    if over or started[n] >= quota:
                        return
                    started[n] += 1
                # On a loaded machine Wine now and then fails to start the
                # program at all (the batch file then ends 1, or Wine's cmd
                # 49): no call was counted, and the node calls again. The
                # counts below tell if one ever was.
                for _ in range(3):
                    status = self.cmd("LOGON.BAT", str(n + 1), clock=clock)
                    if status not in (1, 49):
                        break
                    with turn:
                        retried[0] += 1
                statuses.append(status)

        # A period under way, so that no chart comes before the tally.
        write(os.path.join(self.stats, TALLY), e2e.ZERO_TALLY)
        threads = [threading.Thread(target=node, args=(n,))
                   for n in range(nodes)]
        for thread in threads:
            thread.start()
        try:
            while any(thread.is_alive() for thread in threads):
                self.assertEqual(self.cmd("CHART.BAT", clock=e2e.CHART_TIME),
                                 0, self.log("DAYCHART.LOG"))
                counts = e2e.chart_counts(read(os.path.join(self.stats, CHART)))
                self.assertNotIn(None, counts, "a bar at the top of the scale")
                charted = [a + b for a, b in zip(charted, counts)]
                charts += 1
                with turn:
                    started[:] = [0] * nodes
                    turn.notify_all()
        finally:
            with turn:
                over = True
                turn.notify_all()
            for thread in threads:
                thread.join(timeout=120)
        final = [int(count) for count in self.tally().split()]
        print(f"\n{nodes * calls} calls made, {sum(charted)} closed by "
              f"{charts} charts, {sum(final)} in the tally after, "
              f"{retried[0]} started again", file=sys.stderr)
        self.assertEqual(statuses, [0] * (nodes * calls), self.failed)
        self.assertEqual([a + b for a, b in zip(charted, final)],
                         [calls] * nodes)
        self.assertGreaterEqual(charts, 3)
        # Nothing reported, each node logged into a folder of its own.
        self.assertEqual(sorted(os.listdir(self.logs)),
                         ["DAYCHART.LOG"] + [f"NODE{n + 1}"
                                             for n in range(nodes)])
        for n in range(nodes):
            self.assertEqual(self.log(f"NODE{n + 1}/TICKLOG.LOG"), b"")
        self.assertEqual(self.log("DAYCHART.LOG"), b"")

    def test_stats_folder_out_of_reach_stops_both(self):
        # A folder that is not there, and a drive that is not mapped.
        for stats in (windows_path(self.stats) + "\\GONE", "R:\\STATS"):
            with self.subTest(stats):
                self.set_folders(stats)
                self.assertEqual(self.cmd("LOGON.BAT", "3"), 1)
                self.assertEqual(self.cmd("CHART.BAT"), 1)
                for log in ("NODE3/TICKLOG.LOG", "DAYCHART.LOG"):
                    self.assertTrue(self.log(log).endswith(
                        b"%s cannot be entered\r\n" % stats.encode()))
                for folder in (self.elsewhere, self.stats):
                    self.assertEqual(os.listdir(folder), [])
                self.assertEqual(sorted(os.listdir(self.bin)),
                                 ["CHART.BAT", "DAYCHART.EXE", "LOGON.BAT",
                                  "TICKLOG.EXE"])

    def test_program_failure_is_passed_on_and_logged(self):
        # A read-only tally for TICKLOG, none at all for DAYCHART.
        write(os.path.join(self.stats, TALLY), OLD_TALLY, mode=0o444)
        self.assertEqual(self.cmd("LOGON.BAT", "3"), 75)
        self.assertEqual(
            e2e.report_message("TICKLOG", self.log("NODE3/TICKLOG.LOG")),
            "Path/File access error")
        os.remove(os.path.join(self.stats, TALLY))
        self.assertEqual(self.cmd("CHART.BAT"), 53)
        self.assertEqual(
            e2e.report_message("DAYCHART", self.log("DAYCHART.LOG")),
            "File not found")

    def test_log_that_cannot_be_opened_loses_no_call(self):
        # Where cmd cannot open the log it runs nothing, and says nothing in
        # its status: the batch file runs the program without the log.
        os.makedirs(os.path.join(self.logs, "NODE3", "TICKLOG.LOG"))
        os.makedirs(os.path.join(self.logs, "DAYCHART.LOG"))
        self.assertEqual(self.cmd("LOGON.BAT", "3"), 0)
        self.assertEqual(self.tally(), ONE_IN_SLOT_5)
        self.assertEqual(self.cmd("CHART.BAT"), 0)
        self.assertEqual(self.tally(), e2e.ZERO_TALLY)
        # And a failure's status is still the program's.
        os.remove(os.path.join(self.stats, TALLY))
        self.assertEqual(self.cmd("CHART.BAT"), 53)

    def test_run_ended_by_taskkill_is_not_run_again(self):
        # taskkill /f ends a program with status 1, perhaps after its work:
        # the batch file must run it again only where cmd ran nothing.
        if not KILLED:
            self.skipTest("no stand-in for a killed run given (--killed)")
        shutil.copy(KILLED, os.path.join(self.bin, "TICKLOG.EXE"))
        self.assertEqual(self.cmd("LOGON.BAT", "3"), 1)
        self.assertEqual(read(os.path.join(self.stats, "RAN.TXT")), b"ran\r\n")

    def test_program_found_on_the_path_never_in_the_stats_folder(self):
        # A member's program in the stats folder, where the batch files go.
        shutil.copy(DAYCHART, os.path.join(self.stats, "TICKLOG.EXE"))
        alone = os.path.join(self.top, "BATCH")
        os.mkdir(alone)
        self.set_folders(windows_path(self.stats), folder=alone)
        self.assertEqual(
            self.cmd("LOGON.BAT", "3", folder=alone, path=self.bin), 0)
        self.assertEqual(self.tally(), ONE_IN_SLOT_5)
        self.assertNotEqual(self.cmd("LOGON.BAT", "3", folder=alone), 0)
        self.assertEqual(self.tally(), ONE_IN_SLOT_5)
        self.assertNotIn(CHART, os.listdir(self.stats))


class CommandLineTest(e2e.ProgramTest):
    """--help and --version as Windows has them: CR LF line ends, and the
    manual named as the zip's text."""

    def answer(self, program, word):
        done = self.run_program(program, args=(word,))
        self.assertEqual((done.status, done.err), (0, b""), word)
        return done.out

    def test_answers_in_cr_lf_lines(self):
        for program, name in ((self.ticklog, b"TICKLOG"),
                              (self.daychart, b"DAYCHART")):
            with self.subTest(name):
                usage = self.answer(program, "/?")
                self.assertTrue(usage.startswith(b"Usage: %s\r\n" % name))
                self.assertTrue(
                    usage.endswith(b"\r\n\r\nSee %s.TXT.\r\n" % name), usage)
                self.assertNotRegex(usage, rb"[^\r]\n")
                self.assertRegex(self.answer(program, "--version"),
                                 rb"^%s \d+\.\d+\.\d+\r\n\Z" % name)
                self.assert_files()

    def test_switches_as_windows_users_type_them(self):
        for program in (self.ticklog, self.daychart):
            usage = self.answer(program, "/?")
            version = self.answer(program, "--version")
            for word in ("/h", "/H", "-H", "/HELP", "/Help", "--HELP", "-?"):
                self.assertEqual(self.answer(program, word), usage, word)
            for word in ("/v", "/V", "/VERSION", "--Version"):
                self.assertEqual(self.answer(program, word), version, word)
            self.assert_files()
        # A switch DAYCHART does not know closes no period; TICKLOG counts
        # the call, as a hook may pass a switch of its own.
        self.write(OLD_TALLY)
        done = self.run_program(self.daychart, args=("/X",))
        self.assertEqual((done.status, done.out, done.err),
                         (2, self.answer(self.daychart, "/?"), b""))
        self.assertEqual(self.read(), OLD_TALLY)
        self.assert_files(TALLY)
        done = self.run_program(self.ticklog, AT_13_05, args=("/X",))
        self.assertEqual(done.status, 0, done)
        self.assertEqual(self.read(), e2e.OLD_PLUS_ONE)


class SharingWaitTest(e2e.ProgramTest):
    """Another program (a viewer, a backup) holds one of the files open and
    lets others only read it, or nothing at all: a run waits for it as long
    as for the lock, 3 s, and counts; a hold that outlasts that fails it."""

    # (program, file held, what the holder lets others do, step that fails)
    CASES = (
        ("TICKLOG", TALLY, "r", ("1000:0060", "1000:0078")),
        # Read alone, which a holder that lets others read allows.
        ("TICKLOG", LOCK, "-", ("1000:0020",)),
        ("DAYCHART", CHART, "r", ("1000:0040",)),
        ("DAYCHART", LOCK, "-", ("1000:0020",)),
    )

    def hold(self, name, share, milliseconds):
        """Starts the holder of `name`; returns once it holds it."""
        holder = subprocess.Popen(
            self.runner.command(HOLDER, args=(name, str(milliseconds), share)),
            cwd=self.dir, env=e2e.base_environment(),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL)
        e2e.end_at_cleanup(self.addCleanup, holder)
        self.assertEqual(e2e.output_of(holder, 4, seconds=60), b"held")
        return holder

    def prepare(self):
        self.write(OLD_TALLY)
        done = self.run_program(self.daychart, AT_13_05)  # the chart and lock
        self.assertEqual(done.status, 0, done)
        self.write(OLD_TALLY)

    def assert_counted(self, program):
        if program == "TICKLOG":
            self.assertEqual(self.read(), e2e.OLD_PLUS_ONE)
        else:
            self.assertEqual(e2e.chart_counts(self.read(CHART)),
                             e2e.tally_counts(OLD_TALLY))
            self.assertEqual(e2e.tally_counts(self.read()), [0] * 8)

    def test_short_hold_is_waited_for(self):
        for program, name, share, _ in self.CASES:
            with self.subTest(program=program, held=name):
                self.new_dir()
                self.prepare()
                holder = self.hold(name, share, 1500)
                start = time.monotonic()
                done = self.run_program(self.programs[program], AT_13_05)
                waited = time.monotonic() - start
                self.assertEqual((done.status, done.out), (0, b""), done)
                self.assertGreater(waited, 1.0, "the hold was not met")
                self.assert_counted(program)
                self.assertEqual(holder.wait(timeout=30), 0)

    def test_every_call_counted_while_a_viewer_comes_and_goes(self):
        # A viewer opens the tally for 0.3 s ten times over while three
        # nodes call all along: every call waits its turn and counts. (The
        # viewer cannot open it while a run replaces it: status 2, tried
        # again.)
        self.write(OLD_TALLY)
        holds, statuses, troubles = [], [], []

        def viewer():
            while holds.count(0) < 10:
                holder = subprocess.Popen(
                    self.runner.command(HOLDER, args=(TALLY, "300", "r")),
                    cwd=self.dir, env=e2e.base_environment(),
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL)
                with e2e.ended(holder):
                    try:
                        holds.append(holder.wait(timeout=60))
                    except subprocess.TimeoutExpired as timeout:
                        troubles.append(timeout)
                        return
                time.sleep(0.05)

        def node():
            while holds.count(0) < 10 and not troubles:
                statuses.append(
                    self.run_program(self.ticklog, AT_13_05).status)

        threads = [threading.Thread(target=viewer)] + [
            threading.Thread(target=node) for _ in range(3)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(troubles, [])
        self.assertEqual(set(holds) - {2}, {0})
        self.assertEqual(statuses, [0] * len(statuses))
        expected = e2e.tally_counts(OLD_TALLY)
        expected[4] += len(statuses)
        self.assertEqual(e2e.tally_counts(self.read()), expected)

    def test_hold_past_the_wait_fails_the_run(self):
        for program, name, share, steps in self.CASES:
            with self.subTest(program=program, held=name):
                self.new_dir()
                self.prepare()
                chart = self.read(CHART)
                self.hold(name, share, 20_000)
                start = time.monotonic()
                done = self.run_program(self.programs[program], AT_13_05)
                waited = time.monotonic() - start
                self.assertEqual(done.status, 70, done)
                self.assertIn(e2e.report_address(program, done.out), steps,
                              done)
                self.assertGreaterEqual(waited, 2.9)
                self.assertEqual(self.read(), OLD_TALLY)
                self.assertEqual(self.read(CHART), chart)


class ConsoleTest(e2e.ProgramTest):
    """Runs the programs on a pseudo-terminal, which Wine makes a console."""

    # Wine's console hides the cursor while it draws.
    CURSOR = re.compile(rb"\x1b\[\?25[lh]")

    def setUp(self):
        super().setUp()
        self.terminal = e2e.Terminal(self.addCleanup)
        self.before = self.terminal.modes()
        self.taken = 0  # how much of what the terminal showed read() took

    def start(self, program, stdin=None):
        # Wine's own messages go nowhere.
        return self.terminal.start(self.runner.command(program), self.dir,
                                   e2e.base_environment(), stdin=stdin,
                                   stderr=subprocess.DEVNULL)

    def read(self, seconds, until=None):
        """Collects what the terminal shows for `seconds`, or until it has
        shown `until`; returns what it showed since the last read, Wine's
        cursor codes taken out."""
        if until is None:
            self.terminal.read_for(seconds)
        else:
            self.terminal.read_until(
                lambda shown: until in self.CURSOR.sub(b"", shown),
                since=self.taken, seconds=seconds)
        shown = self.terminal.shown[self.taken:]
        self.taken = len(self.terminal.shown)
        return self.CURSOR.sub(b"", shown)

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
        self.terminal.type(key)
        self.assertEqual(process.wait(timeout=10), 53)
        # The program's own CR LF, and no echo of the key.
        self.assertEqual(self.read(0.5), b"\r\n")
        self.assertEqual(self.terminal.modes(), self.before,
                         "terminal modes not restored")

    def test_report_waits_for_a_key(self):
        self.assertWaitsForKey(self.start(self.daychart), b"x")

    def test_ctrl_c_does_not_end_the_run(self):
        # Wine's console leaves the terminal's Ctrl-C a signal, where a
        # Windows console makes it a key: either way the run's status stays
        # the error's.
        process = self.start(self.daychart)
        self.read(30, until=PROMPT)
        self.read(1.0)  # past the pause, as a caller reads the report
        self.terminal.type(b"\x03")
        time.sleep(0.5)
        self.assertIsNone(process.poll(), "Ctrl-C ended the run")
        self.terminal.type(b"x")
        self.assertEqual(process.wait(timeout=10), 53)

    def test_keys_typed_ahead_are_dropped(self):
        process = self.start(self.daychart)
        # Typed at once, long before the prompt: it must not end the wait.
        # The terminal echoes it if Wine has not yet taken it over.
        self.terminal.type(b"y")
        self.assertWaitsForKey(process, b"x", echoed=b"y")

    def test_unanswered_prompt_is_given_up_after_a_minute(self):
        # Wine keeps the window of its console on a terminal hidden, as that
        # of a console that a launcher started hidden: the two look alike,
        # and a run in either must not wait for a key forever.
        process = self.start(self.daychart)
        self.read(30, until=PROMPT)
        start = time.monotonic()
        self.assertEqual(process.wait(timeout=600), 53)
        self.assertGreaterEqual(time.monotonic() - start, 59)
        self.assertEqual(self.read(0.5), b"\r\n")
        self.assertEqual(self.terminal.modes(), self.before,
                         "terminal modes not restored")

    def test_no_key_wait_when_input_is_no_console(self):
        process = self.start(self.daychart, stdin=subprocess.DEVNULL)
        self.assertEqual(process.wait(timeout=30), 53)
        self.assertNotFoundReport(self.read(0.5))


def main():
    global RUNNER, KILLED, HOLDER, TICKLOG, DAYCHART
    def arguments(parser):
        parser.add_argument("--zip", type=os.path.abspath)
        parser.add_argument("--killed", type=os.path.abspath)
        parser.add_argument("--holder", type=os.path.abspath)

    args = e2e.parse_arguments(arguments)
    BatchFileTest.ZIP = args.zip
    KILLED = args.killed
    HOLDER = args.holder
    RUNNER = e2e.ProgramTest.runner.prefix[0]
    TICKLOG, DAYCHART = e2e.ProgramTest.TICKLOG, e2e.ProgramTest.DAYCHART
    e2e.libfaketime()  # there, or the reason why not
    # One server for all runs (--server), started without the faked clock.
    e2e.run_tests(args)


if __name__ == "__main__":
    main()
