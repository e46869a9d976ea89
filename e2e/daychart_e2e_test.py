#!/usr/bin/env python3
"""End-to-end tests of the built DAYCHART on this machine's own system, with
TICKLOG recording calls: what only POSIX limits, modes and strace can show,
and charts made while calls come in. What every build shares is in the
tables (tables_e2e_test.py).

Usage: daychart_e2e_test.py TICKLOG DAYCHART [unittest arguments]

Every test runs the programs in a scratch directory of its own, as a sysop
would: the chart file and the tally are checked byte for byte afterwards.
"""

import os
import random
import shutil
import signal
import threading
import time
import unittest

import e2e
from e2e import (AS_NOBODY, CHART, CHART_TIME, CLEAN, GOLDEN_COUNTS,
                 GOLDEN_TALLY, LOCK, NOBODY, SCRATCH, TALLY, ZERO_TALLY, chart,
                 chart_counts)


class DaychartTest(e2e.ProgramTest):

    def chart_now(self, **options):
        return self.run_program(self.daychart, CHART_TIME, **options)

    def assert_clean_end(self, result):
        self.assertEqual(result, CLEAN)
        self.assertFalse(self.exists(SCRATCH))


class FailureTest(DaychartTest):

    def test_full_disk_keeps_tally_and_chart(self):
        # Block limits of the new chart: none of it fits, or the frame and
        # part of the bars (ulimit -f counts 1024-byte blocks). The old chart
        # stays whole: callers never see a part of one.
        for blocks in (0, 1):
            with self.subTest(blocks=blocks):
                self.new_dir()
                old_chart = b"old chart\r\n"
                self.write(GOLDEN_TALLY)
                self.write(old_chart, CHART)
                # The report goes through a pipe, which the limit spares.
                self.assert_report(
                    self.chart_now(tools=["bash", "-c",
                                          f'ulimit -f {blocks}; exec "$0"']),
                    "DAYCHART", "Disk full", 61)
                self.assertEqual(self.read(), GOLDEN_TALLY)
                self.assertEqual(self.read(CHART), old_chart)
                self.assertFalse(self.exists(SCRATCH))

    def test_read_only_chart(self):
        cases = [("root, mode 0444", False, 0o444, None),
                 ("nobody, mode 0444", True, 0o444, NOBODY),
                 ("nobody, root's 0644", True, 0o644, 0)]
        for name, as_nobody, mode, owner in cases:
            with self.subTest(name):
                if as_nobody and os.geteuid() != 0:
                    self.skipTest("needs root to run as nobody")
                self.new_dir(owner=NOBODY if as_nobody else None)
                old_chart = b"old chart\r\n"
                self.write(old_chart, CHART, mode, owner)
                self.write(GOLDEN_TALLY, owner=NOBODY if as_nobody else None)
                self.assert_report(
                    self.chart_now(user=AS_NOBODY if as_nobody else None),
                    "DAYCHART", "Path/File access error", 75)
                self.assertEqual(self.read(CHART), old_chart)
                self.assertEqual(self.mode(CHART), mode)
                self.assertEqual(self.read(), GOLDEN_TALLY)
                self.assertFalse(self.exists(SCRATCH))

    def test_chart_said_to_be_missing_is_not_replaced(self):
        # Its open says there is none, as a network file system may, while
        # it is there: the fresh chart must replace nothing, and the counts
        # it shows stay in the tally.
        old_chart = b"old chart\r\n"
        self.write(GOLDEN_TALLY)
        self.write(old_chart, CHART, 0o640)
        result = self.chart_now(tools=[
            "strace", "-qq", "-o", "/dev/null", "-P", CHART,
            "-e", "trace=openat", "-e", "inject=openat:error=ENOENT:when=1"])
        # strace says on its error output how it read the name.
        self.assert_report(result._replace(err=b""), "DAYCHART",
                           "Path/File access error", 75, at="1000:0050")
        self.assertEqual((self.read(CHART), self.mode(CHART)),
                         (old_chart, 0o640))
        self.assertEqual(self.read(), GOLDEN_TALLY)
        self.assert_files(TALLY, CHART, LOCK)


@unittest.skipUnless(shutil.which("strace"), "strace is not installed")
class LetGoTest(DaychartTest):
    """The files a run replaces and the leftover scratch file it removes are
    freed by the system at their last close, which takes a while for a large
    one: that is after the run has let go of the locks."""

    def test_old_files_and_leftover_are_let_go_after_the_locks(self):
        self.write(GOLDEN_TALLY)
        self.write(b"old chart\r\n", CHART)
        self.write(b"left over\r\n", SCRATCH)
        trace = self.dir + ".trace"
        self.assert_clean_end(
            self.chart_now(tools=["strace", "-qq", "-y", "-o", trace]))
        self.assertEqual(self.read(CHART), chart(GOLDEN_COUNTS))
        run = e2e.TracedRun(trace)
        self.assert_let_go_after_the_locks(
            run, run.opens(CHART) + run.opens(TALLY))
        held = run.opens(SCRATCH, "O_PATH")
        self.assertEqual(len(held), 1, "the leftover not held")
        self.assertLess(held[0], run.first(("unlink", "unlinkat"), SCRATCH))
        self.assert_let_go_after_the_locks(run, held)


class RaceTest(DaychartTest):

    def test_calls_charted_or_kept_never_lost_or_doubled(self):
        # Two recorders per slot, each at its own time of day, six calls
        # each: twelve calls per slot in all, so every chart reads back.
        recorders = [("03:20:00", 1), ("05:10:00", 1), ("12:30:00", 4),
                     ("14:00:00", 4), ("21:15:00", 7), ("23:00:00", 7)]
        calls_each = 6
        self.write(ZERO_TALLY)
        failures = []
        charts = []
        # The recorders keep pace with the charts: before its last call
        # each has seen three charts made, however the machine schedules.
        progress = threading.Condition()
        stopped = False

        def record(clock):
            rng = random.Random(clock)
            for call in range(calls_each):
                with progress:
                    if not progress.wait_for(
                            lambda: stopped or len(charts) >= (call + 1) // 2,
                            timeout=120):
                        failures.append((clock, "no chart came"))
                    if stopped:
                        return
                result = self.run_program(self.ticklog, f"2027-02-01 {clock}")
                if result != CLEAN:
                    failures.append((clock, result))
                time.sleep(rng.uniform(0.01, 0.06))

        threads = [threading.Thread(target=record, args=(clock,))
                   for clock, _ in recorders]
        for thread in threads:
            thread.start()
        try:
            while any(thread.is_alive() for thread in threads):
                result = self.run_program(self.daychart)
                if result != CLEAN:
                    failures.append(("DAYCHART", result))
                    break
                with progress:
                    charts.append(self.read(CHART))
                    progress.notify_all()
        finally:
            with progress:
                stopped = True
                progress.notify_all()
            for thread in threads:
                thread.join()
        self.assertEqual(failures, [])
        self.assertGreaterEqual(len(charts), 3)

        charted = [0] * 8
        for data in charts:
            charted = [a + b for a, b in zip(charted, chart_counts(data))]
        left = e2e.tally_counts(self.read())
        recorded = [0] * 8
        for _, slot in recorders:
            recorded[slot] += calls_each
        self.assertEqual([a + b for a, b in zip(charted, left)], recorded,
                         f"charted {charted}, left {left}")
        self.assertFalse(self.exists(SCRATCH))


class KillTest(DaychartTest):

    def test_killed_run_keeps_counts_and_next_run_works(self):
        # Where the run dies (strace -P picks the file the call works on),
        # and whether the reset may have taken effect by then. A fresh chart
        # is renamed into place with renameat2, so that it replaces nothing.
        cases = [
            ("chart write", SCRATCH, "write", 1, "old"),
            ("chart sync", SCRATCH, "fsync", 1, "old"),
            ("chart rename", None, "renameat2", 1, "old"),
            ("directory sync after the chart", ".", "fsync", 1, "old"),
            ("tally write", SCRATCH, "write", 2, "old"),
            ("tally sync", SCRATCH, "fsync", 2, "old"),
            ("rename", None, "rename", 1, "either"),
            ("directory sync after the rename", ".", "fsync", 2, "reset"),
        ]
        old = GOLDEN_TALLY
        for name, target, call, when, outcome in cases:
            with self.subTest(name):
                self.new_dir()
                self.write(old)
                select = []
                if target is not None:
                    select = ["-P", os.path.realpath(self.path(target))]
                result = self.chart_now(tools=[
                    "strace", "-f", "-o", "/dev/null", *select,
                    "-e", f"inject={call}:signal=SIGKILL:when={when}"])
                self.assertEqual(result.status, -signal.SIGKILL)

                left = self.read()
                if left == old:
                    self.assertIn(outcome, ("old", "either"))
                else:
                    self.assertIn(outcome, ("reset", "either"))
                    self.assertEqual(left, ZERO_TALLY)
                    self.assertEqual(self.read(CHART), chart(GOLDEN_COUNTS))

                self.assert_clean_end(self.chart_now())
                self.assertEqual(self.read(), ZERO_TALLY)
                self.assertEqual(self.read(CHART),
                                 chart(GOLDEN_COUNTS if left == old else [0] * 8))


if __name__ == "__main__":
    e2e.run_tests(e2e.parse_arguments())
