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
whole in the day's directory. They run as the test's user under umask 022, and the tally
and chart are laid down as a sysop lays them down for a group: mode 0660, a
group of their own (only as root: another user keeps its own group) and an
ACL entry (where /tmp takes ACLs). With --nodes (root only, else skipped
with status 77) TICKLOG and DAYCHART run instead as node user 65534 under
umask 077 in a directory of a spare group (2770) where the tally and chart
stand but no lock, and the next runs there are another node user's, of the
same group: whatever the crash leaves must not shut the other nodes out.

An operation is one whole system call: a create or a truncation by
open/openat/creat (O_CREAT, O_TRUNC; a create's mode is the call's less the
process's umask, as umask(2) calls set it, its owner the run's user and its
group the directory's where that is setgid), mkdir, write, pwrite64,
writev, pwritev, copy_file_range (from a file under the directory, at its
offset as reads and lseek move it), ftruncate, fsync or fdatasync (both
taken as fsync) of a file or of a directory, rename (renameat2 with
RENAME_NOREPLACE too), unlink, rmdir, fchmod, fchown, fsetxattr of the ACL
(which sets the mode's group bits, as fchmod sets the ACL's mask), and
close of a file's last descriptor (descriptors are followed through dup,
fcntl, fork, clone and close-on-exec, and each process's working directory
through chdir). A call is in a state whole or not at all, never torn.
Replaying the operations must give the directory the run left (bytes,
modes, owners, groups, ACLs), a run that touches the files with a call not
modelled fails the test, and every recorded run must exit 0. The files
start out durable.

A crash after the first k of the n operations (0 <= k <= n) leaves:
  P   the first k operations, in order.
  U   only what a sync orders. Of the operations before k, a file's writes,
      truncations and attribute changes are durable if an fsync of that
      file follows them before k; a create, mkdir, rename or unlink is
      durable if an fsync of its directory (of both, for a rename) follows
      it before k (the fsync of a file does not make its name durable). Any
      subset of the others may be durable too, applied in program order; a
      rename or unlink names the inode it moves or removes, so every subset
      is well defined. Bound: at most 16 such free operations at any crash
      point, else the test fails.
  O   ext4 data=ordered with delayed allocation, no heuristics. Metadata
      (create, mkdir, rename, unlink, truncate, mode, owner, ACL) is
      journaled in program order: for a commit point m, from just after the
      last fsync (of any file or directory) before k up to k, the metadata
      before m is durable and the rest lost (ext4's fsync commits the whole
      running transaction). A write's blocks are allocated at writeback, and
      the size on disk is set in the transaction of that allocation, so a
      write survives only if it comes before m; of a file's writes before m,
      any prefix in program order survives, at least those before the
      file's last fsync. A file created, written and renamed without an
      fsync may thus be found empty under its new name. Every write of
      these runs goes to newly allocated blocks (a new or just truncated
      file); overwrites of allocated blocks are not modelled.
  OR  O with ext4's auto_da_alloc: a rename over an existing name, if it
      comes before m, brings the renamed file's writes before the rename
      with it; a truncation to size zero of a file that held data brings the
      file's writes before its next close with it, if that close is before m.
States are told apart by content: names, bytes, modes, owners, groups and
ACLs. A file whose directory is not in a state is not in it either.

Each state is laid down as a directory (and checked to read back as
modelled), and the next TICKLOG and then DAYCHART run there, with the same
clock. Checked for every state:
  reads     the tally, if any, is eight counts; the next TICKLOG exits 0 and
            adds its one call to exactly those counts; DAYCHART then exits 0.
  atomic    the tally and the chart are each the old or the new one, byte
            for byte and attribute for attribute (none only if there was
            none): no earlier call is lost, no call counted twice, no file
            left with another's mode, owner, group or ACL, no partial chart.
  reset     a reset tally (the new one, where it differs from the old) comes
            only with the run's whole chart beside it.
  complete  every state of a crash after a run's last operation is the
            directory the run left: a run that exited 0 lost nothing.
A scenario may add checks of its own. A state may legitimately leave a
DAYCHART.TMP (the next run removes it), no lock (the next run makes one),
the call of an unfinished TICKLOG run not counted, and, beside a tally not
yet reset, the old chart or the whole new one (its calls are then charted
again by the next run; no update of two files can avoid that).

The self-check edits the recorded operations and requires the checks to
fail, under the models named: the new tally's fsync dropped (U, O) and the
new chart's (U, O, OR); the tally and the chart each written in place,
truncated and rewritten, instead of a scratch file renamed over it (every
model); their mode, owner, group and ACL given after the rename instead of
before it (every model); for the node scenarios, the lock made with the
umask's mode before its fchmod (every model). An edit that finds no rename
over its file fails the test, saying so (a build that writes in place);
one made after the edit that writes the tally in place shows that it
would.

With --ext4 (root only, else skipped with status 77; skipped too where no
ext4 image can be made and mounted on a loop device) the scenarios of the
test's user run on a real ext4 instead (one of more than one process is
skipped there, saying so): a 16 MiB image, every table made by mkfs, mounted
data=ordered,commit=600 (so that only the runs' fsyncs commit) through a
loop device with direct I/O, so that the image file holds what ext4 has
written to its disk and nothing of the page cache. For each call of the
recorded run that made an operation, the run is repeated on a fresh copy
of the image and held by a SIGSTOP that strace injects at that call (its
count among the run's calls of that name; the call completes before the
stop), the image is copied with O_DIRECT, the run killed, and the copy
mounted, so that its journal replays: a power cut at that moment. Once
more after the run's end. Each state must pass the four checks and be one
of the model OR's at that crash point. Its self-check makes the last fsync
of the directory (and, for a new tally, its fsync before the rename) do
nothing (strace inject retval=0) and requires the state after the run to
fail the checks: ext4 does leave the old tally, or an empty new one.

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
import itertools
import os
import re
import stat
import struct
import subprocess
import sys
import time
from concurrent.futures import ProcessPoolExecutor

import e2e
from e2e import CHART, LOCK, NOBODY, SCRATCH, TALLY

CLOCK = e2e.AT_13_05
CLOCK_SLOT = 5
MODELS = ("P", "U", "O", "OR")
MOST_FREE = 16

OLD_COUNTS = [3, 0, 1, 0, 7, 0, 0, 2]
OLD_TALLY = b"".join(b" %d \r\n" % n for n in OLD_COUNTS)
OLD_CHART = b"\x1b[2J\r\nyesterday's chart\r\n"

# The node users of the shared scenarios: one records, the other runs next.
NODE = NOBODY
OTHER_NODE = e2e.OTHER_NOBODY


ROOT = os.geteuid() == 0
# The board's group: a spare one, as only root may give files to it.
GROUP = e2e.unused_gid() if ROOT else os.getegid()

# A file as the states hold it: data None for a directory, acl the raw
# system.posix_acl_access value (b"" for none).
File = collections.namedtuple("File", "data mode uid gid acl")

ACL = "system.posix_acl_access"
USER_OBJ, USER, GROUP_OBJ, MASK, OTHER = 0x01, 0x02, 0x04, 0x10, 0x20
NO_ID = 0xFFFFFFFF


def acl_value(entries):
    return struct.pack("<I", 2) + b"".join(
        struct.pack("<HHI", *entry) for entry in entries)


def acl_entries(value):
    return [struct.unpack_from("<HHI", value, at)
            for at in range(4, len(value), 8)]


def acl_chmod(value, mode):
    """The ACL `value` after a chmod to `mode`: the owner's, the mask's (or
    the group's, without a mask) and the others' entries follow the mode."""
    tags = {tag for tag, _, _ in acl_entries(value)}
    bits = {USER_OBJ: mode >> 6 & 7, MASK if MASK in tags else GROUP_OBJ:
            mode >> 3 & 7, OTHER: mode & 7}
    return acl_value([(tag, bits.get(tag, perm), who)
                      for tag, perm, who in acl_entries(value)])


def acl_mode(value):
    perm = {tag: p for tag, p, _ in acl_entries(value)}
    return perm[USER_OBJ] << 6 | perm.get(MASK, perm[GROUP_OBJ]) << 3 \
        | perm[OTHER]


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

    @property
    def umask(self):
        return 0o077 if self.node else 0o022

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
        Scenario("TICKLOG over a tally", ticklog, {TALLY: tally, LOCK: lock}),
        Scenario("TICKLOG, leftover scratch", ticklog,
                 {TALLY: tally, LOCK: lock, SCRATCH: kept(b" 9 \r\n 9")}),
        Scenario("DAYCHART, no chart", daychart, {TALLY: tally, LOCK: lock}),
        Scenario("DAYCHART over a chart", daychart,
                 {TALLY: tally, LOCK: lock, CHART: chart}),
        Scenario("the archive script",
                 ("sh", "-c", 'PATH="${DAYCHART%/*}:$PATH" exec python3 "$0" '
                  '. ../archive', ARCHIVE_SCRIPT),
                 {"stats": File(None, 0o2770, me, GROUP, b""),
                  "archive": File(None, 0o755, me, GROUP, b""),
                  "stats/" + TALLY: tally, "stats/" + LOCK: lock,
                  "stats/" + CHART: chart},
                 cwd="stats", check=archived),
        # No lock: the one the node makes must let the other in.
        Scenario("TICKLOG as a node", ticklog, {TALLY: tally, CHART: chart},
                 node=True),
        Scenario("DAYCHART as a node", daychart,
                 {TALLY: tally, CHART: chart}, node=True),
    ]


# The calls modelled, and those that make the test fail if they touch the
# directory's files ("?": a call this machine does not have is no error).
TRACED = ",".join("?" + call for call in (
    "open openat creat write pwrite64 writev pwritev read pread64 readv "
    "preadv lseek ftruncate fsync fdatasync rename renameat renameat2 unlink "
    "unlinkat mkdir mkdirat rmdir fchmod fchown fsetxattr close "
    "copy_file_range sendfile splice fcntl dup dup2 dup3 clone clone3 fork "
    "vfork execve execveat umask chdir fchdir truncate sync_file_range "
    "fallocate link linkat symlink symlinkat chmod fchmodat chown lchown "
    "fchownat setxattr lsetxattr removexattr fremovexattr"
).split())
NAMING = {"create", "mkdir", "rename", "unlink"}
METADATA = NAMING | {"trunc", "chmod", "chown", "xattr"}
SYNCS = {"fsync", "dirsync"}


@dataclasses.dataclass(frozen=True)
class Op:
    kind: str  # one of METADATA, "write", "fsync", "dirsync", "close"
    ino: int = -1
    name: str = ""  # create, mkdir, unlink, rename: the path; dirsync: the
    dst: str = ""   # directory's
    off: int = 0
    data: bytes = b""  # write: the bytes; xattr: the ACL
    arg: int = 0  # create, mkdir, chmod: the mode; trunc: the size
    # rename: the inode replaced, or -1; trunc: 1 if the file held data
    other: int = -1
    uid: int = -1  # create, mkdir, chown: the owner and group (-1: kept)
    gid: int = -1
    # The call that made it: (pid, name, its count among the pid's calls of
    # that name, as strace's inject "when" counts); None at a process's end.
    at: tuple = None

    def __str__(self):
        what = {"create": f"create {self.name} {self.arg:04o}",
                "mkdir": f"mkdir {self.name} {self.arg:04o}",
                "rename": f"rename {self.name} -> {self.dst}",
                "unlink": f"unlink {self.name}",
                "write": f"write {len(self.data)} B at {self.off}",
                "trunc": f"truncate to {self.arg}",
                "chmod": f"fchmod {self.arg:04o}",
                "chown": f"fchown {self.uid}:{self.gid}",
                "xattr": "set the ACL", "dirsync": f"fsync {self.name}"}
        return what.get(self.kind, self.kind) + (
            f" (inode {self.ino})" if self.ino >= 0 else "")


def parent(name):
    return os.path.dirname(name) or "."


class Tree:
    """A directory: paths to inodes, inodes to [data, mode, uid, gid, acl],
    data None for a directory."""

    def __init__(self, initial, ops=()):
        self.names = {name: i for i, name in enumerate(sorted(initial))}
        self.inodes = {i: self.node(*initial[n])
                       for n, i in self.names.items()}
        for op in ops:  # so that a write may land without its create
            if op.kind in ("create", "mkdir"):
                self.inodes[op.ino] = self.node(
                    b"" if op.kind == "create" else None, op.arg, op.uid,
                    op.gid, b"")

    @staticmethod
    def node(data, mode, uid, gid, acl):
        return [None if data is None else bytearray(data), mode, uid, gid, acl]

    def is_dir(self, name):
        return name == "." or name in self.names and \
            self.inodes[self.names[name]][0] is None

    def apply(self, op):
        node = self.inodes.get(op.ino)
        if op.kind in ("create", "mkdir"):
            self.inodes.setdefault(op.ino, self.node(
                b"" if op.kind == "create" else None, op.arg, op.uid, op.gid,
                b""))
            self.names[op.name] = op.ino
        elif op.kind == "rename":
            if self.names.get(op.name) == op.ino:
                del self.names[op.name]
            for name in [n for n in self.names if n.startswith(op.dst + "/")]:
                del self.names[name]
            for name in [n for n in self.names if n.startswith(op.name + "/")]:
                self.names[op.dst + name[len(op.name):]] = self.names.pop(name)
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
            if node[4]:
                node[4] = acl_chmod(node[4], op.arg)
        elif op.kind == "chown":
            node[2] = node[2] if op.uid == -1 else op.uid
            node[3] = node[3] if op.gid == -1 else op.gid
        elif op.kind == "xattr":
            # An ACL that a mode can say is kept as that mode alone.
            node[4] = op.data if len(acl_entries(op.data)) > 3 else b""
            node[1] = node[1] & ~0o777 | acl_mode(op.data)

    def state(self):
        """The files that can be reached, sorted by name."""
        def reached(name):
            return name == "." or parent(name) == "." or \
                self.is_dir(parent(name)) and reached(parent(name))
        return tuple(sorted(
            (name, File(None if node[0] is None else bytes(node[0]),
                        *node[1:]))
            for name, i in self.names.items()
            if reached(name) for node in [self.inodes[i]]))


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
    """Yields (pid, name, args, result) of each finished call, and (pid,
    "exit", [], "0") where a process ends."""
    pending = {}
    for line in trace.splitlines():
        pid, _, rest = line.partition(" ")
        rest = rest.strip()
        if rest.startswith("+++"):
            yield int(pid), "exit", [], "0"
            continue
        if rest.endswith("<unfinished ...>"):
            pending[pid] = rest[:-len("<unfinished ...>")]
            continue
        resumed = re.match(r"<\.\.\. \w+ resumed>(.*)", rest)
        if resumed:
            rest = pending.pop(pid) + resumed[1]
        m = CALL.match(rest)
        if m:
            yield int(pid), m[1], split_args(m[2]), m[3]


class Unmodelled(Exception):
    pass


@dataclasses.dataclass
class Handle:
    """An open file description, shared by dup and fork."""
    ino: int = -1
    dir: str = None  # the directory's path, if it is one
    offset: int = 0
    append: bool = False
    refs: int = 0


@dataclasses.dataclass
class Process:
    fds: dict  # fd: [Handle, close-on-exec]; shared by CLONE_FILES
    fs: list  # [umask, working directory]; shared by CLONE_FS


FORKS = {"clone", "clone3", "fork", "vfork"}
CLONE_FS, CLONE_FILES = 0x200, 0x400
RENAME_NOREPLACE, AT_REMOVEDIR = 1, 0x200
F_DUPFD, F_SETFD, F_SETFL, F_DUPFD_CLOEXEC = 0, 2, 4, 1030
PATHS = {"truncate", "link", "linkat", "symlink", "symlinkat", "chmod",
         "fchmodat", "chown", "lchown", "fchownat", "setxattr", "lsetxattr",
         "removexattr"}


def parse(trace, directory, initial, user, umask, cwd):
    """The operations of a trace, of a process tree that starts with umask
    `umask` in `cwd` and makes files as `user` (uid, gid), on the paths
    under `directory`."""
    tree = Tree(initial)
    ops = []
    fresh = itertools.count(len(initial))
    events = list(calls(trace))
    made_by = {}  # child: (parent, clone flags)
    for pid, call, args, result in events:
        if call in FORKS and result != "?" and int(result) > 0:
            flags = re.search(r"flags=(0x[0-9a-f]+|\d+)", ",".join(args))
            made_by[int(result)] = (pid, number(flags[1]) if flags else 0)
    procs = {}
    top = os.stat(directory)

    def process(pid):
        if pid not in procs:
            if pid in made_by:
                up, flags = process(made_by[pid][0]), made_by[pid][1]
                fds = up.fds
                if not flags & CLONE_FILES:
                    fds = {fd: list(entry) for fd, entry in up.fds.items()}
                    for handle, _ in fds.values():
                        handle.refs += 1
                procs[pid] = Process(
                    fds, up.fs if flags & CLONE_FS else list(up.fs))
            else:
                procs[pid] = Process({}, [umask, cwd])
        return procs[pid]

    def where(path, base):
        """`path`'s name under the directory, None if outside it."""
        rel = os.path.relpath(os.path.normpath(os.path.join(base, path)),
                              directory)
        if rel == ".." or rel.startswith("../"):
            return None
        if not tree.is_dir(parent(rel)):
            raise Unmodelled(f"{rel}: in no directory the run has")
        return rel

    def emit(op):
        ops.append(dataclasses.replace(op, at=at))
        tree.apply(op)

    def made(kind, name, mode):
        if parent(name) == ".":
            up_mode, up_gid = top.st_mode, top.st_gid
        else:
            _, up_mode, _, up_gid, _ = tree.inodes[tree.names[parent(name)]]
        setgid = up_mode & stat.S_ISGID  # the group's, and a directory's bit
        mode = mode & ~proc.fs[0] & (0o777 if kind == "mkdir" else 0o7777)
        emit(Op(kind, next(fresh), name,
                arg=mode | setgid if kind == "mkdir" else mode, uid=user[0],
                gid=up_gid if setgid else user[1]))

    def release(handle):
        handle.refs -= 1
        if handle.refs == 0 and handle.dir is None:
            emit(Op("close", handle.ino))

    def install(fd, handle, cloexec):
        if fd in proc.fds:
            release(proc.fds[fd][0])
        proc.fds[fd] = [handle, bool(cloexec)]
        handle.refs += 1

    def close(fd):
        entry = proc.fds.pop(fd, None)
        if entry:
            release(entry[0])

    def fd_of(arg):
        entry = proc.fds.get(descriptor(arg)[0])
        return entry[0] if entry else None

    counted = collections.Counter()
    for pid, call, args, result in events:
        proc = process(pid)
        counted[pid, call] += 1
        at = None if call == "exit" else (pid, call, counted[pid, call])
        if call == "exit":
            if not any(p.fds is proc.fds for q, p in procs.items()
                       if q != pid):
                for fd in list(proc.fds):
                    close(fd)
            del procs[pid]
            continue
        if result == "?" or int(result) < 0:
            continue
        result = int(result)
        if call == "umask":
            proc.fs[0] = number(args[0])
        elif call == "chdir":
            proc.fs[1] = os.path.normpath(os.path.join(proc.fs[1],
                                                       text(args[0])))
        elif call == "fchdir":
            proc.fs[1] = descriptor(args[0])[1]
        elif call in ("execve", "execveat"):
            for fd in [fd for fd, (_, cloexec) in proc.fds.items() if cloexec]:
                close(fd)
        elif call in ("open", "openat", "creat"):
            base, rest = (descriptor(args[0])[1], args[1:]) \
                if call == "openat" else (proc.fs[1], args)
            name = where(text(rest[0]), base)
            if name is None:
                continue
            flags = os.O_CREAT | os.O_WRONLY | os.O_TRUNC \
                if call == "creat" else number(rest[1])
            if tree.is_dir(name):
                install(result, Handle(dir=name), flags & os.O_CLOEXEC)
                continue
            if name not in tree.names:
                if not flags & os.O_CREAT:
                    raise Unmodelled(f"{name} opened, never made")
                made("create", name, number(rest[-1]))
            elif flags & os.O_TRUNC and flags & os.O_ACCMODE:
                had = 1 if tree.inodes[tree.names[name]][0] else 0
                emit(Op("trunc", tree.names[name], arg=0, other=had))
            install(result, Handle(tree.names[name],
                                   append=bool(flags & os.O_APPEND)),
                    flags & os.O_CLOEXEC)
        elif call in ("mkdir", "mkdirat"):
            base, rest = (descriptor(args[0])[1], args[1:]) \
                if call == "mkdirat" else (proc.fs[1], args)
            name = where(text(rest[0]), base)
            if name is not None:
                made("mkdir", name, number(rest[1]))
        elif call in ("rename", "renameat", "renameat2"):
            if call == "rename":
                pair = [(proc.fs[1], args[0]), (proc.fs[1], args[1])]
            else:
                if call == "renameat2" and number(args[4]) & ~RENAME_NOREPLACE:
                    raise Unmodelled(f"renameat2 with flags {args[4]}")
                pair = [(descriptor(args[0])[1], args[1]),
                        (descriptor(args[2])[1], args[3])]
            src, dst = (where(text(p), b) for b, p in pair)
            if (src is None) != (dst is None):
                raise Unmodelled("a rename into or out of the directory")
            if src is not None:
                emit(Op("rename", tree.names[src], src, dst,
                        other=tree.names.get(dst, -1)))
        elif call in ("unlink", "unlinkat", "rmdir"):
            base, path = (descriptor(args[0])[1], args[1]) \
                if call == "unlinkat" else (proc.fs[1], args[0])
            name = where(text(path), base)
            if name is not None:
                if call == "unlinkat" and number(args[2]) & ~AT_REMOVEDIR:
                    raise Unmodelled("unlinkat with flags")
                emit(Op("unlink", tree.names[name], name))
        elif call in FORKS:
            # Its parent is in the call till it returns: the child starts
            # with what the parent has now, if its own calls came first.
            process(result)
        elif call in PATHS:
            # Paths are the strings, each after the directory it is in.
            base = proc.fs[1]
            for arg in args[:1] if "xattr" in call else args:
                if re.match(r"-?\d+<", arg):
                    base = descriptor(arg)[1]
                elif arg.startswith('"') and where(text(arg), base):
                    raise Unmodelled(f"{call} on the directory's files")
        elif call in ("copy_file_range", "sendfile", "splice"):
            if call != "copy_file_range" or args[1] != "NULL" \
                    or args[3] != "NULL":
                if fd_of(args[0]) or fd_of(args[1 + (call != "sendfile")]):
                    raise Unmodelled(f"{call} with offsets on the "
                                     "directory's files")
                continue
            source, sink = fd_of(args[0]), fd_of(args[2])
            if sink is None or result == 0:
                if source is not None:
                    source.offset += result
                continue
            if source is None:
                raise Unmodelled("copy_file_range from outside the directory")
            data = bytes(tree.inodes[source.ino][0][
                source.offset:source.offset + result])
            source.offset += result
            off = len(tree.inodes[sink.ino][0]) if sink.append \
                else sink.offset
            emit(Op("write", sink.ino, off=off, data=data))
            sink.offset = off + result
        elif call in ("dup", "dup2", "dup3"):
            new, old = result, proc.fds.get(descriptor(args[0])[0])
            if old is None:
                close(new)
            elif new != descriptor(args[0])[0]:
                install(new, old[0],
                        call == "dup3" and number(args[2]) & os.O_CLOEXEC)
        elif call == "close":
            close(descriptor(args[0])[0])
        elif (file := fd_of(args[0])) is None:
            continue
        elif call == "fcntl":
            command = number(args[1])
            if command in (F_DUPFD, F_DUPFD_CLOEXEC):
                install(result, file, command == F_DUPFD_CLOEXEC)
            elif command == F_SETFD:
                proc.fds[descriptor(args[0])[0]][1] = bool(number(args[2]) & 1)
            elif command == F_SETFL:
                file.append = bool(number(args[2]) & os.O_APPEND)
        elif call in ("fsync", "fdatasync"):
            emit(Op("dirsync", name=file.dir) if file.dir is not None
                 else Op("fsync", file.ino))
        elif file.dir is not None:
            raise Unmodelled(f"{call} on the directory {file.dir}")
        elif call in ("read", "readv"):
            file.offset += result
        elif call in ("pread64", "preadv"):
            pass
        elif call in ("write", "pwrite64", "writev", "pwritev"):
            data = string(args[1]) if call in ("write", "pwrite64") else \
                b"".join(unhex(s) for s in
                         re.findall(r'iov_base="([^"]*)"', args[1]))
            data = data[:result]
            off = number(args[3]) if call in ("pwrite64", "pwritev") else \
                len(tree.inodes[file.ino][0]) if file.append else file.offset
            emit(Op("write", file.ino, off=off, data=data))
            if call in ("write", "writev"):
                file.offset = off + result
        elif call == "lseek":
            file.offset = result
        elif call == "ftruncate":
            had = 1 if tree.inodes[file.ino][0] else 0
            emit(Op("trunc", file.ino, arg=number(args[1]), other=had))
        elif call == "fchmod":
            emit(Op("chmod", file.ino, arg=number(args[1])))
        elif call == "fchown":
            emit(Op("chown", file.ino, uid=number(args[1]),
                    gid=number(args[2])))
        elif call == "fsetxattr" and text(args[1]) == ACL:
            emit(Op("xattr", file.ino, data=string(args[2])))
        else:
            raise Unmodelled(f"{call} on {args[0]}")
    return ops, tree.state()


# The models: each yields (crash point k, the indices of operations durable).
def model_p(ops):
    for k in range(len(ops) + 1):
        yield k, range(k)


def directories(op):
    """The directories whose sync makes a naming operation durable."""
    return {parent(op.name)} | ({parent(op.dst)} if op.kind == "rename"
                                else set())


def model_u(ops):
    for k in range(len(ops) + 1):
        forced, free = [], []
        for i in range(k):
            op = ops[i]
            if op.kind in NAMING:
                synced = all(any(o.kind == "dirsync" and o.name == d
                                 for o in ops[i + 1:k])
                             for d in directories(op))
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
    scenario: Scenario
    initial: dict  # name: File
    ops: list
    final: tuple  # the state the run left


def new_directory(cleanup, node, prefix):
    """A scratch directory; for a node scenario the group's (2770)."""
    directory = os.path.realpath(e2e.scratch_dir(cleanup.callback,
                                                 prefix=prefix))
    if node:
        os.chown(directory, 0, GROUP)
        os.chmod(directory, 0o2770)
    return directory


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
        directory = new_directory(cleanup, scenario.node, "daychart-crash-")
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
            run = subprocess.run(
                ["strace", "-f", "-y", "-X", "raw", "-xx", "-s", "1048576",
                 "-q", "-e", "signal=none", "-o", trace,
                 "-e", "trace=" + TRACED, "-E", "LD_PRELOAD=" + preload]
                + argv, cwd=os.path.join(directory, scenario.cwd), env=env,
                stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                umask=scenario.umask)
        if run.returncode != 0:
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
    state, node, cwd, ticklog, daychart = job
    with contextlib.ExitStack() as cleanup:
        directory = new_directory(cleanup, node, "daychart-state-")
        lay_down(directory, dict(state))
        laid = Tree(scan(directory)).state() == state
        work = os.path.join(directory, cwd)

        def run(program):
            argv = as_node(OTHER_NODE) + [program] if node else [program]
            return e2e.run(argv, work, clock=CLOCK,
                           umask=0o077 if node else 0o022).returncode

        ticked = run(ticklog)
        tally = scan(work).get(TALLY, File(b"", 0, 0, 0, b"")).data
        return (ticked, run(daychart)), tally, laid


def job(rec, state):
    """What next_runs needs of a state of a recording, but the programs."""
    return state, rec.scenario.node, rec.scenario.cwd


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


def problems(rec, state, outcome, final_crash):
    files, new = dict(state), dict(rec.final)
    tally_name, chart_name = rec.scenario.path(TALLY), rec.scenario.path(CHART)
    tally = files.get(tally_name)
    found = []
    held = [0] * 8 if tally is None else counts(tally.data)
    (tick, chart), after, laid = outcome
    if not laid:
        found.append("the state cannot be laid down as modelled")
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
    for name, what in ((tally_name, "tally"), (chart_name, "chart")):
        if files.get(name) not in (rec.initial.get(name), new.get(name)):
            found.append(f"the {what} is neither the old one nor the new one")
    if chart_name in new and tally == new.get(tally_name) \
            != rec.initial.get(tally_name) \
            and files.get(chart_name) != new[chart_name]:
        found.append("the tally is reset without the run's whole chart")
    if final_crash and state != rec.final:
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
    lost = [i for i in range(k) if i not in durable
            and rec.ops[i].kind not in SYNCS | {"close"}]
    where = f"crash after #{k - 1} {rec.ops[k - 1]}" if k else "crash at once"
    return where + ("; not durable: " + ", ".join(
        f"#{i} {rec.ops[i]}" for i in lost) if lost else "")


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


EDITS = {without_fsync: "{} not synced before its rename",
         in_place: "{} written in place",
         attributes_after_rename: "{}'s attributes given after its rename",
         lock_under_umask: "{} made under the umask"}
SELF_CHECKS = [  # scenario, the edits in turn (edit, file), the models
    ("TICKLOG over a tally", [(without_fsync, TALLY)], ("U", "O")),
    ("DAYCHART over a chart", [(without_fsync, TALLY)], ("U", "O")),
    ("DAYCHART, no chart", [(without_fsync, CHART)], ("U", "O", "OR")),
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
    return dataclasses.replace(rec, name=name), None


def explore_all(recordings, programs):
    recordings = {rec.name: rec for rec in recordings}
    cases = [(rec, None, None) for rec in recordings.values()]
    cases += [(*edited(recordings[name], edits), models)
              for name, edits, models in SELF_CHECKS if name in recordings]
    explored = [(rec, cannot, models, *explore(rec))
                for rec, cannot, models in cases if cannot is None]
    jobs = {job(rec, state) for rec, _, _, found, _ in explored
            for states in found.values() for state in states}
    outcomes = run_next(jobs, programs)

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
                rec, state, outcomes[job(rec, state)],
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
    return failed, sum(len(r.ops) + 1 for r in recordings.values()), len(jobs)


# The real ext4: the program held after each of its calls that make an
# operation, the image copied as it stands then.
IMAGE_BYTES = 16 << 20
MOUNT = "data=ordered,commit=600"  # commits only as the runs' fsyncs make them


def command(*argv):
    done = subprocess.run(argv, capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise subprocess.CalledProcessError(done.returncode, argv,
                                            done.stdout, done.stderr)
    return done.stdout.strip()


@contextlib.contextmanager
def mounted(image, mountpoint):
    """`image` mounted at `mountpoint` through a loop device that writes
    straight to it, bypassing the page cache: a copy of the image is then
    what ext4 has written to its disk."""
    device = command("losetup", "--direct-io=on", "--show", "-f", image)
    try:
        command("mount", "-t", "ext4", "-o", MOUNT, device, mountpoint)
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


def held_run(rec, program, golden, top, hold, injected=()):
    """The state ext4 leaves on its disk when `program` is held after the
    call `hold` (name, count), or once it has ended (hold None)."""
    work, crashed = (os.path.join(top, n) for n in ("work.img", "crash.img"))
    mountpoint, trace = os.path.join(top, "mnt"), os.path.join(top, "trace")
    command("cp", "--sparse=always", golden, work)
    with contextlib.suppress(FileNotFoundError):
        os.unlink(trace)  # the last run's, which shows a stop
    with mounted(work, mountpoint) as stats:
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
    with mounted(crashed, mountpoint) as stats:  # its journal replays
        return Tree(scan(stats)).state()


def make_image(top, files):
    """An ext4 image in `top` whose directory "stats" holds `files`."""
    golden = os.path.join(top, "golden.img")
    with open(golden, "wb") as f:
        f.truncate(IMAGE_BYTES)
    # Every table made now: no background writes while a run is held.
    command("mkfs.ext4", "-q", "-F", "-E",
            "lazy_itable_init=0,lazy_journal_init=0", golden)
    os.makedirs(os.path.join(top, "mnt"), exist_ok=True)
    with mounted(golden, os.path.join(top, "mnt")) as stats:
        os.mkdir(stats, 0o700)
        lay_down(stats, files)
    return golden


def ext4_states(rec, programs, top):
    """[(crash point k, state)] of a recording's run on ext4, and the state
    it leaves when its last sync of the directory does nothing."""
    program = programs[rec.scenario.argv[0]]
    golden = make_image(top, rec.initial)
    points = {op.at[1:]: k + 1 for k, op in enumerate(rec.ops) if op.at}
    found = [(k, held_run(rec, program, golden, top, hold))
             for hold, k in points.items()]
    found.append((len(rec.ops), held_run(rec, program, golden, top, None)))
    undone = {}  # the self-check: a sync that does nothing, what it leaves
    for what, sync in UNDONE:
        with contextlib.suppress(Unprotected):
            undone[what] = held_run(rec, program, golden, top, None,
                                    [sync(rec).at[1:]])
    return found, undone


def new_tally_sync(rec):
    """The fsync of a new tally that takes a new name: without it, ext4
    renames the file in before its blocks are allocated."""
    rename = replacement(rec, TALLY)
    if rename.other >= 0:
        raise Unprotected("auto_da_alloc writes the tally out at its rename")
    return next(o for o in rec.ops if o.kind == "fsync"
                and o.ino == rename.ino)


UNDONE = [("its last fsync of the directory", lambda rec: [
              o for o in rec.ops if o.kind == "dirsync"][-1]),
          ("the new tally's fsync", new_tally_sync)]


def check_ext4(recordings, programs):
    failed, points, runs = False, 0, {}
    for rec in recordings:
        if len({op.at[0] for op in rec.ops if op.at}) > 1:
            print(f"{rec.name}: skipped on ext4: more than one process")
            continue
        with contextlib.ExitStack() as cleanup:
            top = e2e.scratch_dir(cleanup.callback, prefix="daychart-ext4-")
            runs[rec.name] = rec, *ext4_states(rec, programs, top)
        points += len(runs[rec.name][1])
    wanted = {job(rec, state) for rec, found, undone in runs.values()
              for state in [s for _, s in found] + list(undone.values())}
    outcomes = run_next(wanted, programs)
    for rec, found, undone in runs.values():
        modelled = collections.defaultdict(set)
        for k, durable in model_o(rec.ops, heuristic=True):
            modelled[k].add(replay(rec.initial, rec.ops, durable))
        bad = [(k, state, p) for k, state in found if (p := problems(
            rec, state, outcomes[job(rec, state)], k == len(rec.ops))
            + ([] if state in modelled[k] else
               ["ext4 left a state that the model OR does not have"]))]
        print(f"{rec.name} on ext4: {len(found)} crash points, "
              f"{len(set(s for _, s in found))} states, {len(bad)} failing")
        for k, state, p in bad[:3]:
            print(f"     {describe(rec, state)}: {'; '.join(p)}\n"
                  f"       (held after #{k - 1} {rec.ops[k - 1]})")
        failed |= bool(bad)
        for what, state in undone.items():
            missed = not problems(rec, state, outcomes[job(rec, state)],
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
                  "another needs root); the node scenarios are "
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
