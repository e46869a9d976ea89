"""A FUSE file system for the end-to-end tests, in Python alone: no FUSE
library, the kernel's protocol spoken on /dev/fuse.

The test process mounts it with mount(2), which takes root, and so may say
which user made the mount (the user_id option), as a member's mount made
with fusermount3 would say theirs. The daemon is a process of its own, this
script run as a command, started by FuseMount; it logs every request it
gets as "OPCODE PID" lines, so that a test sees who asked it anything, and
serves in one of three ways:

- "hold": only what lets a process into the file system's root (INIT, and
  GETATTR of the root, as a directory of mode 0777 or, mounted over a file,
  a file of mode 0666), then never answers another request: it reads each
  one and holds it, as a daemon that hangs does. A thread that waits for a
  request the daemon has read waits beyond every signal, SIGKILL included,
  until the daemon answers or ends;
- "stop": the same, but it reads no request after the root's attributes,
  as a daemon that is stopped: the request waits in the kernel, which a
  fatal signal ends;
- "pass": the files of a directory beneath, as they are there (the tests
  read and lay down files there, not through the mount).

Usage of the command: fuse_mount.py FD MODE BACKING LOG, with the /dev/fuse
descriptor FD open.
"""

import contextlib
import ctypes
import errno
import os
import stat
import struct
import subprocess
import sys
import time

# Opcodes (linux/fuse.h).
LOOKUP, FORGET, GETATTR, SETATTR = 1, 2, 3, 4
UNLINK, RENAME, OPEN, READ, WRITE, STATFS = 10, 12, 14, 15, 16, 17
RELEASE, FSYNC, GETXATTR, FLUSH, INIT = 18, 20, 22, 25, 26
OPENDIR, READDIR, RELEASEDIR, FSYNCDIR = 27, 28, 29, 30
INTERRUPT, CREATE, BATCH_FORGET = 36, 35, 42
NAMES = {value: name for name, value in globals().items()
         if name.isupper() and isinstance(value, int)}
NO_REPLY = {FORGET, BATCH_FORGET, INTERRUPT}

IN_HEADER = struct.Struct("<IIQQIIIHH")  # len opcode unique nodeid uid gid pid
OUT_HEADER = struct.Struct("<IiQ")
# ino size blocks atime mtime ctime, their nanoseconds, mode nlink uid gid
# rdev blksize flags
ATTR = struct.Struct("<QQQQQQIIIIIIIIII")
FOPEN_DIRECT_IO = 1
SETATTR_MODE, SETATTR_UID, SETATTR_GID, SETATTR_SIZE = 1, 2, 4, 8
GETATTR_FH = 1


def attr(st, ino, mode=None):
    return ATTR.pack(ino, st.st_size, st.st_blocks, int(st.st_atime),
                     int(st.st_mtime), int(st.st_ctime), 0, 0, 0,
                     st.st_mode if mode is None else mode, st.st_nlink,
                     st.st_uid, st.st_gid, 0, 4096, 0)


def attr_out(st, ino, mode=None, valid=0):
    return struct.pack("<QII", valid, 0, 0) + attr(st, ino, mode)


def entry_out(st, ino):
    return struct.pack("<QQQQII", ino, 0, 0, 0, 0, 0) + attr(st, ino)


def name_of(data):
    return os.fsdecode(data.split(b"\0", 1)[0])


class Daemon:

    def __init__(self, fd, mode, backing, log):
        self.fd, self.mode, self.backing, self.log = fd, mode, backing, log
        self.names = {1: ""}  # node: its name beneath ("" the root)
        self.next_node = 2

    def path(self, node, name=None):
        base = os.path.join(self.backing, self.names[node])
        return base if name is None else os.path.join(base, name)

    def node_of(self, name):
        for node, known in self.names.items():
            if known == name:
                return node
        self.names[self.next_node] = name
        self.next_node += 1
        return self.next_node - 1

    def reply(self, unique, error=0, data=b""):
        os.write(self.fd, OUT_HEADER.pack(OUT_HEADER.size + len(data),
                                          -error, unique) + data)

    def serve(self):
        while True:
            try:
                request = os.read(self.fd, 1 << 20)
            except OSError as error:
                if error.errno == errno.EINTR:
                    continue
                return  # unmounted
            (_, opcode, unique, node, uid, gid, pid, _, _) = \
                IN_HEADER.unpack_from(request)
            body = request[IN_HEADER.size:]
            self.log.write(f"{NAMES.get(opcode, opcode)} {pid}\n")
            self.log.flush()
            if opcode in NO_REPLY:
                continue
            if opcode == INIT:
                major, minor, readahead, _ = struct.unpack_from("<IIII", body)
                self.reply(unique, 0, struct.pack(
                    "<IIIIHHIIHHI", 7, 31, readahead, 0, 16, 12, 1 << 17, 1,
                    32, 0, 0) + bytes(28))
                continue
            stalls = self.mode in ("hold", "stop")
            if stalls and not (opcode == GETATTR and node == 1):
                continue  # held, never answered
            try:
                self.reply(unique, 0, self.answer(opcode, node, body, uid,
                                                  gid))
            except OSError as error:
                self.reply(unique, error.errno or errno.EIO)
            if self.mode == "stop" and opcode == GETATTR:
                while True:
                    time.sleep(3600)

    def answer(self, opcode, node, body, uid, gid):
        if self.mode != "pass":  # GETATTR of the root, kept for an hour
            st = os.stat(self.backing)
            kind = stat.S_IFMT(st.st_mode)
            return attr_out(st, 1, kind | (0o777 if kind == stat.S_IFDIR
                                           else 0o666), 3600)
        if opcode == LOOKUP:
            name = name_of(body)
            st = os.lstat(self.path(node, name))
            return entry_out(st, self.node_of(name))
        if opcode == GETATTR:
            flags, _, fh = struct.unpack_from("<IIQ", body)
            st = os.fstat(fh) if flags & GETATTR_FH else os.lstat(
                self.path(node))
            return attr_out(st, node)
        if opcode == SETATTR:
            valid, _, fh, size = struct.unpack_from("<IIQQ", body)
            mode = struct.unpack_from("<I", body, 68)[0]
            new_uid, new_gid = struct.unpack_from("<II", body, 76)
            path = self.path(node)
            if valid & SETATTR_SIZE:
                os.truncate(path, size)
            if valid & (SETATTR_UID | SETATTR_GID):
                os.chown(path, new_uid if valid & SETATTR_UID else -1,
                         new_gid if valid & SETATTR_GID else -1,
                         follow_symlinks=False)
            if valid & SETATTR_MODE:
                os.chmod(path, stat.S_IMODE(mode))
            return attr_out(os.lstat(path), node)
        if opcode in (OPEN, OPENDIR):
            flags = struct.unpack_from("<I", body)[0]
            fd = os.open(self.path(node), (flags & os.O_ACCMODE)
                         if opcode == OPEN else os.O_RDONLY | os.O_DIRECTORY)
            return struct.pack("<QII", fd, FOPEN_DIRECT_IO, 0)
        if opcode == CREATE:
            flags, mode, _, _ = struct.unpack_from("<IIII", body)
            name = name_of(body[16:])
            path = self.path(node, name)
            fd = os.open(path, (flags & (os.O_ACCMODE | os.O_EXCL))
                         | os.O_CREAT | os.O_NOFOLLOW, stat.S_IMODE(mode))
            os.fchown(fd, uid, gid)  # the caller's, as a disk's would be
            os.fchmod(fd, stat.S_IMODE(mode))
            return (entry_out(os.fstat(fd), self.node_of(name)) +
                    struct.pack("<QII", fd, FOPEN_DIRECT_IO, 0))
        if opcode == READ:
            fh, offset, size = struct.unpack_from("<QQI", body)
            return os.pread(fh, size, offset)
        if opcode == WRITE:
            fh, offset, size = struct.unpack_from("<QQI", body)
            return struct.pack("<II", os.pwrite(fh, body[40:40 + size],
                                                offset), 0)
        if opcode in (RELEASE, RELEASEDIR):
            os.close(struct.unpack_from("<Q", body)[0])
            return b""
        if opcode in (FSYNC, FSYNCDIR):
            os.fsync(struct.unpack_from("<Q", body)[0])
            return b""
        if opcode == FLUSH:
            return b""
        if opcode == UNLINK:
            name = name_of(body)
            os.unlink(self.path(node, name))
            for known, its in list(self.names.items()):
                if its == name:
                    del self.names[known]
            return b""
        if opcode == RENAME:
            target = struct.unpack_from("<Q", body)[0]
            old, new = (os.fsdecode(n) for n in body[8:].split(b"\0")[:2])
            os.rename(self.path(node, old), self.path(target, new))
            for known, its in list(self.names.items()):
                if its == new:
                    del self.names[known]
            for known, its in list(self.names.items()):
                if its == old:
                    self.names[known] = new
            return b""
        if opcode == STATFS:
            s = os.statvfs(self.backing)
            return struct.pack("<QQQQQIIII", s.f_blocks, s.f_bfree,
                               s.f_bavail, s.f_files, s.f_ffree, s.f_bsize,
                               s.f_namemax, s.f_frsize, 0) + bytes(24)
        if opcode == GETXATTR:
            raise OSError(errno.ENODATA, "no such attribute")
        raise OSError(errno.ENOSYS, "not served here")


# mount(2) and umount2(2), through the C library.
MNT_DETACH = 2


def _libc():
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    libc.mount.argtypes = [ctypes.c_char_p] * 3 + [ctypes.c_ulong,
                                                   ctypes.c_char_p]
    libc.umount2.argtypes = [ctypes.c_char_p, ctypes.c_int]
    return libc


def fuse_available():
    """Returns why a FUSE file system cannot be mounted here, None if it
    can: the tests mount through mount(2), which needs root, and /dev/fuse."""
    if os.geteuid() != 0:
        return "needs root to mount a FUSE file system with mount(2)"
    try:
        os.close(os.open("/dev/fuse", os.O_RDWR))
    except OSError as error:
        return f"/dev/fuse cannot be opened: {error.strerror}"
    return None


class FuseMount:
    """This script's file system, mounted over `target` as a mount made by
    user `owner` (allow_other, default_permissions), and served as `mode`
    says from `backing` (a directory, or a file where `target` is one),
    from the constructor until end() (or the `with` block's end). end()
    stops the daemon first, which fails every request still waiting for
    it, then detaches the mount."""

    def __init__(self, target, owner, mode, backing, log):
        self.target, self.log = target, log
        self.daemon = None
        fd = os.open("/dev/fuse", os.O_RDWR | os.O_CLOEXEC)
        try:
            root = stat.S_IFMT(os.stat(backing).st_mode)
            options = (f"fd={fd},rootmode={root:o},user_id={owner},"
                       f"group_id={owner},allow_other,default_permissions")
            if _libc().mount(b"daychart-e2e", os.fsencode(target),
                             b"fuse.daychart-e2e", 0,
                             options.encode()) != 0:
                error = ctypes.get_errno()
                raise OSError(error, os.strerror(error), target)
            self.mounted = True
            self.daemon = subprocess.Popen(
                [sys.executable, os.path.abspath(__file__), str(fd), mode,
                 backing, log], pass_fds=[fd])
        except BaseException:
            os.close(fd)
            self.end()
            raise
        os.close(fd)
        # Served once the root answers.
        os.stat(target)

    def requests(self):
        """The requests the daemon got: (opcode name, pid) pairs."""
        with contextlib.suppress(FileNotFoundError), open(self.log) as log:
            return [(op, int(pid)) for op, pid in
                    (line.split() for line in log)]
        return []

    def end(self):
        if self.daemon is not None and self.daemon.poll() is None:
            self.daemon.kill()
            self.daemon.wait()
        if getattr(self, "mounted", False):
            # Until the kernel has noticed the daemon gone, the mount may be
            # busy for a moment; one taken away already is not a mount.
            for _ in range(100):
                if (_libc().umount2(os.fsencode(self.target), MNT_DETACH) == 0
                        or ctypes.get_errno() != errno.EBUSY):
                    break
                time.sleep(0.01)
            self.mounted = False

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.end()


def main(argv):
    fd, mode, backing, log = int(argv[1]), argv[2], argv[3], argv[4]
    with open(log, "a") as out:
        Daemon(fd, mode, backing, out).serve()


if __name__ == "__main__":
    main(sys.argv)
