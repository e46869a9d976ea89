#!/usr/bin/env python3
"""The end-to-end tables of TICKLOG and DAYCHART, written once and run on
every build: natively, under qemu-user and under Wine. A behaviour the
programs share on every system has its test here and nowhere else.

Usage: tables_e2e_test.py TICKLOG DAYCHART [--run PREFIX] [--clock METHOD]
           [--lock flock|lockf] [--server] [unittest arguments]

--run PREFIX   the command line the programs run under, as one string, e.g.
               "qemu-aarch64 -L /usr/aarch64-linux-gnu" or "tools/wine_run.sh";
               none by default.
--clock METHOD how a run's clock is set: "libfaketime" (the default) preloads
               this machine's libfaketime as e2e.py does; "libfaketime:PATH"
               preloads that one, another architecture's; "preload:PATH"
               preloads a library that reads DAYCHART_FAKE_TIME.
--lock HOW     how another process holds the lock: "flock" (the default), as
               POSIX programs take it, or "lockf", a POSIX record lock, which
               is how Wine sees another program's LockFileEx().
--server       "PREFIX -start" before the tests and "PREFIX -stop" after them,
               for this user and the unprivileged one: Wine's servers.
A build writes the --run and --clock of its emulator into a file, read as
@FILE.

Each test works in a scratch directory under /tmp, on copies of the programs
that the unprivileged user can run too; expected bytes are written out by
hand, here and in e2e.py.
"""

import os
import sys
import time

import e2e
from e2e import (AS_NOBODY, AT_13_05, CHART, CHART_END, CHART_TIME, CLEAN,
                 GOLDEN_CHART, GOLDEN_COUNTS, GOLDEN_TALLY, LOCK, NOBODY,
                 OLD_PLUS_ONE, OLD_TALLY, SCRATCH, TALLY, ZERO_TALLY, chart,
                 counts, frame)

ONE_IN_SLOT_5 = e2e.one_call_in(5)
ACCESS_ERROR = "Path/File access error"


class ChartTest(e2e.ProgramTest):

    def test_golden_chart_and_reset(self):
        self.assertEqual((len(frame()), len(GOLDEN_CHART), len(ZERO_TALLY)),
                         (916, 1422, 40))
        self.assertEqual(chart(GOLDEN_COUNTS), GOLDEN_CHART)
        self.write(GOLDEN_TALLY, mode=0o640)
        self.assertEqual(self.run_program(self.daychart, CHART_TIME), CLEAN)
        self.assertEqual(self.read(CHART), GOLDEN_CHART)
        self.assertEqual(self.read(), ZERO_TALLY)
        # The reset keeps the tally's permission bits, where files have them.
        if not self.windows:
            self.assertEqual(self.mode(), 0o640)
        self.assert_files(TALLY, CHART, LOCK)

    def test_charts_of_the_edges(self):
        # (what, the tally, the time, the chart's counts, its date).
        cases = [
            # An existing chart is replaced whole.
            ("all zero, just after midnight", ZERO_TALLY,
             "2028-12-31 00:00:01", [0] * 8, b"12-31-2028"),
            # Above 12 a flat bar at the top; below 1 none, the next bar
            # still 9 columns on.
            ("off scale and negative",
             counts(13, 15, 40, -3, 1, 12, -32768, 32767), CHART_TIME,
             [13, 15, 40, -3, 1, 12, -32768, 32767], e2e.CHART_DATE),
            ("LF line ends",
             b" 0 \n 1 \n 2 \n 12 \n 3 \n 0 \n 5 \n 1 \n", CHART_TIME,
             GOLDEN_COUNTS, e2e.CHART_DATE),
            # As Notepad's "Unicode" save writes it.
            ("UTF-16", b"\xff\xfe" + GOLDEN_TALLY.decode().encode("utf-16-le"),
             CHART_TIME, GOLDEN_COUNTS, e2e.CHART_DATE),
            ("halves to even, lines past eight ignored",
             b" 2.5 \r\n 3.5 \r\n .5 \r\n 1.5 \r\n 11.5 \r\n 12.5 \r\n"
             b" 7 \r\n 1 \r\n 99 \r\n 40000 \r\n", CHART_TIME,
             [2, 4, 0, 2, 12, 12, 7, 1], e2e.CHART_DATE),
        ]
        for what, tally, when, values, date in cases:
            with self.subTest(what):
                self.new_dir()
                self.write(tally)
                self.write(b"x" * 5000, CHART)
                self.assertEqual(self.run_program(self.daychart, when), CLEAN)
                self.assertEqual(self.read(CHART), chart(values, date))
                self.assertEqual(self.read(), ZERO_TALLY)
                self.assert_files(TALLY, CHART, LOCK)
        # The pieces of the bars, as the table of the chart's items has them.
        self.assertIn(b"\x1b[3;28H\x1b[1;33;40m\xdb\xdb\xdb\x1b[14;46H",
                      chart(cases[1][3]))

    def test_after_2038(self):
        # A 32-bit time_t ran out in January 2038.
        when = "2039-03-01 13:05:00"
        self.assertEqual(self.run_program(self.ticklog, when), CLEAN)
        self.assertEqual(self.read(), ONE_IN_SLOT_5)
        self.assertEqual(self.run_program(self.daychart, when), CLEAN)
        self.assertEqual(self.read(CHART),
                         frame(b"03-01-2039") +
                         b"\x1b[14;46H\x1b[1;33;40m\xdc\xdc\xdc" + CHART_END)


class TallyTest(e2e.ProgramTest):

    def test_first_calls_create_and_count(self):
        for total in (1, 2):
            self.assertEqual(self.run_program(self.ticklog, AT_13_05), CLEAN)
            self.assertEqual(self.read(), counts(0, 0, 0, 0, total, 0, 0, 0))
        self.assert_files(TALLY, LOCK)
        # Made read-only for all, as its mode 0444 says.
        self.assertEqual(self.mode(LOCK) & 0o222, 0)

    def test_tally_texts_after_a_call_at_13_05(self):
        cases = [("no tally", None, ONE_IN_SLOT_5)] + e2e.TALLY_TEXTS
        for name, before, after in cases:
            with self.subTest(name):
                self.new_dir()
                if before is not None:
                    self.write(before)
                self.assertEqual(self.run_program(self.ticklog, AT_13_05),
                                 CLEAN)
                self.assertEqual(self.read(), after)
                self.assert_files(TALLY, LOCK)

    def test_slot_boundaries(self):
        for when, slot in e2e.SLOT_EDGES:
            with self.subTest(when=when):
                self.write(ZERO_TALLY)
                self.assertEqual(self.run_program(self.ticklog, when), CLEAN)
                self.assertEqual(self.read(), e2e.one_call_in(slot))

    def test_own_tally_counted_as_unprivileged_user(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to switch users")
        self.new_dir(owner=NOBODY)
        self.write(OLD_TALLY, owner=NOBODY)
        self.assertEqual(self.run_program(self.ticklog, AT_13_05,
                                          user=AS_NOBODY), CLEAN)
        self.assertEqual(self.read(), OLD_PLUS_ONE)
        self.assert_files(TALLY, LOCK)


class ErrorTest(e2e.ProgramTest):

    def test_bad_tally_leaves_frame_and_tally(self):
        cases = [
            ("no tally", None, "File not found", 53),
            ("five lines", counts(1, 2, 3, 4, 5, 0, 0, 0)[:25],
             "Input past end of file", 62),
            ("empty", b"", "Input past end of file", 62),
            ("32768", counts(1, 2, 3, 32768, 5, 6, 7, 8), "Overflow", 6),
            ("-32769", counts(1, 2, 3, 4, 5, 6, 7, -32769), "Overflow", 6),
        ]
        for name, content, message, code in cases:
            with self.subTest(name):
                self.new_dir()
                if content is not None:
                    self.write(content)
                self.assert_report(self.run_program(self.daychart, CHART_TIME),
                                   "DAYCHART", message, code)
                self.assertEqual(self.read(CHART), frame())
                if content is None:
                    self.assertFalse(self.exists(TALLY))
                else:
                    self.assertEqual(self.read(), content)
                self.assertFalse(self.exists(SCRATCH))

    def test_unreadable_count_is_reported_and_kept(self):
        cases = [
            ("count beyond single precision", b" 1E39 \r\n" + ZERO_TALLY[5:]),
            ("negative count beyond", OLD_TALLY[:-5] + b"-1E39 \r\n"),
        ]
        for name, content in cases:
            with self.subTest(name):
                self.new_dir()
                self.write(content)
                self.assert_report(self.run_program(self.ticklog, AT_13_05),
                                   "TICKLOG", "Overflow", 6)
                self.assertEqual(self.read(), content)
                self.assert_files(TALLY, LOCK)

    def test_read_only_tally_is_refused(self):
        # Root may write it: the programs' own rule refuses it. DAYCHART's
        # chart is whole by then; only the reset fails.
        for mode in (0o444, 0o400, 0o555):
            for name in ("TICKLOG", "DAYCHART"):
                with self.subTest(name, mode=oct(mode)):
                    self.new_dir()
                    self.write(GOLDEN_TALLY, mode=mode)
                    self.assert_report(
                        self.run_program(self.programs[name], CHART_TIME),
                        name, ACCESS_ERROR, 75)
                    self.assertEqual(self.read(), GOLDEN_TALLY)
                    self.assertEqual(self.mode(), mode)
                    if name == "DAYCHART":
                        self.assertEqual(self.read(CHART), GOLDEN_CHART)
                    self.assertFalse(self.exists(SCRATCH))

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
                    self.new_dir(owner=NOBODY)
                    self.write(GOLDEN_TALLY, mode=mode, owner=owner)
                    self.assert_report(
                        self.run_program(self.programs[name], AT_13_05,
                                         user=AS_NOBODY),
                        name, ACCESS_ERROR, 75)
                    self.assertEqual(self.read(), GOLDEN_TALLY)
                    self.assertEqual(self.mode(), mode)


# A hook may start us with SIGALRM blocked; the lock's wait ends all the
# same. Execs the rest of its command line with the signal blocked.
BLOCKING_ALARM = (sys.executable, "-c",
                  "import os, signal, sys; "
                  "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGALRM}); "
                  "os.execvp(sys.argv[1], sys.argv[1:])")


class LockTest(e2e.ProgramTest):

    def test_lock_held_past_the_wait(self):
        cases = [("TICKLOG", ()), ("DAYCHART", ())]
        if self.runner.native:
            cases += [("TICKLOG", BLOCKING_ALARM), ("DAYCHART", BLOCKING_ALARM)]
        for name, tools in cases:
            with self.subTest(name, alarm_blocked=bool(tools)):
                self.new_dir()
                self.write(GOLDEN_TALLY)
                self.write(b"old chart\r\n", CHART)
                # Held all along: the run gives up by itself, or hangs until
                # finish() fails it.
                with self.hold_lock(), self.started(
                        self.programs[name], AT_13_05, tools=tools) as process:
                    started = time.monotonic()
                    self.wait_until_waiting_for_lock(process)
                    result = e2e.finish(process)
                    waited = time.monotonic() - started
                self.assert_report(result, name, "Permission denied", 70)
                self.assertGreater(waited, 2.5)
                self.assertEqual(self.read(), GOLDEN_TALLY)
                self.assertEqual(self.read(CHART), b"old chart\r\n")
                self.assert_files(TALLY, CHART, LOCK)

    def test_lock_released_in_time(self):
        # (the program, what it makes of the tally and the chart).
        cases = [("TICKLOG", OLD_PLUS_ONE, None),
                 ("DAYCHART", ZERO_TALLY, chart([5, 0, 0, 0, 0, 0, 0, 7]))]
        for name, tally, made in cases:
            with self.subTest(name):
                self.new_dir()
                self.write(OLD_TALLY)
                holder = self.hold_lock()
                with holder, self.started(self.programs[name],
                                          "2027-02-01 13:05:00") as process:
                    self.wait_until_waiting_for_lock(process)
                    time.sleep(0.5)  # the lock stays held a while, inside 3 s
                    self.assertIsNone(process.poll(), "ended under a held lock")
                    self.assertEqual(self.read(), OLD_TALLY,
                                     "the tally changed under a held lock")
                    holder.release()
                    self.assertEqual(e2e.finish(process), CLEAN)
                self.assertEqual(self.read(), tally)
                if made is not None:
                    self.assertEqual(self.read(CHART), made)


class RaceTest(e2e.ProgramTest):

    def test_runs_at_once_count_exactly(self):
        # Fewer where each run starts an emulator or Wine.
        nodes, calls = (8, 150) if self.runner.native else (4, 25)
        failures = e2e.race(
            nodes, calls, lambda: self.run_program(self.ticklog, AT_13_05),
            CLEAN)
        self.assertEqual(failures, [])
        self.assertEqual(self.read(),
                         counts(0, 0, 0, 0, nodes * calls, 0, 0, 0))
        self.assert_files(TALLY, LOCK)


if __name__ == "__main__":
    e2e.run_tests(e2e.parse_arguments())
