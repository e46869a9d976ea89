#!/usr/bin/env python3
"""End-to-end tests of the built DAYCHART, with TICKLOG recording calls.

Usage: daychart_e2e_test.py TICKLOG DAYCHART [unittest arguments]

Every test runs the programs in a scratch directory of its own, as a sysop
would: the chart file and the tally are checked byte for byte afterwards.
The expected charts are written out by hand, item by item: the frame and
the example chart in e2e.py, the bars here.
"""

import os
import random
import re
import stat
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import e2e
from e2e import (  # noqa: E402
    AS_NOBODY, CHART, CHART_DATE, CHART_END, CHART_TIME, FRAME_HEAD,
    GOLDEN_BARS, GOLDEN_COUNTS, LOCK, NOBODY, SCRATCH, TALLY, frame, read,
    write)

TICKLOG = ""
DAYCHART = ""

ZERO_TALLY = e2e.ZERO_TALLY

PIECE = re.compile(rb"\x1b\[(\d+);(\d+)H\x1b\[1;33;40m(\xdb\xdb\xdb|\xdc\xdc\xdc)")
BAR_COLUMNS = [10, 19, 28, 37, 46, 55, 64, 73]


def piece(row, column, full):
    block = b"\xdb\xdb\xdb" if full else b"\xdc\xdc\xdc"
    return b"\x1b[%d;%dH\x1b[1;33;40m" % (row, column) + block


def bars(counts):
    """The bar pieces of `counts`: n from 1 to 12 is n - 1 full pieces from
    row 14 up and a half-block top on row 15 - n; above 12 a flat bar of
    twelve full pieces on rows 14 to 3; 0 and below nothing."""
    out = b""
    for count, column in zip(counts, BAR_COLUMNS):
        if count > 12:
            out += b"".join(piece(row, column, True) for row in range(14, 2, -1))
        elif count > 0:
            out += b"".join(piece(14 - i, column, True) for i in range(count - 1))
            out += piece(15 - count, column, False)
    return out


def chart(counts, date=CHART_DATE):
    return frame(date) + bars(counts) + CHART_END


def tally(counts):
    return b"".join((b"-" if n < 0 else b" ") + b"%d \r\n" % abs(n)
                    for n in counts)


def chart_counts(data):
    """Reads the counts back from a chart of counts 0 to 12."""
    date = data[len(FRAME_HEAD):len(FRAME_HEAD) + 10]
    head = frame(date)
    if not data.startswith(head) or not data.endswith(CHART_END):
        raise AssertionError(f"not a chart: {data!r}")
    counts = [0] * 8
    for match in PIECE.finditer(data, len(head), len(data) - len(CHART_END)):
        counts[BAR_COLUMNS.index(int(match.group(2)))] += 1
    if data != chart(counts, date):
        raise AssertionError(f"chart of {counts} malformed: {data!r}")
    return counts


def tally_counts(data):
    lines = data.split(b"\r\n")
    if len(lines) != 9 or lines[8] != b"":
        raise AssertionError(f"not a tally: {data!r}")
    return [int(line) for line in lines[:8]]


def run(argv, cwd, clock=None, asan_options=""):
    """Runs `argv` in `cwd`, its clock at `clock` if given; returns
    (status, output, error output)."""
    result = e2e.run(argv, cwd, clock=clock, asan_options=asan_options)
    return result.returncode, result.stdout, result.stderr


class ScratchTestCase(unittest.TestCase):
    """Gives each test a fresh directory; `nobody_dir()` gives one that the
    unprivileged user owns, beside copies of the programs it can run."""

    @classmethod
    def setUpClass(cls):
        cls.base, (cls.ticklog, cls.daychart) = e2e.copies_for_nobody(
            cls.addClassCleanup, TICKLOG, DAYCHART)

    def setUp(self):
        self.new_dir()

    def new_dir(self):
        self.dir = tempfile.mkdtemp(dir=self.base)

    def nobody_dir(self):
        e2e.give_to_nobody(self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def exists(self, name):
        return os.path.lexists(self.path(name))

    def chart_now(self, prefix=()):
        return run([*prefix, self.daychart], self.dir, clock=CHART_TIME)

    def start_chart(self, env):
        return subprocess.Popen(
            [self.daychart], cwd=self.dir, env=env, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    @staticmethod
    def finish(process):
        out, err = process.communicate(timeout=60)
        return process.returncode, out, err

    def assert_report(self, out, message):
        self.assertEqual(e2e.report_message("DAYCHART", out), message.decode(),
                         out)

    def assert_clean_end(self, status, out, err):
        self.assertEqual((status, out, err), (0, b"", b""))
        self.assertFalse(self.exists(SCRATCH))


class ChartTest(ScratchTestCase):

    def test_golden_chart_and_reset(self):
        self.assertEqual(len(frame()), 916)
        golden = frame() + GOLDEN_BARS + CHART_END
        self.assertEqual(len(golden), 1422)
        self.assertEqual(chart(GOLDEN_COUNTS), golden)

        write(self.path(TALLY), tally(GOLDEN_COUNTS), mode=0o640)
        self.assert_clean_end(*self.chart_now())
        self.assertEqual(read(self.path(CHART)), golden)
        self.assertEqual(read(self.path(TALLY)), ZERO_TALLY)
        self.assertEqual(len(ZERO_TALLY), 40)
        # The reset keeps the tally's permission bits.
        self.assertEqual(stat.S_IMODE(os.stat(self.path(TALLY)).st_mode), 0o640)
        self.assertTrue(self.exists(LOCK))

    def test_all_zero_chart_just_after_midnight(self):
        write(self.path(TALLY), ZERO_TALLY)
        # An existing chart is replaced whole.
        write(self.path(CHART), b"x" * 5000)
        self.assert_clean_end(*run([self.daychart], self.dir,
                                   clock="2028-12-31 00:00:01"))
        self.assertEqual(read(self.path(CHART)),
                         frame(b"12-31-2028") + b"\x1b[19;1H\r\n")
        self.assertEqual(read(self.path(TALLY)), ZERO_TALLY)

    def test_bars_off_scale_and_negative(self):
        counts = [13, 15, 40, -3, 1, 12, -32768, 32767]
        write(self.path(TALLY), tally(counts))
        self.assert_clean_end(*self.chart_now())
        data = read(self.path(CHART))
        self.assertEqual(data, chart(counts))

        pieces = [(int(m.group(1)), int(m.group(2)), m.group(3))
                  for m in PIECE.finditer(data, 916)]
        full, top = b"\xdb\xdb\xdb", b"\xdc\xdc\xdc"
        # Above 12: a flat bar of twelve full pieces, rows 14 to 3.
        for column in (10, 19, 28, 73):
            self.assertEqual([p for p in pieces if p[1] == column],
                             [(row, column, full) for row in range(14, 2, -1)])
        self.assertIn(b"\x1b[3;28H\x1b[1;33;40m\xdb\xdb\xdb\x1b[14;46H", data)
        # Negative: nothing, and the next bar is still 9 columns on.
        self.assertFalse([p for p in pieces if p[1] in (37, 64)])
        self.assertEqual([p for p in pieces if p[1] == 46], [(14, 46, top)])
        self.assertEqual([p for p in pieces if p[1] == 55],
                         [(row, 55, full) for row in range(14, 3, -1)] +
                         [(3, 55, top)])
        self.assertTrue(all(3 <= p[0] <= 14 for p in pieces))
        self.assertEqual(read(self.path(TALLY)), ZERO_TALLY)

    def test_tally_forms_read_as_counts(self):
        cases = [
            ("LF line ends", b" 0 \n 1 \n 2 \n 12 \n 3 \n 0 \n 5 \n 1 \n",
             GOLDEN_COUNTS),
            ("halves to even, lines past eight ignored",
             b" 2.5 \r\n 3.5 \r\n .5 \r\n 1.5 \r\n 11.5 \r\n 12.5 \r\n"
             b" 7 \r\n 1 \r\n 99 \r\n 40000 \r\n",
             [2, 4, 0, 2, 12, 12, 7, 1]),
        ]
        for name, content, counts in cases:
            with self.subTest(name):
                write(self.path(TALLY), content)
                self.assert_clean_end(*self.chart_now())
                self.assertEqual(read(self.path(CHART)), chart(counts))
                self.assertEqual(read(self.path(TALLY)), ZERO_TALLY)


class FailureTest(ScratchTestCase):

    def test_bad_tally_leaves_frame_and_tally(self):
        cases = [
            ("no tally", None, b"File not found", 53),
            ("five lines", tally([1, 2, 3, 4, 5]), b"Input past end of file", 62),
            ("empty", b"", b"Input past end of file", 62),
            ("32768", tally([1, 2, 3, 32768, 5, 6, 7, 8]), b"Overflow", 6),
            ("-32769", tally([1, 2, 3, 4, 5, 6, 7, -32769]), b"Overflow", 6),
        ]
        for name, content, message, code in cases:
            with self.subTest(name):
                self.new_dir()
                if content is not None:
                    write(self.path(TALLY), content)
                status, out, err = self.chart_now()
                self.assert_report(out, message)
                self.assertEqual((status, err), (code, b""))
                self.assertEqual(read(self.path(CHART)), frame())
                if content is None:
                    self.assertFalse(self.exists(TALLY))
                else:
                    self.assertEqual(read(self.path(TALLY)), content)
                self.assertFalse(self.exists(SCRATCH))

    def test_full_disk_keeps_tally_and_chart(self):
        # Block limits of the new chart: none of it fits, or the frame and
        # part of the bars (ulimit -f counts 1024-byte blocks). The old chart
        # stays whole: callers never see a part of one.
        for blocks in (0, 1):
            with self.subTest(blocks=blocks):
                self.new_dir()
                old, old_chart = tally(GOLDEN_COUNTS), b"old chart\r\n"
                write(self.path(TALLY), old)
                write(self.path(CHART), old_chart)
                # The report goes through a pipe, which the limit spares.
                status, out, err = run(
                    ["bash", "-c", f'ulimit -f {blocks}; exec "$0"',
                     self.daychart], self.dir, clock=CHART_TIME)
                self.assert_report(out, b"Disk full")
                self.assertEqual((status, err), (61, b""))
                self.assertEqual(read(self.path(TALLY)), old)
                self.assertEqual(read(self.path(CHART)), old_chart)
                self.assertFalse(self.exists(SCRATCH))

    def test_read_only_chart(self):
        cases = [("root, mode 0444", False, 0o444, None),
                 ("nobody, mode 0444", True, 0o444, NOBODY),
                 ("nobody, root's 0644", True, 0o644, 0)]
        for name, as_nobody, mode, owner in cases:
            with self.subTest(name):
                if as_nobody and os.geteuid() != 0:
                    self.skipTest("needs root to run as nobody")
                self.new_dir()
                if as_nobody:
                    self.nobody_dir()
                old_chart, old_tally = b"old chart\r\n", tally(GOLDEN_COUNTS)
                write(self.path(CHART), old_chart, mode, owner)
                write(self.path(TALLY), old_tally, 0o644,
                      NOBODY if as_nobody else None)
                status, out, err = self.chart_now(AS_NOBODY if as_nobody else ())
                self.assert_report(out, b"Path/File access error")
                self.assertEqual((status, err), (75, b""))
                self.assertEqual(read(self.path(CHART)), old_chart)
                self.assertEqual(stat.S_IMODE(os.stat(self.path(CHART)).st_mode),
                                 mode)
                self.assertEqual(read(self.path(TALLY)), old_tally)
                self.assertFalse(self.exists(SCRATCH))

    def test_read_only_tally_keeps_counts(self):
        for as_nobody in (False, True):
            with self.subTest(as_nobody=as_nobody):
                if as_nobody and os.geteuid() != 0:
                    self.skipTest("needs root to run as nobody")
                self.new_dir()
                if as_nobody:
                    self.nobody_dir()
                old = tally(GOLDEN_COUNTS)
                write(self.path(TALLY), old, 0o444,
                      NOBODY if as_nobody else None)
                status, out, err = self.chart_now(AS_NOBODY if as_nobody else ())
                self.assert_report(out, b"Path/File access error")
                self.assertEqual((status, err), (75, b""))
                # The chart is complete; only the reset failed.
                self.assertEqual(read(self.path(CHART)), chart(GOLDEN_COUNTS))
                self.assertEqual(read(self.path(TALLY)), old)
                self.assertEqual(stat.S_IMODE(os.stat(self.path(TALLY)).st_mode),
                                 0o444)
                self.assertFalse(self.exists(SCRATCH))

    def test_lock_held_too_long(self):
        old_chart, old_tally = b"old chart\r\n", tally(GOLDEN_COUNTS)
        write(self.path(CHART), old_chart)
        write(self.path(TALLY), old_tally)
        holder = e2e.hold_lock(self.addCleanup, self.path(LOCK))
        with e2e.environment() as env:
            start = time.monotonic()
            process = self.start_chart(env)
            e2e.wait_until_waiting_for_lock(process, self.path(LOCK))
            # Held all along: the run gives up by itself, or hangs until
            # finish() fails it.
            status, out, err = self.finish(process)
            end = time.monotonic()
        holder.release()
        self.assert_report(out, b"Permission denied")
        self.assertEqual((status, err), (70, b""))
        self.assertGreater(end - start, 2.5)
        self.assertEqual(read(self.path(CHART)), old_chart)
        self.assertEqual(read(self.path(TALLY)), old_tally)
        self.assertFalse(self.exists(SCRATCH))

    def test_lock_released_in_time(self):
        write(self.path(TALLY), tally(GOLDEN_COUNTS))
        holder = e2e.hold_lock(self.addCleanup, self.path(LOCK))
        with e2e.environment(CHART_TIME) as env:
            start = time.monotonic()
            process = self.start_chart(env)
            e2e.wait_until_waiting_for_lock(process, self.path(LOCK))
            time.sleep(0.6)  # the lock stays held a while, well inside 3 s
            self.assertIsNone(process.poll(), "charted under a held lock")
            holder.release()
            self.assert_clean_end(*self.finish(process))
        self.assertGreater(time.monotonic() - start, 0.5)
        self.assertEqual(read(self.path(CHART)), chart(GOLDEN_COUNTS))
        self.assertEqual(read(self.path(TALLY)), ZERO_TALLY)


class RaceTest(ScratchTestCase):

    def test_calls_charted_or_kept_never_lost_or_doubled(self):
        # Two recorders per slot, each at its own time of day, six calls
        # each: twelve calls per slot in all, so every chart reads back.
        recorders = [("03:20:00", 1), ("05:10:00", 1), ("12:30:00", 4),
                     ("14:00:00", 4), ("21:15:00", 7), ("23:00:00", 7)]
        calls_each = 6
        write(self.path(TALLY), ZERO_TALLY)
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
                result = run([self.ticklog], self.dir,
                             clock=f"2027-02-01 {clock}")
                if result != (0, b"", b""):
                    failures.append((clock, result))
                time.sleep(rng.uniform(0.01, 0.06))

        threads = [threading.Thread(target=record, args=(clock,))
                   for clock, _ in recorders]
        for thread in threads:
            thread.start()
        try:
            while any(thread.is_alive() for thread in threads):
                result = run([self.daychart], self.dir)
                if result != (0, b"", b""):
                    failures.append(("DAYCHART", result))
                    break
                with progress:
                    charts.append(read(self.path(CHART)))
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
        left = tally_counts(read(self.path(TALLY)))
        recorded = [0] * 8
        for _, slot in recorders:
            recorded[slot] += calls_each
        self.assertEqual([a + b for a, b in zip(charted, left)], recorded,
                         f"charted {charted}, left {left}")
        self.assertFalse(self.exists(SCRATCH))


class KillTest(ScratchTestCase):

    def test_killed_run_keeps_counts_and_next_run_works(self):
        # Where the run dies (strace -P picks the file the call works on),
        # and whether the reset may have taken effect by then.
        cases = [
            ("chart write", SCRATCH, "write", 1, "old"),
            ("chart sync", SCRATCH, "fsync", 1, "old"),
            ("chart rename", None, "rename", 1, "old"),
            ("directory sync after the chart", ".", "fsync", 1, "old"),
            ("tally write", SCRATCH, "write", 2, "old"),
            ("tally sync", SCRATCH, "fsync", 2, "old"),
            ("rename", None, "rename", 2, "either"),
            ("directory sync after the rename", ".", "fsync", 2, "reset"),
        ]
        old = tally(GOLDEN_COUNTS)
        for name, target, call, when, outcome in cases:
            with self.subTest(name):
                self.new_dir()
                write(self.path(TALLY), old)
                select = []
                if target is not None:
                    select = ["-P", os.path.realpath(self.path(target))]
                # A sanitized build cannot check for leaks under strace.
                status, _, _ = run(
                    ["strace", "-f", "-o", "/dev/null", *select,
                     "-e", f"inject={call}:signal=SIGKILL:when={when}",
                     self.daychart],
                    self.dir, clock=CHART_TIME, asan_options="detect_leaks=0")
                self.assertEqual(status, -signal.SIGKILL)

                left = read(self.path(TALLY))
                if left == old:
                    self.assertIn(outcome, ("old", "either"))
                else:
                    self.assertIn(outcome, ("reset", "either"))
                    self.assertEqual(left, ZERO_TALLY)
                    self.assertEqual(read(self.path(CHART)),
                                     chart(GOLDEN_COUNTS))

                self.assert_clean_end(*self.chart_now())
                self.assertEqual(read(self.path(TALLY)), ZERO_TALLY)
                self.assertEqual(read(self.path(CHART)),
                                 chart(GOLDEN_COUNTS if left == old else [0] * 8))


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: daychart_e2e_test.py TICKLOG DAYCHART [unittest args]")
    TICKLOG = os.path.abspath(sys.argv.pop(1))
    DAYCHART = os.path.abspath(sys.argv.pop(1))
    unittest.main()
