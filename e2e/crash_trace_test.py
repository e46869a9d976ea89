#!/usr/bin/env python3
"""The crash explorer's strace parser (crash/trace.py), on hand-written
lines as `strace -f -y -X raw -xx -s 1048576` prints them: every string and
path in \\xHH escapes, every descriptor with its path, flags as numbers.

Usage: crash_trace_test.py (no root, no programs: ctest's crash_trace)
"""

import os
import stat
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from crash.files import File  # noqa: E402
from crash.ops import Unmodelled  # noqa: E402
from crash.trace import parse  # noqa: E402

USER = (1000, 100)
PID = 700


def hx(text):
    return "".join(f"\\x{b:02x}" for b in text.encode())


class Trace:
    """Lines of one process tree in `top`, written as strace writes them."""

    def __init__(self, top):
        self.top, self.lines = top, []

    def fd(self, n, name=None):
        """Descriptor `n` as -y shows it: with its path under top."""
        path = self.top if name is None else os.path.join(self.top, name)
        return f"{n}<{hx(path)}>"

    def cwd(self):
        return f"-100<{hx(self.top)}>"

    def call(self, text, pid=PID):
        self.lines.append(f"{pid} {text}")
        return self

    def text(self):
        return "\n".join(self.lines) + "\n"


def show(op):
    """An operation as the tests spell it out, a write's bytes too."""
    return str(op) + (f" {op.data!r}" if op.kind == "write" else "")


O_CREAT_EXCL_WR_CLOEXEC = "0x800c1"  # O_WRONLY|O_CREAT|O_EXCL|O_CLOEXEC
O_CREAT_WR = "0x41"  # O_WRONLY|O_CREAT


class ParseTest(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory(prefix="daychart-trace-")
        self.addCleanup(scratch.cleanup)
        self.top = os.path.realpath(scratch.name)
        os.chmod(self.top, 0o755)
        self.t = Trace(self.top)

    def parse(self, initial=None, umask=0o022):
        ops, state = parse(self.t.text(), self.top, initial or {}, USER,
                           umask, self.top)
        return [show(op) for op in ops], dict(state)

    def test_a_create_takes_the_mode_less_the_umask(self):
        # The process's own umask calls count from the next create on.
        for umask_call, mode, made in (
                (None, "0666", "0644"),  # the umask the run started with
                ("umask(027)", "0666", "0640"),
                ("umask(0)", "0666", "0666"),
                ("umask(077)", "0444", "0400"),
                ("umask(02)", "04777", "4775")):  # the set-user-ID bit kept
            with self.subTest(umask=umask_call, mode=mode):
                self.t.lines = []
                if umask_call:
                    self.t.call(f"{umask_call} = 022")
                self.t.call(f'openat({self.t.cwd()}, "{hx("A")}", '
                            f'{O_CREAT_EXCL_WR_CLOEXEC}, {mode}) = '
                            f'{self.t.fd(3, "A")}')
                ops, state = self.parse()
                self.assertEqual(ops, [f"create A {made} (inode 0)"])
                self.assertEqual(state["A"],
                                 File(b"", int(made, 8), *USER, b""))

    def test_creat_and_a_setgid_directory_give_the_directory_group(self):
        initial = {"sub": File(None, 0o2770, 0, 1234, b"")}
        self.t.call(f'creat("{hx("sub/A")}", 0660) = {self.t.fd(3, "sub/A")}')
        self.t.call(f'mkdir("{hx("sub/d")}", 0777) = 0')
        _, state = self.parse(initial)
        # A file takes the group; a directory the set-group-ID bit too.
        self.assertEqual(state["sub/A"], File(b"", 0o640, 1000, 1234, b""))
        self.assertEqual(state["sub/d"], File(None, 0o2755, 1000, 1234, b""))

    def test_descriptors_are_followed_to_their_last_close(self):
        t = self.t
        t.call(f'openat({t.cwd()}, "{hx("A")}", {O_CREAT_EXCL_WR_CLOEXEC}, '
               f'0666) = {t.fd(3, "A")}')
        t.call(f"dup({t.fd(3, 'A')}) = {t.fd(4, 'A')}")  # not close-on-exec
        t.call(f"fcntl({t.fd(3, 'A')}, 0x406, 0) = {t.fd(5, 'A')}")  # CLOEXEC
        t.call(f"close({t.fd(3, 'A')}) = 0")
        t.call(f"clone(child_stack=NULL, flags=0x1200011) = {PID + 1}")
        t.call(f'write({t.fd(4, "A")}, "{hx("child")}", 5) = 5', PID + 1)
        t.call("+++ exited with 0 +++", PID + 1)
        t.call(f'write({t.fd(5, "A")}, "{hx("!")}", 1) = 1')
        # The exec closes 5; 4 stays open till the process ends.
        t.call(f'execve("{hx("/bin/true")}", [], []) = 0')
        t.call(f'write({t.fd(4, "A")}, "{hx("?")}", 1) = 1')
        t.call("+++ exited with 0 +++")
        ops, state = self.parse()
        self.assertEqual(ops, [
            "create A 0644 (inode 0)",
            "write 5 B at 0 (inode 0) b'child'",  # the shared offset moves
            "write 1 B at 5 (inode 0) b'!'",
            "write 1 B at 6 (inode 0) b'?'",
            "close (inode 0)"])
        self.assertEqual(state["A"].data, b"child!?")

    def test_dup2_over_an_open_descriptor_closes_its_file(self):
        t = self.t
        for fd, name in ((3, "A"), (4, "B")):
            t.call(f'openat({t.cwd()}, "{hx(name)}", {O_CREAT_WR}, 0666) = '
                   f'{t.fd(fd, name)}')
        t.call(f"dup2({t.fd(3, 'A')}, {t.fd(4, 'B')}) = {t.fd(4, 'A')}")
        t.call(f'write({t.fd(4, "A")}, "{hx("x")}", 1) = 1')
        ops, _ = self.parse()
        self.assertEqual(ops[2:], ["close (inode 1)",
                                   "write 1 B at 0 (inode 0) b'x'"])

    def test_writev_and_pwrite64(self):
        t, a = self.t, self.t.fd(3, "A")
        t.call(f'openat({t.cwd()}, "{hx("A")}", {O_CREAT_WR}, 0666) = {a}')
        t.call(f'writev({a}, [{{iov_base="{hx("ab")}", iov_len=2}}, '
               f'{{iov_base="{hx("cd")}", iov_len=2}}], 2) = 3')  # short
        t.call(f'pwrite64({a}, "{hx("Z")}", 1, 8) = 1')  # offset unmoved
        t.call(f'write({a}, "{hx("e")}", 1) = 1')
        ops, state = self.parse()
        self.assertEqual(ops[1:], ["write 3 B at 0 (inode 0) b'abc'",
                                   "write 1 B at 8 (inode 0) b'Z'",
                                   "write 1 B at 3 (inode 0) b'e'"])
        self.assertEqual(state["A"].data, b"abce\0\0\0\0Z")

    def test_truncations_and_appends(self):
        t, a = self.t, self.t.fd(3, "A")
        initial = {"A": File(b"old", 0o644, *USER, b""),
                   "E": File(b"", 0o644, *USER, b"")}
        # O_WRONLY|O_TRUNC|O_APPEND: truncated, then every write at the end.
        t.call(f'openat({t.cwd()}, "{hx("A")}", 0x601, 0666) = {a}')
        t.call(f'write({a}, "{hx("new")}", 3) = 3')
        t.call(f"lseek({a}, 0, 0) = 0")
        t.call(f'write({a}, "{hx("!")}", 1) = 1')
        t.call(f'openat({t.cwd()}, "{hx("E")}", 0x201) = {t.fd(4, "E")}')
        t.call(f"ftruncate({t.fd(4, 'E')}, 4) = 0")
        # Read-only with O_TRUNC truncates nothing.
        t.call(f'openat({t.cwd()}, "{hx("A")}", 0x200) = {t.fd(5, "A")}')
        ops, state = self.parse(initial)
        self.assertEqual(ops, ["truncate to 0 (inode 0)",
                               "write 3 B at 0 (inode 0) b'new'",
                               "write 1 B at 3 (inode 0) b'!'",
                               "truncate to 0 (inode 1)",
                               "truncate to 4 (inode 1)"])
        self.assertEqual((state["A"].data, state["E"].data),
                         (b"new!", b"\0\0\0\0"))

    def test_a_rename_over_a_name_names_the_file_it_replaces(self):
        t = self.t
        initial = {"A": File(b"old", 0o660, *USER, b"")}
        t.call(f'openat({t.cwd()}, "{hx("T")}", {O_CREAT_EXCL_WR_CLOEXEC}, '
               f'0666) = {t.fd(3, "T")}')
        t.call(f"fsync({t.fd(3, 'T')}) = 0")
        t.call(f'rename("{hx("T")}", "{hx("A")}") = 0')
        t.call(f'openat({t.cwd()}, "{hx(".")}", 0x90800) = {t.fd(4)}')
        t.call(f"fdatasync({t.fd(4)}) = 0")
        ops, state = parse(t.text(), self.top, initial, USER, 0o022,
                           self.top)
        self.assertEqual([show(op) for op in ops[1:]],
                         ["fsync (inode 1)", "rename T -> A (inode 1)",
                          "fsync ."])
        self.assertEqual(ops[2].other, 0)  # the old A's inode
        self.assertEqual(dict(state)["A"].data, b"")

    def test_renameat2(self):
        initial = {"T": File(b"x", 0o644, *USER, b"")}
        for flags, error in (("0", None), ("0x1", None),  # RENAME_NOREPLACE
                             ("0x2", "renameat2 with flags 0x2")):  # EXCHANGE
            with self.subTest(flags=flags):
                self.t.lines = []
                self.t.call(f'renameat2({self.t.cwd()}, "{hx("T")}", '
                            f'{self.t.fd(7)}, "{hx("A")}", {flags}) = 0')
                if error:
                    with self.assertRaisesRegex(Unmodelled, error):
                        self.parse(initial)
                else:
                    ops, _ = self.parse(initial)
                    self.assertEqual(ops, ["rename T -> A (inode 0)"])

    def test_a_failed_call_makes_no_operation(self):
        t = self.t
        initial = {"A": File(b"old", 0o644, *USER, b"")}
        t.call(f'openat({t.cwd()}, "{hx("T")}", {O_CREAT_WR}, 0666) = -1 '
               "ENOSPC (No space left on device)")
        t.call(f'rename("{hx("T")}", "{hx("A")}") = -1 ENOENT '
               "(No such file or directory)")
        t.call(f'unlink("{hx("A")}") = -1 EACCES (Permission denied)')
        t.call(f'openat({t.cwd()}, "{hx("A")}", 0x1) = {t.fd(3, "A")}')
        t.call(f'write({t.fd(3, "A")}, "{hx("new")}", 3) = -1 EIO '
               "(Input/output error)")
        t.call(f"fsync({t.fd(3, 'A')}) = -1 EIO (Input/output error)")
        ops, state = self.parse(initial)
        self.assertEqual(ops, [])
        self.assertEqual(state["A"].data, b"old")

    def test_a_call_split_by_another_process_is_joined(self):
        t, a = self.t, self.t.fd(3, "A")
        t.call(f'openat({t.cwd()}, "{hx("A")}", {O_CREAT_WR}, 0666) = {a}')
        t.call(f'write({a}, "{hx("ab")}", 2 <unfinished ...>')
        t.call(f"close({t.fd(9, 'B')}) = -1 EBADF (Bad file descriptor)",
               PID + 1)
        t.call("<... write resumed>) = 2")
        ops, _ = self.parse()
        self.assertEqual(ops[1:], ["write 2 B at 0 (inode 0) b'ab'"])

    def test_unmodelled_calls_on_the_directory_raise(self):
        t = self.t
        initial = {"A": File(b"old", 0o644, *USER, b"")}
        for line, error in (
                (f'fchmodat({t.cwd()}, "{hx("A")}", 0600) = 0',
                 "fchmodat on the directory's files"),
                (f'link("{hx("A")}", "{hx("B")}") = 0',
                 "link on the directory's files"),
                (f"fallocate({t.fd(3, 'A')}, 0, 0, 10) = 0",
                 "fallocate on 3<"),
                (f"fchmod({t.fd(4)}, 0700) = 0",  # the directory's own fd
                 "fchmod on the directory ."),
                (f'rename("{hx("A")}", "{hx("/elsewhere/A")}") = 0',
                 "a rename into or out of the directory"),
                (f'openat({t.cwd()}, "{hx("ghost")}", 0x1) = '
                 f'{t.fd(5, "ghost")}', "ghost opened, never made"),
                (f'unlinkat({t.cwd()}, "{hx("A")}", 0x1) = 0',
                 "unlinkat with flags")):
            with self.subTest(line=line[:30]):
                t.lines = [f'{PID} openat({t.cwd()}, "{hx("A")}", 0x1) = '
                           f'{t.fd(3, "A")}',
                           f'{PID} openat({t.cwd()}, "{hx(".")}", 0x90800) = '
                           f'{t.fd(4)}']
                t.call(line)
                with self.assertRaisesRegex(Unmodelled, error):
                    self.parse(initial)

    def test_what_happens_outside_the_directory_is_not_modelled(self):
        t = self.t
        t.call(f'openat(-100<{hx("/")}>, "{hx("/tmp/elsewhere")}", 0x41, '
               f'0666) = 3<{hx("/tmp/elsewhere")}>')
        t.call(f'write(3<{hx("/tmp/elsewhere")}>, "{hx("x")}", 1) = 1')
        t.call(f'fchmodat(-100<{hx("/")}>, "{hx("/tmp/elsewhere")}", 0) = 0')
        t.call(f"fsync(3<{hx('/tmp/elsewhere')}>) = 0")
        self.assertEqual(self.parse(), ([], {}))

    def test_attributes_and_the_acl(self):
        t, a = self.t, self.t.fd(3, "A")
        # user::rw-, user:65533:rw-, group::r--, mask::rw-, other::---
        acl = ("\\x02\\x00\\x00\\x00" "\\x01\\x00\\x06\\x00\\xff\\xff\\xff\\xff"
               "\\x02\\x00\\x06\\x00\\xfd\\xff\\x00\\x00"
               "\\x04\\x00\\x04\\x00\\xff\\xff\\xff\\xff"
               "\\x10\\x00\\x06\\x00\\xff\\xff\\xff\\xff"
               "\\x20\\x00\\x00\\x00\\xff\\xff\\xff\\xff")
        t.call(f'openat({t.cwd()}, "{hx("A")}", {O_CREAT_WR}, 0600) = {a}')
        t.call(f'fsetxattr({a}, "{hx("system.posix_acl_access")}", "{acl}", '
               "44, 0) = 0")
        t.call(f"fchown({a}, -1, 64000) = 0")
        t.call(f"fchmod({a}, 0640) = 0")  # the ACL's mask follows it
        ops, state = self.parse()
        self.assertEqual(ops[1:], ["set the ACL (inode 0)",
                                   "fchown -1:64000 (inode 0)",
                                   "fchmod 0640 (inode 0)"])
        f = state["A"]
        self.assertEqual((stat.S_IMODE(f.mode), f.uid, f.gid),
                         (0o640, 1000, 64000))
        self.assertEqual(f.acl[28:36], b"\x10\x00\x04\x00\xff\xff\xff\xff")


if __name__ == "__main__":
    unittest.main()
