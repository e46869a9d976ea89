#!/usr/bin/env python3
"""Soak test of TICKLOG and DAYCHART: racing runs, some of them killed.

Usage: soak_test.py TICKLOG DAYCHART [--rounds N] [--kill-share F] [--seed S]

Eight recorder workers and a chart maker run at once in one scratch
directory. In each round every slot gets from 1 to 12 recorder runs, their
clock set through libfaketime, dealt out to the workers in random order; a
share of these runs is killed with SIGKILL at a random moment. Meanwhile
charts are made one after another (never killed), and each is read back by
counting its bar pieces. Once the round's recorders are done, the tally is
read as it stands and a last chart closes the round.

A slot never gets more than 12 calls within a round and every round ends
with a chart, so no chart holds a bar above 12 and every chart reads back.

Checked: every chart and every tally read while the runs race is complete;
per round and slot, the calls charted lie between the recorder runs that
exited 0 and the recorder runs that started; the tally left before the
closing chart is what that chart shows; no "DAYCHART.TMP" survives a clean
run; every run not killed exits 0. Exits 1 on the first failed round.
"""

import argparse
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ProcessPoolExecutor

import e2e

SLOTS = 8
RECORDERS = 8
MOST_PER_SLOT = 12  # the tallest bar a chart can be read back from
# Kills come after a delay of up to this many lone run times, so that they
# fall before, during and after the run's work alike; racing runs take
# longer than a lone one.
KILL_WINDOW = 1.5

TALLY, SCRATCH, CHART = e2e.TALLY, e2e.SCRATCH, e2e.CHART

# A tally as the programs write it, whole counts only in this test.
TALLY_FORM = re.compile(rb"(?: (\d+) \r\n){8}")
LINE = re.compile(rb" (\d+) \r\n")
PIECE = re.compile(rb"\x1b\[(\d+);(\d+)H\x1b\[1;33;40m(\xdb{3}|\xdc{3})")


class Failure(Exception):
    pass


def recorder_env(slot):
    """The environment of a recorder run whose clock reads mid-`slot`,
    valid until the run has ended, killed or not."""
    return e2e.environment("2026-12-22 %02d:30:00" % (3 * (slot - 1) + 1))


def read_tally(directory):
    """Returns the eight counts of the tally, or fails if it is torn."""
    with open(os.path.join(directory, TALLY), "rb") as f:
        data = f.read()
    if not TALLY_FORM.fullmatch(data):
        raise Failure(f"the tally does not read: {data!r}")
    return [int(n) for n in LINE.findall(data)]


def chart_counts(chart):
    """Returns the counts a chart shows: a bar of n, for n from 1 to 12, is
    n - 1 full pieces and a half-block top."""
    if not (chart.startswith(b"\x1b[2J\r\n")
            and chart.endswith(b"\x1b[19;1H\r\n")):
        raise Failure(f"incomplete chart of {len(chart)} bytes")
    full = [0] * SLOTS
    tops = [0] * SLOTS
    for piece in PIECE.finditer(chart):
        row, column = int(piece[1]), int(piece[2])
        slot = (column - 10) // 9
        if (column - 10) % 9 or not 0 <= slot < SLOTS or tops[slot] \
                or row != 14 - full[slot]:
            raise Failure(f"stray bar piece at {row};{column}")
        if piece[3][0] == 0xDB:
            full[slot] += 1
        else:
            tops[slot] += 1
    if any(f and not t for f, t in zip(full, tops)):
        raise Failure(f"a bar without a top: full pieces {full}")
    return [f + t for f, t in zip(full, tops)]


def record_runs(ticklog, directory, runs):
    """Runs TICKLOG once per (slot, kill delay) of `runs`, killing the run
    with SIGKILL after the delay where there is one; returns the runs
    started and the runs that exited 0, per slot.

    Each recorder worker is a process of its own, so that the delays hold:
    threads sharing one interpreter lock wake too late to hit a run of a
    few milliseconds."""
    started = [0] * SLOTS
    exited_0 = [0] * SLOTS
    for slot, delay in runs:
        started[slot - 1] += 1
        with recorder_env(slot) as env:
            run = subprocess.Popen(
                [ticklog], cwd=directory, env=env, stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if delay is not None:
                time.sleep(delay)
                run.send_signal(signal.SIGKILL)  # a no-op once it has ended
            output = run.communicate(timeout=60)[0]
        if run.returncode == 0:
            exited_0[slot - 1] += 1
        elif not (delay is not None and run.returncode == -signal.SIGKILL):
            raise Failure(f"TICKLOG in slot {slot} exited {run.returncode}: "
                          f"{output!r}")
    return started, exited_0


def make_chart(daychart, directory):
    """Makes a chart, returns the counts it shows."""
    result = e2e.run([daychart], directory)
    if result.returncode != 0:
        raise Failure(f"DAYCHART exited {result.returncode}: "
                      f"{result.stdout!r}")
    with open(os.path.join(directory, CHART), "rb") as f:
        return chart_counts(f.read())


def soak_round(pool, ticklog, daychart, directory, runs):
    """Races the recorder runs `runs` against charts made one after another;
    returns (started, exited 0, charted) per slot, the charts made, and
    whether a killed run had left a scratch file for the closing chart."""
    jobs = [pool.submit(record_runs, ticklog, directory, runs[i::RECORDERS])
            for i in range(RECORDERS)]
    charted = [0] * SLOTS
    charts = 1  # counting the closing one
    while not all(job.done() for job in jobs):
        charts += 1
        charted = [c + n for c, n in zip(charted,
                                         make_chart(daychart, directory))]
        read_tally(directory)  # never torn, even mid-race
        time.sleep(random.uniform(0, 0.01))
    results = [job.result() for job in jobs]  # raises a worker's Failure
    started = [sum(r[0][slot] for r in results) for slot in range(SLOTS)]
    exited_0 = [sum(r[1][slot] for r in results) for slot in range(SLOTS)]

    left = read_tally(directory)
    scratch_left = os.path.exists(os.path.join(directory, SCRATCH))
    closing = make_chart(daychart, directory)
    if closing != left:
        raise Failure(f"the tally held {left}, the chart shows {closing}")
    if os.path.exists(os.path.join(directory, SCRATCH)):
        raise Failure(f"{SCRATCH} survived a clean run")
    if read_tally(directory) != [0] * SLOTS:
        raise Failure("the chart did not reset the tally")
    charted = [c + n for c, n in zip(charted, closing)]
    for slot in range(SLOTS):
        if not exited_0[slot] <= charted[slot] <= started[slot]:
            raise Failure(
                f"slot {slot + 1}: {charted[slot]} calls charted, "
                f"{exited_0[slot]} runs exited 0, {started[slot]} started")
    return started, exited_0, charted, charts, scratch_left


def typical_run_seconds(ticklog):
    """Returns the median time of a lone TICKLOG run, to aim the kills."""
    directory = tempfile.mkdtemp(prefix="daychart-soak-", dir="/tmp")
    try:
        times = []
        for _ in range(15):
            with recorder_env(1) as env:
                run = subprocess.Popen([ticklog], cwd=directory, env=env,
                                       stdin=subprocess.DEVNULL)
                start = time.monotonic()  # from here on a kill can reach it
                if run.wait() != 0:
                    raise SystemExit(f"TICKLOG alone exited {run.returncode}")
                times.append(time.monotonic() - start)
        return statistics.median(times)
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("ticklog")
    parser.add_argument("daychart")
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--kill-share", type=float, default=0.3,
                        help="share of the recorder runs to kill")
    parser.add_argument("--seed", type=int, default=random.randrange(10**6),
                        help="picks the runs, their slots and kill delays")
    args = parser.parse_args()
    ticklog = os.path.abspath(args.ticklog)
    daychart = os.path.abspath(args.daychart)
    plans = random.Random(args.seed)

    typical = typical_run_seconds(ticklog)
    directory = tempfile.mkdtemp(prefix="daychart-soak-", dir="/tmp")
    with open(os.path.join(directory, TALLY), "wb") as f:
        f.write(b" 0 \r\n" * SLOTS)  # so the first chart has a tally
    print(f"soak: seed {args.seed}, a lone TICKLOG run takes "
          f"{typical * 1000:.1f} ms, in {directory}")
    began = time.monotonic()
    # Recorder runs started and exited 0, calls charted, scratch files found.
    totals = [0, 0, 0, 0]
    try:
        with ProcessPoolExecutor(RECORDERS) as pool:
            for number in range(1, args.rounds + 1):
                runs = []
                for slot in range(1, SLOTS + 1):
                    for _ in range(plans.randint(1, MOST_PER_SLOT)):
                        kill = plans.random() < args.kill_share
                        delay = plans.uniform(0, KILL_WINDOW * typical)
                        runs.append((slot, delay if kill else None))
                plans.shuffle(runs)
                started, exited_0, charted, charts, scratch_left = \
                    soak_round(pool, ticklog, daychart, directory, runs)
                totals = [a + sum(b) for a, b in zip(
                    totals, (started, exited_0, charted, [scratch_left]))]
                print(f"round {number}: {sum(started)} recorder runs, "
                      f"{sum(started) - sum(exited_0)} killed, {charts} "
                      f"charts; per slot: started {started}, charted "
                      f"{charted}, exited 0 {exited_0}")
    except Failure as failure:
        print(f"FAILED (seed {args.seed}, files kept in {directory}): "
              f"{failure}")
        return 1
    shutil.rmtree(directory, ignore_errors=True)
    print(f"soak passed in {time.monotonic() - began:.1f} s: {totals[0]} "
          f"recorder runs, {totals[0] - totals[1]} killed, "
          f"{totals[2]} calls charted; {totals[3]} rounds ended with a "
          f"scratch file from a killed run, which the closing chart removed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
