"""Parsing a run's strace record into operations.

A run is recorded by `strace -f -y -X raw -xx -s 1048576 -e trace=TRACED`,
so every string and path is \\xHH escapes and every descriptor shows its
path. An operation is one whole system call on a path under the run's
directory: a create or a truncation by open/openat/creat (O_CREAT,
O_TRUNC; a create's mode is the call's less the process's umask, as
umask(2) calls set it, its owner the run's user and its group the
directory's where that is setgid), mkdir, write, pwrite64, writev, pwritev,
copy_file_range (from a file under the directory, at its offset as reads
and lseek move it), ftruncate, fsync or fdatasync (both taken as fsync) of
a file or of a directory, rename (renameat2 with RENAME_NOREPLACE too),
unlink, rmdir, fchmod, fchown, fsetxattr of the ACL (which sets the mode's
group bits, as fchmod sets the ACL's mask), and close of a file's last
descriptor (descriptors are followed through dup, fcntl, fork, clone and
close-on-exec, and each process's working directory through chdir). A call
that failed makes none. Any other traced call that touches the directory's
files raises Unmodelled: what is not modelled cannot pass unseen.
"""

import collections
import dataclasses
import itertools
import os
import re
import stat

from crash.files import ACL
from crash.ops import Op, Tree, Unmodelled, parent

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

