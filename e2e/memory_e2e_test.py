#!/usr/bin/env python3
"""Both programs under every address-space limit that lets them start.

Usage: memory_e2e_test.py TICKLOG DAYCHART [unittest options]

Each program runs in a scratch directory with a tally (and, for DAYCHART, a
chart; TICKLOG also without a tally, where it raises and catches "File not
found") under an address-space limit (RLIMIT_AS, set in the child before
exec). The sweep starts at the lowest limit at which the loader starts the
program, found by bisection, and goes up one page at a time, the unit in
which the kernel counts, to 64 KiB past the first run that does its work.
Every run must either do its work or report "Out of memory" with status 7
and leave the tally as it was; an abort or any other signal fails.

Each sweep runs twice: with the C library's heap as it comes, which grows
by 128 KiB more than it is asked for, so that memory runs out at the first
allocations of a run; and with that padding off, so that it runs out in the
middle of a run too, with memory taken and files open.

The runs get an otherwise empty environment, so that the limits do not move
with the caller's. No clock library is preloaded: under these limits it
fails on its own (a crash, or status 1 from its shared-memory set-up), and
nothing here depends on the time of day.

Exits with 77, skipped, for programs built with AddressSanitizer, whose
shadow memory needs far more address space than any limit swept here.
"""

import os
import re
import resource
import subprocess
import sys
import time
import unittest

import e2e
from e2e import CHART, TALLY  # noqa: E402

TICKLOG = ""
DAYCHART = ""

PAGE = 4096
# The loader runs but finds no room for the C library. (Below some 600 KiB
# the kernel kills the process while it maps the program.)
SURELY_TOO_LITTLE = 1024 * 1024
SURELY_ENOUGH = 64 * 1024 * 1024
PAST_FIRST_SUCCESS = 64 * 1024

HEAPS = {
    "padded heap": {},
    "unpadded heap": {"GLIBC_TUNABLES": "glibc.malloc.top_pad=0"},
}

OLD = e2e.OLD_TALLY
EMPTY = e2e.ZERO_TALLY
OLD_CHART = b"last period's chart\r\n"


def counts_of(tally):
    """Returns the eight whole counts of tally bytes, None if malformed."""
    items = re.fullmatch(rb"( (\d+) \r\n){8}", tally)
    if not items:
        return None
    return [int(n) for n in re.findall(rb" (\d+) \r\n", tally)]


def run_limited(program, directory, limit, env):
    """Runs `program` in `env` under an address-space limit of `limit` bytes.

    Returns (status, stdout, stderr), or None if the program did not start:
    exec refused, or the loader gave up (status 127).
    """
    def limit_address_space():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    try:
        result = subprocess.run(
            [program], cwd=directory, env=env, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30,
            preexec_fn=limit_address_space)
    except OSError:
        return None  # exec itself found no room
    if result.returncode == 127:
        return None
    return result.returncode, result.stdout, result.stderr


class AddressSpaceLimitTest(unittest.TestCase):

    def setUp(self):
        self.dir = e2e.scratch_dir(self.addCleanup, prefix="memory-")

    def read(self, name):
        """Returns the bytes of file `name`, None if there is none."""
        try:
            with open(os.path.join(self.dir, name), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def run_at(self, program, limit, env, tally):
        """Runs `program` in a directory that holds only `tally`, if any,
        and for DAYCHART a chart."""
        for name in os.listdir(self.dir):
            os.remove(os.path.join(self.dir, name))
        chart = OLD_CHART if program == DAYCHART else None
        files = {TALLY: tally, CHART: chart}
        for name, content in files.items():
            if content is not None:
                with open(os.path.join(self.dir, name), "wb") as f:
                    f.write(content)
        return run_limited(program, self.dir, limit, env)

    def lowest_start(self, program, env, tally):
        """Returns the lowest page-aligned limit at which `program` starts."""
        self.assertIsNone(self.run_at(program, SURELY_TOO_LITTLE, env, tally))
        self.assertEqual(0, self.run_at(program, SURELY_ENOUGH, env, tally)[0])
        low, high = SURELY_TOO_LITTLE // PAGE, SURELY_ENOUGH // PAGE
        while high - low > 1:  # no start at low pages, a start at high
            middle = (low + high) // 2
            if self.run_at(program, middle * PAGE, env, tally) is None:
                low = middle
            else:
                high = middle
        return high * PAGE

    def check_run(self, where, name, outcome, tally, did_work):
        """Checks one run; returns whether it did its work."""
        self.assertIsNotNone(outcome, f"{where}: did not start")
        status, stdout, stderr = outcome
        self.assertIn(status, (0, 7), f"{where}: status {status}, {stderr!r}")
        self.assertEqual(b"", stderr, where)
        if status == 7:
            self.assertEqual(e2e.report_message(name, stdout),
                             "Out of memory", f"{where}: {stdout!r}")
            self.assertEqual(tally, self.read(TALLY), f"{where}: tally")
            return False
        self.assertEqual(b"", stdout, where)
        did_work(where)
        return True

    def sweep(self, program, tally, did_work):
        """Sweeps the limits for `program` over `tally` (None: no tally) with
        each heap; `did_work` checks the files after a run that exits 0."""
        name = os.path.basename(program)
        case = f"{'over a' if tally else 'no'} tally"
        for heap, env in HEAPS.items():
            with self.subTest(heap=heap, case=case):
                started = time.monotonic()
                start = self.lowest_start(program, env, tally)
                limit, end, runs, reports = start, None, 0, 0
                while end is None or limit <= end:
                    outcome = self.run_at(program, limit, env, tally)
                    where = f"{name} ({heap}, {case}), limit {limit} bytes"
                    if not self.check_run(where, name, outcome, tally,
                                          did_work):
                        reports += 1
                    elif end is None:
                        end = limit + PAST_FIRST_SUCCESS
                    runs += 1
                    limit += PAGE
                # The sweep went through the limits where memory runs out.
                self.assertGreater(reports, 0)
                print(f"{name} ({heap}, {case}):"
                      f" {runs} runs from {start} to {limit - PAGE} bytes in"
                      f" steps of {PAGE}, {reports} reporting Out of memory,"
                      f" {time.monotonic() - started:.1f} s", file=sys.stderr)

    def test_call_recorder_counts_the_call_or_reports_out_of_memory(self):
        for tally in (OLD, None):
            old = counts_of(tally or EMPTY)

            def counted_one_call(where):
                new = counts_of(self.read(TALLY) or b"")
                self.assertIsNotNone(new, where)
                self.assertEqual(sum(old) + 1, sum(new), where)
                self.assertTrue(all(n >= o for o, n in zip(old, new)), where)

            self.sweep(TICKLOG, tally, counted_one_call)

    def test_chart_generator_charts_and_resets_or_reports_out_of_memory(self):
        def charted_and_reset(where):
            self.assertEqual(EMPTY, self.read(TALLY), where)
            self.assertIn(b"3-HOUR INTERVALS", self.read(CHART), where)

        self.sweep(DAYCHART, OLD, charted_and_reset)


if __name__ == "__main__":
    TICKLOG, DAYCHART = (os.path.abspath(p) for p in sys.argv[1:3])
    del sys.argv[1:3]
    if any(e2e.built_with_address_sanitizer(p) for p in (TICKLOG, DAYCHART)):
        print("skipped: built with AddressSanitizer, which cannot run under"
              " an address-space limit of a few megabytes")
        sys.exit(77)
    unittest.main()
