#!/usr/bin/env python3
"""Crash-state explorer: what a power loss may leave of a run's files.

Usage: crash_states_test.py TICKLOG DAYCHART

Each scenario (TICKLOG with no tally, over one, beside a leftover
DAYCHART.TMP; DAYCHART with no chart, over one) runs one program under
`strace -f -y -X raw -xx -s 1048576` in a scratch directory, with a fixed
clock, and parses its system calls into operations on the directory's
names. An operation is one whole system call: a create or a truncation by
open/openat (O_CREAT, O_TRUNC), write, pwrite64, ftruncate, fsync or
fdatasync (both taken as fsync) of a file or of ".", rename, unlink,
fchmod, fchown, fsetxattr, close. A call is in a state whole or not at all,
never torn. Replaying the operations must give the directory the run left,
a run that touches the files with a call not modelled fails the test, and
every recorded run must exit 0. The files start out durable.

A crash after the first k of the n operations (0 <= k <= n) leaves:
  P   the first k operations, in order.
  U   only what a sync orders. Of the operations before k, a file's writes,
      truncations and attribute changes are durable if an fsync of that
      file follows them before k; a create, rename or unlink is durable if
      an fsync of the directory follows it before k (the fsync of a file
      does not make its name durable). Any subset of the others may be
      durable too, applied in program order; a rename or unlink names the
      inode it moves or removes, so every subset is well defined. Bound: at
      most 16 such free operations at any crash point, else the test fails.
  O   ext4 data=ordered with delayed allocation, no heuristics. Metadata
      (create, rename, unlink, truncate, mode, owner, xattr) is journaled in
      program order: for a commit point m, from just after the last fsync
      (of any file or the directory) before k up to k, the metadata before
      m is durable and the rest lost (ext4's fsync commits the whole running
      transaction). A write's blocks are allocated at writeback, and the
      size on disk is set in the transaction of that allocation, so a write
      survives only if it comes before m; of a file's writes before m, any
      prefix in program order survives, at least those before the file's
      last fsync. A file created, written and renamed without an fsync may
      thus be found empty under its new name. Every write of these runs goes
      to newly allocated blocks (a new or just truncated file); overwrites
      of allocated blocks are not modelled.
  OR  O with ext4's auto_da_alloc: a rename over an existing name, if it
      comes before m, brings the renamed file's writes before the rename
      with it; a truncation to size zero of a file that held data brings the
      file's writes before its next close with it, if that close is before m.
States are told apart by content (names, bytes, modes).

Each state is laid down as a directory, and the next TICKLOG and then
DAYCHART run there, with the same clock. Checked for every state:
  reads     the tally, if any, is eight counts; the next TICKLOG exits 0 and
            adds its one call to exactly those counts; DAYCHART then exits 0.
  atomic    the tally is the old or the new one byte for byte (none only if
            there was none): no earlier call is lost, no call counted twice.
  reset     a reset tally (the new one, where it differs from the old) comes
            only with the run's whole chart beside it.
  complete  every state of a crash after a run's last operation is the
            directory the run left: a run that exited 0 lost nothing.
A state may legitimately leave a DAYCHART.TMP (the next run removes it), no
lock (the next run makes one), the call of an unfinished TICKLOG run not
counted, and, beside a tally not yet reset, an old, empty or partial chart,
or the whole new one (its calls are then charted again by the next run; no
update of two files can avoid that).

The self-check edits the recorded operations of two scenarios and requires
the checks to fail: the scratch file's fsync dropped (under U and O), and
the tally written in place, truncated and rewritten, instead of a scratch
file renamed over it (under every model).

Exits 1 if a check fails or the self-check misses a fault.
"""

import contextlib
import dataclasses
import itertools
import os
import re
import subprocess
import sys
import time
from concurrent.futures import ProcessPoolExecutor

import e2e
from e2e import CHART, LOCK, SCRATCH, TALLY

CLOCK = e2e.AT_13_05
CLOCK_SLOT = 5
MODELS = ("P", "U", "O", "OR")
MOST_FREE = 16
UMASK = 0o022

OLD_COUNTS = [3, 0, 1, 0, 7, 0, 0, 2]
OLD_TALLY = b"".join(b" %d \r\n" % n for n in OLD_COUNTS)
OLD_CHART = b"\x1b[2J\r\nyesterday's chart\r\n"
SCENARIOS = [  # name, program, the files before the run
    ("TICKLOG, no tally", "TICKLOG", {}),
    ("TICKLOG over a tally", "TICKLOG", {TALLY: OLD_TALLY, LOCK: b""}),
    ("TICKLOG, leftover scratch", "TICKLOG",
     {TALLY: OLD_TALLY, LOCK: b"", SCRATCH: b" 9 \r\n 9"}),
    ("DAYCHART, no chart", "DAYCHART", {TALLY: OLD_TALLY, LOCK: b""}),
    ("DAYCHART over a chart", "DAYCHART",
     {TALLY: OLD_TALLY, LOCK: b"", CHART: OLD_CHART}),
]
# The calls modelled, and those that make the test fail if they touch the
# directory's files ("?": a call this machine does not have is no error).
TRACED = ",".join("?" + call for call in (
    "open openat write pwrite64 lseek ftruncate fsync fdatasync rename "
    "renameat renameat2 unlink unlinkat fchmod fchown fsetxattr close "
    "creat writev pwritev pwritev2 truncate sync_file_range fallocate link "
    "linkat symlink symlinkat mkdir mkdirat chmod fchmodat chown lchown "
    "fchownat setxattr lsetxattr removexattr fremovexattr dup dup2 dup3"
).split())
METADATA = {"create", "rename", "unlink", "trunc", "chmod", "chown", "xattr"}
NAMING = {"create", "rename", "unlink"}
SYNCS = {"fsync", "dirsync"}


@dataclasses.dataclass(frozen=True)
class Op:
    kind: str  # one of METADATA, "write", "fsync", "dirsync", "close"
    ino: int = -1
    name: str = ""
    dst: str = ""
    off: int = 0
    data: bytes = b""
    arg: int = 0  # create/chmod: mode; trunc: size
    # rename: the inode replaced, or -1; trunc: 1 if the file held data
    other: int = -1

    def __str__(self):
        what = {"create": f"create {self.name}",
                "rename": f"rename {self.name} -> {self.dst}",
                "unlink": f"unlink {self.name}",
                "write": f"write {len(self.data)} B at {self.off}",
                "trunc": f"truncate to {self.arg}",
                "chmod": f"fchmod {self.arg:o}", "dirsync": "fsync ."}
        return what.get(self.kind, self.kind) + (
            f" (inode {self.ino})" if self.ino >= 0 else "")


class Tree:
    """A directory: names to inodes, inodes to [bytes, mode]."""

    def __init__(self, initial, ops=()):
        self.names = {name: i for i, name in enumerate(sorted(initial))}
        self.inodes = {i: [bytearray(initial[n][0]), initial[n][1]]
                       for n, i in self.names.items()}
        for op in ops:  # so that a write may land without its create
            if op.kind == "create":
                self.inodes[op.ino] = [bytearray(), op.arg]

    def apply(self, op):
        node = self.inodes.get(op.ino)
        if op.kind == "create":
            self.inodes.setdefault(op.ino, [bytearray(), op.arg])
            self.names[op.name] = op.ino
        elif op.kind == "rename":
            if self.names.get(op.name) == op.ino:
                del self.names[op.name]
            self.names[op.dst] = op.ino
        elif op.kind == "unlink":
            if self.names.get(op.name) == op.ino:
                del self.names[op.name]
        elif op.kind == "write":
            data = node[0]
            data.extend(bytes(max(0, op.off - len(data))))
            data[op.off:op.off + len(op.data)] = op.data
        elif op.kind == "trunc":
            del node[0][op.arg:]
            node[0].extend(bytes(op.arg - len(node[0])))
        elif op.kind == "chmod":
            node[1] = op.arg

    def state(self):
        return tuple(sorted((name, bytes(self.inodes[i][0]), self.inodes[i][1])
                            for name, i in self.names.items()))


def replay(initial, ops, chosen):
    tree = Tree(initial, ops)
    for i in sorted(chosen):
        tree.apply(ops[i])
    return tree.state()


# Parsing strace -f -y -X raw -xx: every string and path is \xHH escapes.
CALL = re.compile(r"(\w+)\((.*)\) += (-?\d+|\?)")


def split_args(text):
    args, depth, start = [], 0, 0
    for i, c in enumerate(text):
        if c in "[{(<":
            depth += 1
        elif c in "]})>":
            depth -= 1
        elif c == "," and depth == 0:
            args.append(text[start:i].strip())
            start = i + 1
    args.append(text[start:].strip())
    return args


def unhex(text):
    return bytes.fromhex(text.replace("\\x", ""))


def string(arg):
    if not (arg.startswith('"') and arg.endswith('"')) or arg.endswith('"...'):
        raise ValueError(f"not a whole string: {arg[:60]}")
    return unhex(arg[1:-1])


def text(arg):
    return string(arg).decode("latin-1")


def number(arg):
    if arg.startswith("0x"):
        return int(arg, 16)
    return int(arg, 8) if arg.startswith("0") and len(arg) > 1 else int(arg)


def descriptor(arg):
    """(number, path) of an fd argument, path None if none shown."""
    m = re.fullmatch(r"(-?\d+)(?:<(.*)>)?(?:\(deleted\))?", arg)
    return int(m[1]), None if m[2] is None else unhex(m[2]).decode("latin-1")


def calls(trace):
    """Yields (name, args, result) of each finished call."""
    pending = {}
    for line in trace.splitlines():
        pid, _, rest = line.partition(" ")
        rest = rest.strip()
        if rest.endswith("<unfinished ...>"):
            pending[pid] = rest[:-len("<unfinished ...>")]
            continue
        resumed = re.match(r"<\.\.\. \w+ resumed>(.*)", rest)
        if resumed:
            rest = pending.pop(pid) + resumed[1]
        m = CALL.match(rest)
        if m:
            yield m[1], split_args(m[2]), m[3]


class Unmodelled(Exception):
    pass


def parse(trace, directory, initial):
    """The operations of a trace on the names in `directory`."""
    tree = Tree(initial)
    fds = {}  # fd: [inode or "." , offset, append]
    ops = []
    fresh = itertools.count(len(initial))

    def where(path, base=directory):
        path = os.path.normpath(os.path.join(base, path))
        if path == directory:
            return "."
        return os.path.basename(path) \
            if os.path.dirname(path) == directory else None

    def emit(op):
        ops.append(op)
        tree.apply(op)

    for call, args, result in calls(trace):
        if result == "?" or int(result) < 0:
            continue
        result = int(result)
        fd = descriptor(args[0])[0] if re.match(r"-?\d", args[0]) else None
        file = fds.get(fd)
        if call in ("open", "openat"):
            base, rest = (descriptor(args[0])[1], args[1:]) \
                if call == "openat" else (directory, args)
            name = where(text(rest[0]), base)
            flags = number(rest[1])
            mode = number(rest[2]) if len(rest) > 2 else 0
            if name == ".":
                fds[result] = [".", 0, False]
            elif name is not None:
                ino = tree.names.get(name)
                if ino is None:
                    ino = next(fresh)
                    emit(Op("create", ino, name, arg=mode & ~UMASK))
                elif flags & os.O_TRUNC and flags & os.O_ACCMODE:
                    had = 1 if tree.inodes[ino][0] else 0
                    emit(Op("trunc", ino, arg=0, other=had))
                fds[result] = [ino, 0, bool(flags & os.O_APPEND)]
        elif call in ("rename", "renameat", "renameat2"):
            if call == "rename":
                pair = [(directory, args[0]), (directory, args[1])]
            else:
                if call == "renameat2" and number(args[4]):
                    raise Unmodelled(f"renameat2 with flags {args[4]}")
                pair = [(descriptor(args[0])[1], args[1]),
                        (descriptor(args[2])[1], args[3])]
            src, dst = (where(text(p), b) for b, p in pair)
            if (src is None) != (dst is None):
                raise Unmodelled("a rename into or out of the directory")
            if src is not None:
                emit(Op("rename", tree.names[src], src, dst,
                        other=tree.names.get(dst, -1)))
        elif call in ("unlink", "unlinkat"):
            base, path = (directory, args[0]) if call == "unlink" \
                else (descriptor(args[0])[1], args[1])
            name = where(text(path), base)
            if name is not None:
                if call == "unlinkat" and number(args[2]):
                    raise Unmodelled("unlinkat with flags")
                emit(Op("unlink", tree.names[name], name))
        elif file is None:
            # Not on a descriptor of ours; paths are the strings but for
            # buffers and attribute names and values.
            paths = args[:1] if "xattr" in call else args
            if call not in ("write", "pwrite64") and any(
                    where(text(a)) for a in paths if a.startswith('"')):
                raise Unmodelled(f"{call} on the directory's files")
        elif call == "close":
            if file[0] != ".":
                emit(Op("close", file[0]))
            del fds[fd]
        elif call in ("fsync", "fdatasync"):
            emit(Op("dirsync") if file[0] == "." else Op("fsync", file[0]))
        elif file[0] == ".":
            raise Unmodelled(f"{call} on the directory")
        elif call in ("write", "pwrite64"):
            data = string(args[1])[:result]
            off = number(args[3]) if call == "pwrite64" else \
                len(tree.inodes[file[0]][0]) if file[2] else file[1]
            emit(Op("write", file[0], off=off, data=data))
            if call == "write":
                file[1] = off + result
        elif call == "lseek":
            file[1] = result
        elif call == "ftruncate":
            size = number(args[1])
            had = 1 if tree.inodes[file[0]][0] else 0
            emit(Op("trunc", file[0], arg=size, other=had))
        elif call == "fchmod":
            emit(Op("chmod", file[0], arg=number(args[1])))
        elif call == "fchown":
            emit(Op("chown", file[0]))
        elif call == "fsetxattr":
            emit(Op("xattr", file[0]))
        else:
            raise Unmodelled(f"{call} on {fd}")
    return ops, tree.state()


# The models: each yields (crash point k, the indices of operations durable).
def model_p(ops):
    for k in range(len(ops) + 1):
        yield k, range(k)


def model_u(ops):
    for k in range(len(ops) + 1):
        forced, free = [], []
        for i in range(k):
            op = ops[i]
            if op.kind in NAMING:
                synced = any(o.kind == "dirsync" for o in ops[i + 1:k])
            elif op.kind in METADATA or op.kind == "write":
                synced = any(o.kind == "fsync" and o.ino == op.ino
                             for o in ops[i + 1:k])
            else:
                continue
            (forced if synced else free).append(i)
        if len(free) > MOST_FREE:
            raise Unmodelled(f"{len(free)} free operations at {k}")
        for n in range(len(free) + 1):
            for chosen in itertools.combinations(free, n):
                yield k, forced + list(chosen)


def model_o(ops, heuristic=False):
    for k in range(len(ops) + 1):
        syncs = [j for j in range(k) if ops[j].kind in SYNCS]
        for m in range((syncs[-1] + 1) if syncs else 0, k + 1):
            meta = [i for i in range(m) if ops[i].kind in METADATA]
            writes = {}
            for i in range(m):
                if ops[i].kind == "write":
                    writes.setdefault(ops[i].ino, []).append(i)
            bound = {ino: max([j for j in syncs if ops[j].kind == "fsync"
                               and ops[j].ino == ino], default=-1)
                     for ino in writes}
            if heuristic:
                for j in range(m):
                    op = ops[j]
                    if op.kind == "rename" and op.other >= 0 \
                            and op.ino in bound:
                        bound[op.ino] = max(bound[op.ino], j)
                    if op.kind == "trunc" and op.arg == 0 and op.other:
                        close = next((c for c in range(j + 1, m)
                                      if ops[c].kind == "close"
                                      and ops[c].ino == op.ino), None)
                        if close is not None and op.ino in bound:
                            bound[op.ino] = max(bound[op.ino], close)
            inos = sorted(writes)
            choices = [range(sum(1 for i in writes[ino] if i < bound[ino]),
                             len(writes[ino]) + 1) for ino in inos]
            for counts in itertools.product(*choices):
                yield k, meta + [i for ino, c in zip(inos, counts)
                                 for i in writes[ino][:c]]


EXPLORE = {"P": model_p, "U": model_u, "O": model_o,
           "OR": lambda ops: model_o(ops, heuristic=True)}


@dataclasses.dataclass
class Recording:
    name: str
    initial: dict  # name: (bytes, mode)
    ops: list
    final: tuple  # the state the run left


def lay_down(directory, files):
    for name, (data, mode) in files.items():
        path = os.path.join(directory, name)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)


def scan(directory):
    files = {}
    for name in os.listdir(directory):
        path = os.path.join(directory, name)
        with open(path, "rb") as f:
            files[name] = (f.read(), os.stat(path).st_mode & 0o7777)
    return files


def record(name, program, files):
    with contextlib.ExitStack() as cleanup:
        directory = os.path.realpath(
            e2e.scratch_dir(cleanup.callback, prefix="daychart-crash-"))
        initial = {n: (data, 0o644) for n, data in files.items()}
        lay_down(directory, initial)
        # Out of the directory: the trace would be one of its files.
        trace = os.path.join(
            e2e.scratch_dir(cleanup.callback, prefix="daychart-trace-"),
            "trace")
        # A sanitized build cannot check for leaks under strace.
        with e2e.environment(CLOCK, asan_options="detect_leaks=0") as env:
            preload = env.pop("LD_PRELOAD")  # for the program, not strace
            run = subprocess.run(
                ["strace", "-f", "-y", "-X", "raw", "-xx", "-s", "1048576",
                 "-qq", "-o", trace, "-e", "trace=" + TRACED, "-E",
                 "LD_PRELOAD=" + preload, program], cwd=directory, env=env,
                stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        with open(trace) as f:
            text = f.read()
        if run.returncode != 0:
            raise SystemExit(f"{name}: the run exited {run.returncode}: "
                             f"{run.stdout!r} {run.stderr!r}")
        ops, replayed = parse(text, directory, initial)
        final = Tree(scan(directory)).state()
        if replayed != final:
            raise SystemExit(f"{name}: the operations parsed do not replay "
                             f"to the directory the run left")
        return Recording(name, initial, ops, final)


def next_runs(job):
    """Lays down a state, runs TICKLOG and then DAYCHART there; returns
    their statuses and the tally TICKLOG left."""
    state, ticklog, daychart = job
    with contextlib.ExitStack() as cleanup:
        directory = e2e.scratch_dir(cleanup.callback, prefix="daychart-state-")
        lay_down(directory, {n: (d, m) for n, d, m in state})

        def run(program):
            return e2e.run([program], directory, clock=CLOCK).returncode

        ticked = run(ticklog)
        tally = scan(directory).get(TALLY, (b"",))[0]
        return (ticked, run(daychart)), tally


TALLY_FORM = re.compile(rb"(?: -?\d+ \r\n){8}")


def counts(tally):
    if not TALLY_FORM.fullmatch(tally):
        return None
    return [int(n) for n in re.findall(rb"-?\d+", tally)]


def describe(rec, state):
    files = {n: d for n, d, _ in state}
    old = {n: d for n, (d, _) in rec.initial.items()}
    new = {n: d for n, d, _ in rec.final}
    words = []
    for name in (TALLY, CHART, SCRATCH):
        data = files.get(name)
        label = ("absent" if data is None else "old" if data == old.get(name)
                 else "new" if data == new.get(name) else "empty"
                 if not data else f"{len(data)} other bytes")
        words.append(f"{name[-3:]} {label}")
    return ", ".join(words)


def problems(rec, state, outcome, final_crash):
    files = {n: d for n, d, _ in state}
    old = rec.initial.get(TALLY, (None,))[0]
    new = dict((n, d) for n, d, _ in rec.final)
    tally = files.get(TALLY)
    found = []
    held = [0] * 8 if tally is None else counts(tally)
    (tick, chart), after = outcome
    if held is None:
        found.append("the tally does not read as eight counts")
    if tick != 0:
        found.append(f"the next TICKLOG exits {tick}")
    elif held is not None:
        held[CLOCK_SLOT - 1] += 1
        if counts(after) != held:
            found.append("the next TICKLOG does not add one call to it")
    if chart != 0:
        found.append(f"DAYCHART after it exits {chart}")
    if tally not in (old, new.get(TALLY)):
        found.append("the tally is neither the old one nor the new one")
    if CHART in new and tally == new.get(TALLY) != old \
            and files.get(CHART) != new[CHART]:
        found.append("the tally is reset without the run's whole chart")
    if final_crash and state != rec.final:
        found.append("a crash after the last call of a run that exited 0 "
                     "loses some of it")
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
    lost = [i for i in range(k) if i not in durable
            and rec.ops[i].kind not in SYNCS | {"close"}]
    where = f"crash after #{k - 1} {rec.ops[k - 1]}" if k else "crash at once"
    return where + ("; not durable: " + ", ".join(
        f"#{i} {rec.ops[i]}" for i in lost) if lost else "")


def without_scratch_fsync(rec):
    renamed = next(o.ino for o in rec.ops if o.kind == "rename"
                   and o.dst == TALLY)
    ops = [o for o in rec.ops if not (o.kind == "fsync" and o.ino == renamed)]
    return dataclasses.replace(rec, name=rec.name + ", no scratch fsync",
                               ops=ops)


def tally_in_place(rec):
    rename = next(o for o in rec.ops if o.kind == "rename" and o.dst == TALLY)
    ops = []
    for o in rec.ops:
        if o.ino != rename.ino:
            ops.append(o)
        elif o.kind == "create":
            ops.append(Op("trunc", rename.other, arg=0, other=1))
        elif o.kind in ("write", "fsync", "close"):
            ops.append(dataclasses.replace(o, ino=rename.other))
    return dataclasses.replace(rec, name=rec.name + ", tally in place",
                               ops=ops)


SELF_CHECKS = [  # scenario, edit, the models that must report it
    ("TICKLOG over a tally", without_scratch_fsync, ("U", "O")),
    ("DAYCHART over a chart", without_scratch_fsync, ("U", "O")),
    ("TICKLOG over a tally", tally_in_place, MODELS),
    ("DAYCHART over a chart", tally_in_place, MODELS),
]


def main():
    ticklog, daychart = (os.path.abspath(p) for p in sys.argv[1:3])
    began = time.monotonic()
    os.umask(UMASK)
    recordings = {name: record(name, {"TICKLOG": ticklog,
                                      "DAYCHART": daychart}[program], files)
                  for name, program, files in SCENARIOS}
    cases = [(rec, None) for rec in recordings.values()]
    cases += [(edit(recordings[name]), models)
              for name, edit, models in SELF_CHECKS]
    explored = [(rec, models, *explore(rec)) for rec, models in cases]
    everything = sorted({s for _, _, found, _ in explored
                         for states in found.values() for s in states})
    workers = len(os.sched_getaffinity(0))
    with ProcessPoolExecutor(workers) as pool:
        outcomes = dict(zip(everything, pool.map(
            next_runs, [(s, ticklog, daychart) for s in everything],
            chunksize=4)))

    failed = False
    for rec, required, found, finals in explored:
        print(f"{rec.name}: {len(rec.ops)} operations")
        reported = []
        for model in MODELS:
            bad = [(state, p) for state in found[model] if (p := problems(
                rec, state, outcomes[state], state in finals[model]))]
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
    print(f"{'FAILED' if failed else 'passed'}: {len(everything)} distinct "
          f"states run in {time.monotonic() - began:.1f} s on {workers} "
          f"cores")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
