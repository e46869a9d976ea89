"""The operations a run makes on a directory, and the directory they leave."""

import dataclasses
import os

from crash.files import File, acl_chmod, acl_entries, acl_mode

NAMING = {"create", "mkdir", "rename", "unlink"}
METADATA = NAMING | {"trunc", "chmod", "chown", "xattr"}
SYNCS = {"fsync", "dirsync"}


class Unmodelled(Exception):
    """A run does something to the directory that no operation says."""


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


# What of a write reaches the disk: "torn", its first half; "zeros", its
# length but none of its bytes (the size on disk grown before the data).
PARTS = ("torn", "zeros")


def index(chosen):
    """The operation's index of a durable entry: i, or (i, one of PARTS)."""
    return chosen if isinstance(chosen, int) else chosen[0]


def part(op, how):
    if how == "torn":
        return dataclasses.replace(op, data=op.data[:len(op.data) // 2])
    return dataclasses.replace(op, data=bytes(len(op.data)))


def replay(initial, ops, chosen):
    """The state of `initial` once the operations `chosen` (indices, or
    (index, part) for part of a write) are applied in program order."""
    tree = Tree(initial, ops)
    for c in sorted(chosen, key=index):
        tree.apply(ops[c] if isinstance(c, int) else part(ops[c[0]], c[1]))
    return tree.state()

