#!/usr/bin/env python3
"""Crash-state explorer: what a power loss may leave of a run's files.

Usage: crash_states_test.py TICKLOG DAYCHART [--nodes | --ext4]

Each scenario runs a command (TICKLOG or DAYCHART; any command line, a
shell script too, is recorded as its whole process tree) under
`strace -f -y -X raw -xx -s 1048576` in a scratch directory, with a fixed
clock, and parses its system calls into operations on the paths under the
directory; what it does elsewhere is not modelled. The scenarios: TICKLOG
with no tally, over one, beside a leftover DAYCHART.TMP; DAYCHART with no
chart, over one; the sysop's archive script (examples/daychart-archive),
from a stats directory with an archive directory beside it, whose own rule
is that the tally is reset only once its counts and their chart are kept
whole in the day's directory; and runs that fail before they replace a
file: TICKLOG whose write fails with ENOSPC, whose fsync fails with EIO,
or that is killed after its write, DAYCHART whose first write fails with
ENOSPC (strace injects each; with --nodes, the node's TICKLOG whose fsync
fails). They run as the test's user under umask 022, and the tally
and chart are laid down as a sysop lays them down for a group: mode 0660, a
group of their own (only as root: another user keeps its own group) and an
ACL entry (where /tmp takes ACLs). With --nodes (root only, else skipped
with status 77) TICKLOG and DAYCHART run instead as node user 65534 under
umask 077 in a directory of a spare group (2770) where the tally and chart
stand but no lock, and the next runs there are another node user's, of the
same group: whatever the crash leaves must not shut the other nodes out.
As root, the scenarios of the test's user whose laid-down files let a
member of the group run (the tally, and the chart if the run charts) run in
the group's directory too, and the next runs there are the test's user's
and then, in a state laid down afresh, node user 65533's of the group,
under umask 077, as in the node scenarios: a state that only root can go
on from fails. As another user the files' group is the user's own and
only the user runs next.

The run's system calls are parsed into operations (crash/trace.py says
which calls are modelled and how); replaying them must give the
directory the run left (bytes, modes, owners, groups, ACLs), a run that
touches the files with a call not modelled fails the test, and every
recorded run must exit 0. The files start out durable. The models of
crash/models.py say what a crash after the first k of the n operations
may leave: P (any prefix), U (only what a sync orders: a file's fsync
its data and attributes, a directory's fsync the names in it, nothing
more), T (U with unsynced writes torn or as zeros of their length, the
size on disk before the data), O (ext4 data=ordered), OR (O with
auto_da_alloc) and W (ext4 data=writeback: unsynced writes whole, torn or
zeros, with no rename heuristic). Every state of every model is checked.

States are told apart by content: names, bytes, modes, owners, groups and
ACLs; a file whose directory is not in a state is not in it either. Each
state is laid down as a directory (and checked to read back as modelled),
and the next TICKLOG and then DAYCHART run there, with the same clock. Checked for every state:
  reads     the tally, if any, is eight counts; the next TICKLOG exits 0 and
            adds its one call to exactly those counts; DAYCHART then exits 0.
  atomic    the tally and the chart are each the old or the new one, byte
            for byte and attribute for attribute (none only if there was
            none): no earlier call is lost, no call counted twice, no file
            left with another's mode, owner, group or ACL, no partial chart.
  reset     a reset tally (the new one, where it differs from the old) comes
            only with the run's whole chart beside it.
  complete  every state of a crash after a run's last operation is the
            directory the run left: a run that exited 0 lost nothing. For a
            failed run, every such state holds the old tally and chart
            whole: a failure before a file is replaced changes nothing.
A scenario may add checks of its own. A state may legitimately leave a
DAYCHART.TMP (the next run removes it), no lock (the next run makes one),
the call of an unfinished TICKLOG run not counted, and, beside a tally not
yet reset, the old chart or the whole new one (its calls are then charted
again by the next run; no update of two files can avoid that).

The self-check edits the recorded operations and requires the checks to
fail, under the models named: the new tally's fsync dropped (U, T, O, W:
OR, like ext4 data=ordered, writes a file renamed over another out with
the rename) and the new chart's (U, T, O, OR, W); the tally and the chart each written in place,
truncated and rewritten, instead of a scratch file renamed over it (every
model); their mode, owner, group and ACL given after the rename instead of
before it (every model); for the node scenarios, the lock made with the
umask's mode before its fchmod (every model); the new tally and the new
chart left with the mode and owner they are made with, a build that
carries nothing over (every model; only a next run by a node of the group
sees it, as no check compares the new file with the old); for each run
failed by an error, the failure ignored, the unfailed run's operations without the
failed call's (every model: the old tally or chart replaced by one
written in part, or not synced). An edit that finds no rename
over its file fails the test, saying so (a build that writes in place);
one made after the edit that writes the tally in place shows that it
would.

With --ext4 (root only, else skipped with status 77; skipped too where no
ext4 image can be made and mounted on a loop device) the scenarios of the
test's user run on a real ext4 instead (one of more than one process is
skipped there, saying so): a 16 MiB image, every table made by mkfs,
mounted with commit=600 (so that only the runs' fsyncs commit) through a
loop device with direct I/O, so that the image file holds what ext4 has
written to its disk and nothing of the page cache. For each call of the
recorded run that made an operation, the run is repeated on a fresh copy
of the image and held by a SIGSTOP that strace injects at that call (its
count among the run's calls of that name; the call completes before the
stop), the image is copied with O_DIRECT, the run killed, and the copy
mounted, so that its journal replays: a power cut at that moment. Once
more after the run's end. Each state must pass the four checks and be one
of its mount's model at that crash point. The mounts, side by side:
  data=ordered                    (model OR) as most systems mount ext4.
  data=journal                    (model J) data committed with the names.
  data=writeback,noauto_da_alloc  (model W) no data order at all, and no
                                  early flush of a file renamed over
                                  another, which in data=ordered hides a
                                  missing fsync before that rename.
Its self-check makes the last fsync of the directory, and the new tally's
fsync before its rename, do nothing (strace inject retval=0) and requires
the state after the run to fail the checks: ext4 does leave the old tally,
or an empty new one. The tally's fsync is left out where ext4 makes up for
it: under data=journal, and under data=ordered where the tally is renamed
over the old one (auto_da_alloc); data=writeback,noauto_da_alloc shows it
missing there too.

To add a scenario, give `scenarios()` a Scenario: its name, its command
(the words TICKLOG and DAYCHART stand for the programs, which a script
finds in $TICKLOG and $DAYCHART), the files and directories laid down
before it, where it works (the tally's directory: the checks and the next
runs look there), and a `check` of its own rules if the four above do not
say them all. A script runs as `("sh", "-c", SCRIPT)`, its paths relative
to where it works (say "stats", beside an "archive" laid down with it);
the directories it makes with mkdir are modelled, and so is what cp and
cat copy, as long as they copy from files under the directory.

Exits 1 if a check fails or the self-check misses a fault.
"""

import collections
import contextlib
import dataclasses
import os
import re
import stat
import subprocess
import sys
import time
from concurrent.futures import ProcessPoolExecutor

import e2e
from crash.files import (ACL, GROUP_OBJ, MASK, NO_ID, OTHER, USER, USER_OBJ,
                         File, acl_value)
from crash.models import EXPLORE
from crash.ops import SYNCS, Op, Tree, replay
from crash.trace import TRACED, parse
from e2e import CHART, LOCK, NOBODY, SCRATCH, TALLY

CLOCK = e2e.AT_13_05
CLOCK_SLOT = 5
# J (data=journal) is only what ext4 is held to: its states are all P's.
MODELS = ("P", "U", "T", "O", "OR", "W")

OLD_COUNTS = [3, 0, 1, 0, 7, 0, 0, 2]
OLD_TALLY = b"".join(b" %d \r\n" % n for n in OLD_COUNTS)
OLD_CHART = b"\x1b[2J\r\nyesterday's chart\r\n"

# The node users of the shared scenarios: one records, the other runs next.
NODE = NOBODY
OTHER_NODE = e2e.OTHER_NOBODY


ROOT = os.geteuid() == 0
# The board's group: a spare one, as only root may give files to it.
GROUP = e2e.unused_gid() if ROOT else os.getegid()


# The node users' group may use the files, and the other node by name too.
SAMPLE_ACL = acl_value([(USER_OBJ, 6, NO_ID), (USER, 6, OTHER_NODE),
                        (GROUP_OBJ, 6, NO_ID), (MASK, 6, NO_ID),
                        (OTHER, 0, NO_ID)])


def takes_acls():
    with contextlib.ExitStack() as cleanup:
        probe = os.path.join(e2e.scratch_dir(cleanup.callback), "probe")
        with open(probe, "wb"):
            pass
        try:
            os.setxattr(probe, ACL, SAMPLE_ACL)
            return True
        except OSError:
            return False


@dataclasses.dataclass(frozen=True)
class Scenario:
    """One recorded run. `argv` names the programs TICKLOG and DAYCHART by
    those words (a script finds them as "$TICKLOG" and "$DAYCHART") and may
    be any command: a shell script is recorded as its whole process tree.
    `files` are what stands in the scratch directory before it (names
    relative to it, "a/b" in a subdirectory "a", which is a File of data
    None). Everything the run does under the directory is modelled,
    nothing outside it. `check(rec, state)` may add the problems of a state
    that the run's own rules make (a list of strings)."""
    name: str
    argv: tuple
    files: dict
    cwd: str = "."  # where the run and the next runs work
    # As node user NODE in the group's 2770 directory under umask 077, the
    # next runs as OTHER_NODE of the group; else as the test's user.
    node: bool = False
    check: object = None
    # A failed run: strace makes the call (name, its count in the run)
    # fail or kills the run there ("error=ENOSPC", "signal=SIGKILL"). The
    # failure comes before any file is replaced: the run must leave the
    # old files whole. `base` names the scenario of the same run unfailed.
    fails: tuple = None
    base: str = None

    @property
    def umask(self):
        return 0o077 if self.node else 0o022

    @property
    def others_next(self):
        """Whether a node user of the board's group runs next too, after
        the test's user: where the files laid down let a member run (only
        root gives them the group): the tally, and the chart if the run
        charts. A chart the test's user makes under umask 022 is its own,
        which the programs rightly refuse in the group's directory."""
        return ROOT and not self.node and self.path(TALLY) in self.files \
            and (self.path(CHART) in self.files
                 or "DAYCHART" not in " ".join(self.argv))

    @property
    def grouped(self):
        """Whether it runs in the group's 2770 directory."""
        return self.node or self.others_next

    def path(self, name):
        return os.path.normpath(os.path.join(self.cwd, name))


# The sysop's archive script, run as cron runs it: from the stats directory,
# the archive beside it, DAYCHART found on PATH.
ARCHIVE_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                              os.pardir, "examples", "daychart-archive")
ARCHIVED = "archive/" + CLOCK.split()[0]  # the day's directory


def archived(rec, state):
    """The archive's own rule: the tally is reset only once the counts it
    held are kept, whole, in the day's directory."""
    files, new = dict(state), dict(rec.final)
    tally = rec.scenario.path(TALLY)
    if files.get(tally) != new[tally]:
        return []
    kept = files.get(ARCHIVED + "/COUNTS.DAT")
    chart = files.get(ARCHIVED + "/" + CHART)
    if kept is None or kept.data != OLD_TALLY:
        return ["the tally is reset before its counts are kept"]
    if chart != new[ARCHIVED + "/" + CHART]:
        return ["the tally is reset before the kept chart is whole"]
    return []


def scenarios(acl):
    me = os.geteuid()
    lock = File(b"", 0o444, me, GROUP, b"")

    def kept(data):  # a file as the sysop laid it down for the group
        return File(data, 0o660, me, GROUP, SAMPLE_ACL if acl else b"")

    tally, chart = kept(OLD_TALLY), kept(OLD_CHART)
    ticklog, daychart = ("TICKLOG",), ("DAYCHART",)
    return [
        Scenario("TICKLOG, no tally", ticklog, {}),
        ticklog_over := Scenario("TICKLOG over a tally", ticklog,
                                 {TALLY: tally, LOCK: lock}),
        Scenario("TICKLOG, leftover scratch", ticklog,
                 {TALLY: tally, LOCK: lock, SCRATCH: kept(b" 9 \r\n 9")}),
        Scenario("DAYCHART, no chart", daychart, {TALLY: tally, LOCK: lock}),
        daychart_over := Scenario("DAYCHART over a chart", daychart,
                                  {TALLY: tally, LOCK: lock, CHART: chart}),
        Scenario("the archive script",
                 ("sh", "-c", 'PATH="${DAYCHART%/*}:$PATH" exec python3 "$0" '
                  '. ../archive', ARCHIVE_SCRIPT),
                 {"stats": File(None, 0o2770, me, GROUP, b""),
                  "archive": File(None, 0o755, me, GROUP, b""),
                  "stats/" + TALLY: tally, "stats/" + LOCK: lock,
                  "stats/" + CHART: chart},
                 cwd="stats", check=archived),
        # Failed runs: a full disk, a disk error, a kill.
        failed(ticklog_over, ("write", 1, "error=ENOSPC")),
        failed(ticklog_over, ("fsync", 1, "error=EIO")),
        failed(ticklog_over, ("write", 1, "signal=SIGKILL")),
        failed(daychart_over, ("write", 1, "error=ENOSPC")),
        # No lock: the one the node makes must let the other in.
        Scenario("TICKLOG as a node", ticklog, {TALLY: tally, CHART: chart},
                 node=True),
        Scenario("DAYCHART as a node", daychart,
                 {TALLY: tally, CHART: chart}, node=True),
        failed(Scenario("TICKLOG as a node", ticklog,
                        {TALLY: tally, CHART: chart}, node=True),
               ("fsync", 1, "error=EIO")),
    ]


def failed(scenario, fails):
    call, count, how = fails
    what = f"killed after its {call}" if how.startswith("signal=") else \
        f"its {call} fails with {how.partition('=')[2]}"
    return dataclasses.replace(scenario, name=f"{scenario.name}, {what}",
                               fails=fails, base=scenario.name)




@dataclasses.dataclass
class Recording:
    name: str
    scenario: Scenario
    initial: dict  # name: File
    ops: list
    final: tuple  # the state the run left


def new_directory(cleanup, grouped, prefix):
    """A scratch directory; `grouped`, the group's (2770)."""
    directory = os.path.realpath(e2e.scratch_dir(cleanup.callback,
                                                 prefix=prefix))
    if grouped:
        as_group(directory)
    return directory


def as_group(directory):
    os.chown(directory, 0, GROUP)
    os.chmod(directory, 0o2770)


def lay_down(directory, files):
    for name, f in sorted(files.items()):  # a directory before its files
        path = os.path.join(directory, name)
        if f.data is None:
            os.mkdir(path)
        else:
            with open(path, "xb") as out:
                out.write(f.data)
        st = os.stat(path)
        if (st.st_uid, st.st_gid) != (f.uid, f.gid):
            os.chown(path, f.uid, f.gid)
        if f.acl:
            os.setxattr(path, ACL, f.acl)
        os.chmod(path, f.mode)  # after the ACL, whose mask it sets


def scan(directory):
    files = {}
    for top, subdirs, names in os.walk(directory):
        for name in subdirs + names:
            path = os.path.join(top, name)
            st = os.lstat(path)
            try:
                acl = os.getxattr(path, ACL, follow_symlinks=False)
            except OSError:
                acl = b""
            data = None if stat.S_ISDIR(st.st_mode) else e2e.read(path)
            files[os.path.relpath(path, directory)] = File(
                data, stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid, acl)
    return files


def as_node(uid):
    return e2e.as_user(uid, GROUP, "--clear-groups")


def record(scenario, programs):
    with contextlib.ExitStack() as cleanup:
        directory = new_directory(cleanup, scenario.grouped,
                                  "daychart-crash-")
        lay_down(directory, scenario.files)
        # Out of the directory: the trace would be one of its files.
        trace = os.path.join(
            e2e.scratch_dir(cleanup.callback, prefix="daychart-trace-"),
            "trace")
        argv = [programs.get(a, a) for a in scenario.argv]
        user = (os.geteuid(), os.getegid())
        if scenario.node:
            argv, user = as_node(NODE) + argv, (NODE, GROUP)
        # A sanitized build cannot check for leaks under strace.
        with e2e.environment(CLOCK, asan_options="detect_leaks=0") as env:
            preload = env.pop("LD_PRELOAD")  # for the program, not strace
            env.update(programs)  # for a script: "$TICKLOG"
            inject = []
            if scenario.fails:
                call, count, how = scenario.fails
                inject = ["-e", f"inject={call}:{how}:when={count}"]
            run = subprocess.run(
                ["strace", "-f", "-y", "-X", "raw", "-xx", "-s", "1048576",
                 "-q", "-e", "signal=none", "-o", trace,
                 "-e", "trace=" + TRACED, "-E", "LD_PRELOAD=" + preload]
                + inject + argv, cwd=os.path.join(directory, scenario.cwd), env=env,
                stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                umask=scenario.umask)
        # A failed run ends as its failure ends it; the checks judge it.
        if run.returncode != 0 and not scenario.fails:
            raise SystemExit(f"{scenario.name}: the run exited "
                             f"{run.returncode}: {run.stdout!r} "
                             f"{run.stderr!r}")
        ops, replayed = parse(e2e.read(trace).decode(), directory,
                              scenario.files, user, scenario.umask,
                              os.path.join(directory, scenario.cwd))
        final = Tree(scan(directory)).state()
        if replayed != final:
            raise SystemExit(f"{scenario.name}: the operations parsed replay "
                             f"to {replayed}, the run left {final}")
        return Recording(scenario.name, scenario, dict(scenario.files), ops,
                         final)


def next_runs(job):
    """Lays down a state, runs TICKLOG and then DAYCHART there; returns
    their statuses, the tally TICKLOG left, and whether the state was laid
    down as it is."""
    state, grouped, cwd, node, ticklog, daychart = job
    with contextlib.ExitStack() as cleanup:
        directory = new_directory(cleanup, grouped, "daychart-state-")
        lay_down(directory, dict(state))
        laid = Tree(scan(directory)).state() == state
        work = os.path.join(directory, cwd)

        def run(program):
            argv = as_node(node) + [program] if node else [program]
            return e2e.run(argv, work, clock=CLOCK,
                           umask=0o077 if node else 0o022).returncode

        ticked = run(ticklog)
        tally = scan(work).get(TALLY, File(b"", 0, 0, 0, b"")).data
        return (ticked, run(daychart)), tally, laid


def jobs(rec, state):
    """What next_runs needs of a state of a recording, but the programs:
    one for each user who runs next (the node user, None for the test's
    user)."""
    s = rec.scenario
    return [(state, s.grouped, s.cwd, node) for node in
            ([OTHER_NODE] if s.node else [None])
            + ([OTHER_NODE] if s.others_next else [])]


def run_next(jobs, programs):
    """{job: the outcome of next_runs there}, on every core."""
    with ProcessPoolExecutor(len(os.sched_getaffinity(0))) as pool:
        return dict(zip(jobs, pool.map(
            next_runs, [j + (programs["TICKLOG"], programs["DAYCHART"])
                        for j in jobs], chunksize=4)))


TALLY_FORM = re.compile(rb"(?: -?\d+ \r\n){8}")


def counts(tally):
    if tally is None or not TALLY_FORM.fullmatch(tally):
        return None
    return [int(n) for n in re.findall(rb"-?\d+", tally)]


def attributes(f):
    return f"{f.mode:04o} {f.uid}:{f.gid}{' with ACL' if f.acl else ''}"


def label(f, old, new):
    """What a file of a state is: absent, the old or the new one, or their
    bytes with other attributes, or other bytes."""
    if f is None or f in (old, new):
        return "absent" if f is None else "old" if f == old else "new"
    same = [word for word, g in (("old", old), ("new", new))
            if g and g.data == f.data]
    if same:
        return f"{same[-1]} bytes, {attributes(f)}"
    return "empty" if not f.data else f"{len(f.data)} other bytes"


def describe(rec, state):
    files, new = dict(state), dict(rec.final)
    words = []
    for name in (TALLY, CHART, SCRATCH, LOCK):
        name = rec.scenario.path(name)
        what = label(files.get(name), rec.initial.get(name), new.get(name))
        if name != rec.scenario.path(LOCK) or what not in ("old", "new"):
            words.append(f"{name[-3:]} {what}")
    return ", ".join(words)


def next_problems(held, outcome):
    """What is wrong with the next runs on a tally of counts `held`."""
    found = []
    (tick, chart), after, laid = outcome
    if not laid:
        found.append("the state cannot be laid down as modelled")
    if tick != 0:
        found.append(f"the next TICKLOG exits {tick}")
    elif held is not None:
        if counts(after) != [n + (s == CLOCK_SLOT - 1)
                             for s, n in enumerate(held)]:
            found.append("the next TICKLOG does not add one call to it")
    if chart != 0:
        found.append(f"DAYCHART after it exits {chart}")
    return found


def problems(rec, state, outcomes, final_crash):
    """What is wrong with a state, given {job: outcome} of its next runs."""
    files, new = dict(state), dict(rec.final)
    tally_name, chart_name = rec.scenario.path(TALLY), rec.scenario.path(CHART)
    tally = files.get(tally_name)
    found = []
    held = [0] * 8 if tally is None else counts(tally.data)
    if held is None:
        found.append("the tally does not read as eight counts")
    for j in jobs(rec, state):
        who = f"as node {j[3]} of the group, " \
            if j[3] and not rec.scenario.node else ""
        found += [who + p for p in next_problems(held, outcomes[j])]
    for name, what in ((tally_name, "tally"), (chart_name, "chart")):
        if files.get(name) not in (rec.initial.get(name), new.get(name)):
            found.append(f"the {what} is neither the old one nor the new one")
    if chart_name in new and tally == new.get(tally_name) \
            != rec.initial.get(tally_name) \
            and files.get(chart_name) != new[chart_name]:
        found.append("the tally is reset without the run's whole chart")
    if final_crash and rec.scenario.fails:
        if any(files.get(name) != rec.initial.get(name)
               for name in (tally_name, chart_name)):
            found.append("a crash after a failed run finds the tally or the "
                         "chart changed")
    elif final_crash and state != rec.final:
        found.append("a crash after the last call of a run that exited 0 "
                     "loses some of it")
    if rec.scenario.check:
        found += rec.scenario.check(rec, state)
    return found


def explore(rec):
    """{model: {state: (k, durable)}} and, per model, the states of a crash
    after the last operation."""
    found, finals = {}, {}
    for model in MODELS:
        states, last = {}, set()
        for k, durable in EXPLORE[model](rec.ops):
            state = replay(rec.initial, rec.ops, durable)
            if k == len(rec.ops) and state not in last:
                last.add(state)  # the witness a failure of "complete" needs
                states[state] = (k, tuple(durable))
            states.setdefault(state, (k, tuple(durable)))
        found[model], finals[model] = states, last
    return found, finals


def witness(rec, k, durable):
    parts = {c[0]: c[1] for c in durable if not isinstance(c, int)}
    whole = {c for c in durable if isinstance(c, int)}
    lost = [i for i in range(k) if i not in whole
            and rec.ops[i].kind not in SYNCS | {"close"}]
    where = f"crash after #{k - 1} {rec.ops[k - 1]}" if k else "crash at once"
    return where + ("; not durable: " + ", ".join(
        f"#{i} {rec.ops[i]}" + (f" (only {parts[i]})" if i in parts else "")
        for i in lost) if lost else "")


# The self-check's edits of a recording: each returns the edited operations
# or raises Unprotected where the run lacks the steps it changes.
class Unprotected(Exception):
    pass


def replacement(rec, target):
    """The rename of a new file over `target`."""
    target = rec.scenario.path(target)
    rename = next((o for o in rec.ops if o.kind == "rename"
                   and o.dst == target), None)
    if rename is None:
        raise Unprotected(f"no file is renamed over {target}")
    return rename


def without_fsync(rec, target):
    renamed = replacement(rec, target).ino
    return [o for o in rec.ops if not (o.kind == "fsync" and o.ino == renamed)]


def in_place(rec, target):
    """The old file truncated and written instead."""
    rename = replacement(rec, target)
    if rename.other < 0:
        raise Unprotected(f"no {target} to write in place")
    ops = []
    for o in rec.ops:
        if o.ino != rename.ino:
            ops.append(o)
        elif o.kind == "create":
            ops.append(Op("trunc", rename.other, arg=0, other=1))
        elif o.kind in ("write", "fsync", "close"):
            ops.append(dataclasses.replace(o, ino=rename.other))
    return ops


def attributes_after_rename(rec, target):
    rename = replacement(rec, target)
    moved = [o for o in rec.ops if o.ino == rename.ino
             and o.kind in ("chmod", "chown", "xattr")]
    if not moved:
        raise Unprotected(f"the new {target} gets none of the old one's "
                          "mode, owner, group or ACL")
    ops = [o for o in rec.ops if o not in moved]
    at = ops.index(rename) + 1
    return ops[:at] + moved + ops[at:]


def lock_under_umask(rec, _):
    lock = rec.scenario.path(LOCK)
    made = next((o for o in rec.ops if o.kind == "create" and o.name == lock),
                None)
    if made is None:
        raise Unprotected(f"the run makes no {lock}")
    return [dataclasses.replace(o, arg=o.arg & ~rec.scenario.umask)
            if o is made else o for o in rec.ops]


def attributes_dropped(rec, target):
    """The new file left with the mode, owner and group it is made with:
    a build that carries nothing over, so that its run's own result is the
    new file (the checks of the old one's attributes cannot see it)."""
    rename = replacement(rec, target)
    ops = [o for o in rec.ops if not (o.ino == rename.ino and o.kind in (
        "chmod", "chown", "xattr"))]
    if len(ops) == len(rec.ops):
        raise Unprotected(f"the new {target} gets none of the old one's "
                          "mode, owner, group or ACL")
    return ops


# Edits whose run is a build's own design: the state it leaves is its new.
REDESIGNS = {attributes_dropped}

EDITS = {without_fsync: "{} not synced before its rename",
         in_place: "{} written in place",
         attributes_after_rename: "{}'s attributes given after its rename",
         lock_under_umask: "{} made under the umask",
         attributes_dropped: "{} left with its maker's mode and owner"}
SELF_CHECKS = [  # scenario, the edits in turn (edit, file), the models
    # W sees the tally's, where OR (data=ordered's auto_da_alloc) hides it.
    ("TICKLOG over a tally", [(without_fsync, TALLY)], ("U", "T", "O", "W")),
    ("DAYCHART over a chart", [(without_fsync, TALLY)], ("U", "T", "O", "W")),
    ("DAYCHART, no chart", [(without_fsync, CHART)],
     ("U", "T", "O", "OR", "W")),
    ("TICKLOG over a tally", [(in_place, TALLY)], MODELS),
    ("DAYCHART over a chart", [(in_place, TALLY)], MODELS),
    ("DAYCHART over a chart", [(in_place, CHART)], MODELS),
    ("TICKLOG over a tally", [(attributes_after_rename, TALLY)], MODELS),
    ("DAYCHART over a chart", [(attributes_after_rename, CHART)], MODELS),
    # A build without the rename fails the test, and says why.
    ("TICKLOG over a tally", [(in_place, TALLY), (without_fsync, TALLY)],
     MODELS),
    ("TICKLOG as a node", [(lock_under_umask, LOCK)], MODELS),
    ("DAYCHART as a node", [(lock_under_umask, LOCK)], MODELS),
    # Seen only by the next node of the group: as root only (as another
    # user they are left out, the next runs being the user's own).
    ("TICKLOG over a tally", [(attributes_dropped, TALLY)], MODELS),
    ("DAYCHART over a chart", [(attributes_dropped, CHART)], MODELS),
]


def edited(rec, edits):
    """The edited recording and None, or the recording as far as it could
    be edited and (the index of the edit that cannot be made, why)."""
    name = rec.name + "; " + ", then ".join(EDITS[edit].format(file)
                                           for edit, file in edits)
    for at, (edit, file) in enumerate(edits):
        try:
            rec = dataclasses.replace(rec, ops=edit(rec, file))
        except Unprotected as e:
            return dataclasses.replace(rec, name=name), (at, str(e))
        if edit in REDESIGNS:
            rec = dataclasses.replace(rec, final=replay(
                rec.initial, rec.ops, range(len(rec.ops))))
    return dataclasses.replace(rec, name=name), None


def ignoring(rec, base):
    """A failed run as a build would run it that takes no notice of its
    failed call: the unfailed run's operations without that call's."""
    call, count, _ = rec.scenario.fails
    ops = [o for o in base.ops if not o.at or o.at[1:] != (call, count)]
    return dataclasses.replace(
        rec, name=rec.name + "; the failure ignored", ops=ops,
        final=replay(rec.initial, ops, range(len(ops))))


def explore_all(recordings, programs):
    recordings = {rec.name: rec for rec in recordings}
    cases = [(rec, None, None) for rec in recordings.values()]
    cases += [(*edited(recordings[name], edits), models)
              for name, edits, models in SELF_CHECKS if name in recordings
              and (recordings[name].scenario.others_next
                   or not any(e in REDESIGNS for e, _ in edits))]
    cases += [(ignoring(rec, recordings[rec.scenario.base]), None, MODELS)
              for rec in recordings.values() if rec.scenario.fails
              and rec.scenario.fails[2].startswith("error=")]
    explored = [(rec, cannot, models, *explore(rec))
                for rec, cannot, models in cases if cannot is None]
    wanted = {j for rec, _, _, found, _ in explored
              for states in found.values() for state in states
              for j in jobs(rec, state)}
    outcomes = run_next(wanted, programs)

    failed = False
    for rec, (at, why), _ in [c for c in cases if c[1] is not None]:
        # The first edit is of this build's run, which lacks what it edits:
        # the test fails. A later one shows that a build lacking it would.
        print(f"{rec.name}: {why}, " + (
            "so the run cannot be checked: FAILED" if at == 0 else
            "so the test fails for such a build\n  self-check: ok"))
        failed |= at == 0
    for rec, _, required, found, finals in explored:
        print(f"{rec.name}: {len(rec.ops)} operations")
        reported = []
        for model in MODELS:
            bad = [(state, p) for state in found[model] if (p := problems(
                rec, state, outcomes,
                state in finals[model]))]
            print(f"  {model:2} {len(found[model]):3} states, "
                  f"{len(bad)} failing")
            if bad:
                reported.append(model)
            failed |= required is None and bool(bad)
            for state, p in bad[:3 if required is None else 1]:
                print(f"     {describe(rec, state)}: {'; '.join(p)}\n"
                      f"       ({witness(rec, *found[model][state])})")
        if required is not None:
            missed = [m for m in required if m not in reported]
            print(f"  self-check: reported under "
                  f"{' '.join(reported) or 'none'}, required "
                  f"{' '.join(required)}: "
                  f"{'MISSED ' + ' '.join(missed) if missed else 'ok'}")
            failed |= bool(missed)
    return failed, sum(len(r.ops) + 1 for r in recordings.values()), len(wanted)


# The real ext4: the program held after each of its calls that make an
# operation, the image copied as it stands then.
IMAGE_BYTES = 16 << 20
# Each mount and the model its states are held to; commit=600: commits only
# as the runs' fsyncs make them. data=writeback without auto_da_alloc, whose
# early flush at a rename over a file would race the commit: without it a
# file renamed unsynced reaches the disk empty, every time.
EXT4_MODES = {"data=ordered": "OR", "data=journal": "J",
              "data=writeback,noauto_da_alloc": "W"}


def command(*argv):
    done = subprocess.run(argv, capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise subprocess.CalledProcessError(done.returncode, argv,
                                            done.stdout, done.stderr)
    return done.stdout.strip()


@contextlib.contextmanager
def mounted(image, mountpoint, data):
    """`image` mounted at `mountpoint` through a loop device that writes
    straight to it, bypassing the page cache: a copy of the image is then
    what ext4 has written to its disk."""
    device = command("losetup", "--direct-io=on", "--show", "-f", image)
    try:
        command("mount", "-t", "ext4", "-o", data + ",commit=600", device,
                mountpoint)
        try:
            yield os.path.join(mountpoint, "stats")
        finally:
            # A program killed in it may take a moment to let it go.
            for _ in range(50):
                with contextlib.suppress(subprocess.CalledProcessError):
                    command("umount", mountpoint)
                    break
                time.sleep(0.1)
            else:
                command("umount", mountpoint)
    finally:
        command("losetup", "-d", device)


def held_run(rec, program, golden, top, data, hold, injected=()):
    """The state ext4 leaves on its disk when `program` is held after the
    call `hold` (name, count), or once it has ended (hold None)."""
    work, crashed = (os.path.join(top, n) for n in ("work.img", "crash.img"))
    mountpoint, trace = os.path.join(top, "mnt"), os.path.join(top, "trace")
    command("cp", "--sparse=always", golden, work)
    with contextlib.suppress(FileNotFoundError):
        os.unlink(trace)  # the last run's, which shows a stop
    with mounted(work, mountpoint, data) as stats:
        calls = [hold[0]] if hold else []
        injects = [f"inject={hold[0]}:signal=SIGSTOP:when={hold[1]}"] \
            if hold else []
        injects += [f"inject={name}:retval=0:when={n}" for name, n in injected]
        calls += [name for name, _ in injected]
        with e2e.environment(CLOCK, asan_options="detect_leaks=0") as env:
            preload = env.pop("LD_PRELOAD")
            run = subprocess.Popen(
                ["strace", "-f", "-qq", "-o", trace, "-e",
                 "trace=" + ",".join(calls or ["none"])]
                + [a for i in injects for a in ("-e", i)]
                + ["-E", "LD_PRELOAD=" + preload, program], cwd=stats, env=env,
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL, umask=rec.scenario.umask)
            stopped, shown = None, ""
            try:
                # Its signal shown, the program runs no more of its own.
                deadline = time.monotonic() + 10
                while hold and not stopped and run.poll() is None \
                        and time.monotonic() < deadline:
                    time.sleep(0.002)
                    with contextlib.suppress(FileNotFoundError):
                        shown = e2e.read(trace).decode()
                    stopped = re.search(r"^(\d+) +--- SIGSTOP ", shown, re.M)
                if hold and not stopped:
                    raise SystemExit(f"{rec.name}: never held after {hold}; "
                                     f"strace showed {shown!r}")
                if not hold and run.wait(timeout=30) != 0:
                    raise SystemExit(f"{rec.name}: the run exited "
                                     f"{run.returncode} on ext4")
                command("dd", f"if={work}", f"of={crashed}", "bs=1M",
                        "iflag=direct", "status=none")
            finally:
                # The program's end ends strace, once the mount is free.
                for pid in re.findall(r"^(\d+) ", shown, re.M)[:1]:
                    with contextlib.suppress(ProcessLookupError):
                        os.kill(int(pid), 9)
                if run.poll() is None and not stopped:
                    run.kill()
                run.wait(timeout=30)
    with mounted(crashed, mountpoint, data) as stats:  # its journal replays
        return Tree(scan(stats)).state()


def make_image(top, files, data="data=ordered", grouped=False):
    """An ext4 image in `top` whose directory "stats" holds `files`."""
    golden = os.path.join(top, "golden.img")
    with open(golden, "wb") as f:
        f.truncate(IMAGE_BYTES)
    # Every table made now: no background writes while a run is held.
    command("mkfs.ext4", "-q", "-F", "-E",
            "lazy_itable_init=0,lazy_journal_init=0", golden)
    os.makedirs(os.path.join(top, "mnt"), exist_ok=True)
    with mounted(golden, os.path.join(top, "mnt"), data) as stats:
        os.mkdir(stats, 0o700)
        if grouped:
            as_group(stats)
        lay_down(stats, files)
    return golden


def ext4_states(rec, programs, top, data):
    """[(crash point k, state)] of a recording's run on ext4 mounted with
    data=`data`, and {what: the state it leaves} with each of UNDONE's syncs
    made to do nothing."""
    program = programs[rec.scenario.argv[0]]
    golden = make_image(top, rec.initial, data, rec.scenario.grouped)
    points = {op.at[1:]: k + 1 for k, op in enumerate(rec.ops) if op.at}
    found = [(k, held_run(rec, program, golden, top, data, hold))
             for hold, k in points.items()]
    found.append((len(rec.ops),
                  held_run(rec, program, golden, top, data, None)))
    undone = {}  # the self-check: a sync that does nothing, what it leaves
    for what, sync in UNDONE:
        try:
            call = sync(rec, data).at[1:]
        except Unprotected as e:
            print(f"{rec.name} on ext4 {data}: {what} not undone: {e}")
            continue
        undone[what] = held_run(rec, program, golden, top, data, None, [call])
    return found, undone


def ext4_run(what):
    rec, programs, data = what
    with contextlib.ExitStack() as cleanup:
        top = e2e.scratch_dir(cleanup.callback, prefix="daychart-ext4-")
        return ext4_states(rec, programs, top, data)


def new_tally_sync(rec, data):
    """The fsync of the new tally: without it, ext4 renames the file in
    before its blocks are written. Only data=ordered's auto_da_alloc writes
    them out at a rename over the old tally, and commits them with it."""
    rename = replacement(rec, TALLY)
    if data == "data=journal":
        raise Unprotected("data=journal commits the tally's data with its "
                          "rename")
    if rename.other >= 0 and data == "data=ordered":
        raise Unprotected("auto_da_alloc writes the tally out at its rename")
    sync = next((o for o in rec.ops if o.kind == "fsync"
                 and o.ino == rename.ino), None)
    if sync is None:  # the checks of the run's own states judge that
        raise Unprotected("the new tally is not synced before its rename")
    return sync


UNDONE = [("its last fsync of the directory", lambda rec, _: [
              o for o in rec.ops if o.kind == "dirsync"][-1]),
          ("the new tally's fsync", new_tally_sync)]


def check_ext4(recordings, programs):
    failed, points, runs = False, 0, {}
    for rec in recordings:
        if len({op.at[0] for op in rec.ops if op.at}) > 1:
            print(f"{rec.name}: skipped on ext4: more than one process")
            continue
        if rec.scenario.fails:  # explored by the models
            print(f"{rec.name}: skipped on ext4: a failed run")
            continue
        runs.update({(rec.name, data): None for data in EXT4_MODES})
    named = {rec.name: rec for rec in recordings}
    # A mount each, the mounts side by side: one loop device apiece.
    with ProcessPoolExecutor(len(EXT4_MODES)) as pool:
        for key, result in zip(runs, pool.map(ext4_run, [
                (named[name], programs, data) for name, data in runs])):
            runs[key] = (named[key[0]], key[1], *result)
            points += len(result[0])
    wanted = {j for rec, _, found, undone in runs.values()
              for state in [s for _, s in found] + list(undone.values())
              for j in jobs(rec, state)}
    outcomes = run_next(wanted, programs)
    for rec, data, found, undone in runs.values():
        model = EXT4_MODES[data]
        modelled = collections.defaultdict(set)
        for k, durable in EXPLORE[model](rec.ops):
            modelled[k].add(replay(rec.initial, rec.ops, durable))
        bad = [(k, state, p) for k, state in found if (p := problems(
            rec, state, outcomes, k == len(rec.ops))
            + ([] if state in modelled[k] else
               [f"ext4 left a state that the model {model} does not have"]))]
        print(f"{rec.name} on ext4 {data}: {len(found)} crash points, "
              f"{len(set(s for _, s in found))} states, {len(bad)} failing")
        for k, state, p in bad[:3]:
            print(f"     {describe(rec, state)}: {'; '.join(p)}\n"
                  f"       (held after #{k - 1} {rec.ops[k - 1]})")
        failed |= bool(bad)
        for what, state in undone.items():
            missed = not problems(rec, state, outcomes,
                                  True)
            print(f"  self-check: {what} undone, {describe(rec, state)}: "
                  f"{'MISSED' if missed else 'ok'}")
            failed |= missed
    return failed, points, len(wanted)


def main():
    ticklog, daychart = (os.path.abspath(p) for p in sys.argv[1:3])
    part = (sys.argv[3:] or ["--models"])[0]
    if part == "--nodes":
        e2e.skip_unless_root("run the programs as two node users of a group")
    if part == "--ext4":
        e2e.skip_unless_root("make, mount and copy ext4 images")
        with contextlib.ExitStack() as cleanup:
            top = e2e.scratch_dir(cleanup.callback, prefix="daychart-ext4-")
            try:
                make_image(top, {})
            except (OSError, subprocess.CalledProcessError) as e:
                print(f"skipped: no ext4 on a loop device here: {e} "
                      f"{getattr(e, 'stderr', '')}".strip())
                return e2e.SKIPPED
    began = time.monotonic()
    acl = takes_acls()
    with contextlib.ExitStack() as cleanup:
        if ROOT:  # where the node users can run them
            _, (ticklog, daychart) = e2e.copies_for_nobody(
                cleanup.callback, ticklog, daychart)
        else:
            print("skipped: the files' group is the user's own (giving "
                  "another needs root), and no node of a group runs next "
                  "nor is its self-check made; the node scenarios are "
                  "crash_states_nodes, the real ext4 crash_states_ext4, as "
                  "root")
        if not acl:
            print("skipped: the files' ACL entry (/tmp takes no ACLs)")
        programs = {"TICKLOG": ticklog, "DAYCHART": daychart}
        recordings = [record(s, programs) for s in scenarios(acl)
                      if s.node == (part == "--nodes")]
        if part == "--ext4":
            failed, points, states = check_ext4(recordings, programs)
        else:
            failed, points, states = explore_all(recordings, programs)
    print(f"{'FAILED' if failed else 'passed'}: {len(recordings)} runs, "
          f"{points} crash points, {states} distinct states run in "
          f"{time.monotonic() - began:.1f} s")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
