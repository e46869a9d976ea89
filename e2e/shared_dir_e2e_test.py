#!/usr/bin/env python3
"""End-to-end tests of both programs in a directory that node users share.

Usage: shared_dir_e2e_test.py TICKLOG DAYCHART [unittest arguments]

The board's stats directory is group-writable (2775), so any node user may
plant anything under the four names. Each test runs the programs in a fresh
such directory under /tmp, as root and as a node user (an unprivileged uid in
a throwaway group that only setpriv hands out), from copies of the programs
that the node user can reach. Beside the directory lies "outside/", the files
that a planted link points at: nothing there may change, nothing may appear.
The clock is set by libfaketime through LD_PRELOAD.
"""

import contextlib
import fcntl
import os
import shutil
import socket
import stat
import subprocess
import sys
import time
import unittest

import e2e
from e2e import (  # noqa: E402
    AT_13_05, CHART, CLEAN, LOCK, NOBODY, SCRATCH, TALLY, counts, read)

# Node users; their own group is the unprivileged one, the board's GROUP.
NODE = NOBODY
OTHER_NODE = e2e.OTHER_NOBODY
# A user of the machine outside the board's group.
OUTSIDER = 65532


GROUP = e2e.unused_gid()

OLD = e2e.OLD_TALLY
OLD_PLUS_ONE = e2e.OLD_PLUS_ONE
ZERO = e2e.ZERO_TALLY
VICTIM = counts(9, 9, 9, 9, 9, 9, 9, 9)  # a tally, so that reading it shows

ACCESS_ERROR = "Path/File access error"


def as_user(uid):
    """The command prefix that runs as node user `uid`, in the board's group;
    none for root (uid None)."""
    if uid is None:
        return []
    return e2e.as_user(uid, NOBODY, f"--groups={GROUP}")


def write(path, data, mode=0o664, owner=0, group=GROUP):
    with open(path, "wb") as f:
        f.write(data)
    os.chown(path, owner, group)
    os.chmod(path, mode)


def entry(path):
    """What stands at `path`, not following a link: enough to tell that
    nothing about it changed."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return None
    facts = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_uid,
             st.st_gid)
    if stat.S_ISLNK(st.st_mode):
        return facts + (os.readlink(path),)
    if stat.S_ISREG(st.st_mode):
        return facts + (read(path),)
    if stat.S_ISDIR(st.st_mode):
        return facts + (sorted(os.listdir(path)),)
    return facts


def tree(top, skip):
    """Every entry under `top` but the directory `skip`."""
    found = {}
    for root, dirs, files in os.walk(top):
        dirs[:] = [d for d in dirs if os.path.join(root, d) != skip]
        for name in dirs + files:
            path = os.path.join(root, name)
            found[path] = entry(path)
    return found


class SharedDirTest(e2e.ProgramTest):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.top = cls.base
        cls.outside = os.path.join(cls.top, "outside")
        os.mkdir(cls.outside, 0o755)
        cls.victim = os.path.join(cls.outside, "victim")
        write(cls.victim, VICTIM, 0o644, 0, 0)
        cls.setuid_file = os.path.join(cls.outside, "setuid")
        write(cls.setuid_file, b"\x7fELF not really\n", 0o4755, 0, 0)

    def setUp(self):
        self.new_dir()

    def new_dir(self, mode=0o2775):
        """Makes the board's directory anew, holding the tally OLD."""
        self.dir = os.path.join(self.top, "stats")
        shutil.rmtree(self.dir, ignore_errors=True)
        os.mkdir(self.dir)
        os.chown(self.dir, 0, GROUP)
        os.chmod(self.dir, mode)
        write(self.path(TALLY), OLD)

    def run_as(self, name, user=None, prefix=(), clock=True, umask=0o002):
        """Runs TICKLOG or DAYCHART in the board's directory as node user
        `user` (None: root); returns its Result. A run that hangs (a run
        takes some milliseconds) fails the test."""
        return self.run_program(self.programs[name],
                                AT_13_05 if clock else None,
                                user=as_user(user) or None, tools=prefix,
                                umask=umask, timeout=20)

    # Error output is left out: strace, where a test runs it, writes there.
    def assertFailed(self, program, result, code, message, at=None):
        self.assert_report(result._replace(err=b""), program, message, code,
                           at)

    def assertSucceeded(self, result):
        self.assertEqual(result[:2], CLEAN[:2], result)

    def names(self):
        return set(os.listdir(self.dir))

    def wait_until_open(self, process, path, seconds=5):
        """Returns once `process` or one of its children holds `path` open."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            for pid in e2e.family(process.pid):
                with contextlib.suppress(OSError):
                    for fd in os.listdir(f"/proc/{pid}/fd"):
                        with contextlib.suppress(OSError):
                            if os.readlink(f"/proc/{pid}/fd/{fd}") == path:
                                return
            if process.poll() is not None:
                self.fail(f"the run ended before it opened {path}: "
                          f"{process.communicate()}")
            time.sleep(0.005)
        self.fail(f"the run never opened {path}")

    def wait_until_paused(self, process, trace, seconds=60):
        """Returns once strace, logging to `trace`, has begun to hold
        `process` after a call (its line ends in "(DELAYED)")."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            with contextlib.suppress(FileNotFoundError):
                if b"(DELAYED)" in read(trace):
                    return
            if process.poll() is not None:
                self.fail(f"the run ended unpaused: {process.communicate()}")
            time.sleep(0.005)
        self.fail("the run was never paused")


class PlantedFileTest(SharedDirTest):

    FIFO_LINE = b"5 0 0 0 2 0 0 6\r\n"

    def fifo_left(self):
        """What the run left in the held FIFO."""
        try:
            return os.read(self.fifo, 4096)
        except BlockingIOError:
            return b""

    def plant(self, name, thing):
        path = self.path(name)
        if name == TALLY:
            os.remove(path)
        if thing == "link":
            os.symlink(self.victim, path)
        elif thing == "link to tally":
            os.symlink(TALLY, path)
        elif thing == "hard link":
            os.link(self.victim, path)
        elif thing == "hard link to tally":
            os.link(self.path(TALLY), path)
        elif thing == "dangling link":
            os.symlink(os.path.join(self.outside, "made-" + name), path)
        elif thing == "fifo":
            os.mkfifo(path)  # no other end: an open that waits never ends
        elif thing == "locked fifo":
            # Another program holds a lock on it: a run must not wait for
            # it before it learns that this is no lock file.
            os.mkfifo(path)
            self.fifo = os.open(path, os.O_RDWR | os.O_NONBLOCK)
            self.addCleanup(os.close, self.fifo)
            fcntl.flock(self.fifo, fcntl.LOCK_EX)
        elif thing == "held fifo":
            # Both ends held here, with a line waiting in it: an open goes
            # through, a read that waits never ends, and whatever a run read
            # or wrote shows in what is left.
            os.mkfifo(path)
            self.fifo = os.open(path, os.O_RDWR | os.O_NONBLOCK)
            self.addCleanup(os.close, self.fifo)
            os.write(self.fifo, self.FIFO_LINE)
        elif thing == "socket":
            with socket.socket(socket.AF_UNIX) as listener:
                listener.bind(path)  # the name stays once it is closed
        elif thing == "device":
            # What /dev/zero is, which any node may open.
            os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 5))
            os.chmod(path, 0o666)
        else:
            os.mkdir(path)

    def test_nothing_planted_turns_a_run(self):
        cases = [(name, thing)
                 for name in (TALLY, CHART, LOCK, SCRATCH)
                 for thing in ("link", "dangling link", "fifo", "held fifo",
                               "directory")]
        # The chart is replaced, never written into: a second name of it
        # (where protected_hardlinks is off, anyone's file) keeps what it
        # holds.
        cases += [(CHART, "link to tally"), (CHART, "hard link"),
                  (CHART, "hard link to tally")]
        # A file the group may not use, linked in as the tally or the lock
        # (root plants it: where protected_hardlinks is off, any member
        # could), is neither read, nor carried, nor locked.
        cases += [(TALLY, "hard link"), (LOCK, "hard link"),
                  (LOCK, "locked fifo")]
        for user in (None, NODE):
            for name, thing in cases:
                for program in ("TICKLOG", "DAYCHART"):
                    with self.subTest(user=user, name=name, thing=thing,
                                      program=program):
                        self.check_planted(user, name, thing, program)

    def check_planted(self, user, name, thing, program):
        self.new_dir()
        self.plant(name, thing)
        planted = entry(self.path(name))
        outside = tree(self.top, self.dir)

        result = self.run_as(program, user)

        if thing == "held fifo":
            # Nothing read from it, nothing written into it.
            self.assertEqual(self.fifo_left(), self.FIFO_LINE)
        self.assertEqual(tree(self.top, self.dir), outside)
        # The scratch name is cleared of anything but a directory; under the
        # chart's name a link, a FIFO or a hard link to the tally is
        # replaced (unread), a hard link to a file the group may not use
        # (the victim is root's, 0644) refused; TICKLOG never opens the
        # chart.
        removed = name == SCRATCH and thing != "directory"
        replaced = name == CHART and thing not in ("directory", "hard link")
        fails = not (removed or replaced) and not (program == "TICKLOG" and
                                                   name == CHART)
        if fails:
            self.assertFailed(program, result, 75, ACCESS_ERROR)
        else:
            self.assertSucceeded(result)
        expected_names = {TALLY, LOCK}
        if program == "DAYCHART" and (not fails or name == TALLY):
            expected_names.add(CHART)  # the frame alone, if no tally is read
        if not removed:
            expected_names.add(name)
        if not (removed or replaced and program == "DAYCHART"):
            self.assertEqual(entry(self.path(name)), planted)
        self.assertEqual(self.names(), expected_names)
        if program == "DAYCHART" and name == TALLY:
            # No bar shows what was not read.
            self.assertNotIn(b"\x1b[1;33;40m", read(self.path(CHART)))
        if name != TALLY:
            tally = OLD if fails else (
                OLD_PLUS_ONE if program == "TICKLOG" else ZERO)
            self.assertEqual(read(self.path(TALLY)), tally)

    def test_chart_name_removed_after_its_open(self):
        # A file from elsewhere hard-linked under the chart's name, and the
        # name removed while the run holds it open (the run is paused right
        # after that open): whatever the name or the link count say by then,
        # the file is never written into. Root's own file is refused, one
        # the group may write anyway is replaced.
        group_file = os.path.join(self.outside, "group-file")
        for victim, status in ((self.victim, 75), (group_file, 0)):
            with self.subTest(victim=os.path.basename(victim)):
                self.new_dir()
                write(group_file, VICTIM, 0o660, 0, GROUP)
                os.link(victim, self.path(CHART))
                outside = tree(self.top, self.dir)
                result, waited = self.run_paused_at_chart_open(
                    lambda: os.remove(self.path(CHART)))
                self.assertGreater(waited, 0.9, "never paused")
                self.assertEqual(result.status, status, result)
                self.assertEqual(read(victim), VICTIM)
                self.assertEqual(tree(self.top, self.dir), outside)
                self.assertEqual(read(self.path(TALLY)),
                                 ZERO if status == 0 else OLD)

    def run_paused_at_chart_open(self, act):
        """Runs root's DAYCHART paused for a second right after it opens the
        chart's name, calls `act` in the pause; returns its Result and the
        seconds the run took."""
        paused = ["strace", "-f", "-qq", "-o", "/dev/null", "-P", CHART,
                  "-e", "inject=openat:delay_exit=1000000:when=1"]
        started = time.monotonic()
        with self.started(self.daychart, AT_13_05, tools=paused) as process:
            self.wait_until_open(process, self.path(CHART))
            act()
            result = e2e.finish(process)
        return result, time.monotonic() - started

    # The calls that move a file's bytes in or out through a descriptor.
    MOVES = ("read", "pread64", "readv", "preadv", "preadv2", "write",
             "pwrite64", "writev", "pwritev", "pwritev2", "sendfile",
             "splice", "copy_file_range")

    def test_chart_that_is_no_file_gives_way_to_a_fresh_one(self):
        # Whatever a member put under the chart's name, callers get a chart
        # that every node may replace again (the mode and group a fresh
        # chart gets), and nothing was read from or written to it: no call
        # moved bytes through a descriptor open on the chart's name, which
        # only the planted device ever is.
        trace = os.path.join(e2e.scratch_dir(self.addCleanup), "trace")
        os.chmod(os.path.dirname(trace), 0o755)
        write(trace, b"", 0o644, NODE, NODE)  # strace runs as the node
        watched = ["strace", "-f", "-qq", "-o", trace,
                   "-P", os.path.realpath(self.path(CHART)),
                   "-e", "trace=" + ",".join("?" + c for c in self.MOVES)]
        for thing in ("link", "fifo", "socket", "device"):
            for user in (None, NODE):
                for umask in (0o022, 0o077):
                    with self.subTest(thing=thing, user=user, umask=oct(umask)):
                        self.new_dir()
                        self.plant(CHART, thing)
                        outside = tree(self.top, self.dir)
                        self.assertSucceeded(self.run_as(
                            "DAYCHART", user, prefix=watched, umask=umask))
                        st = os.lstat(self.path(CHART))
                        self.assertEqual(
                            (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode),
                             st.st_gid),
                            (stat.S_IFREG, (0o666 & ~umask) | 0o660, GROUP))
                        self.assertEqual(read(self.path(CHART)),
                                         e2e.chart(e2e.tally_counts(OLD),
                                                   b"12-22-2026"))
                        self.assertEqual(read(self.path(TALLY)), ZERO)
                        self.assertEqual(tree(self.top, self.dir), outside)
                        self.assertEqual(read(trace), b"")

    def test_chart_that_is_a_directory_is_the_failure_reported(self):
        # It is judged before the tally is read: with no tally there either,
        # the chart that cannot be made is what the run reports.
        for user in (None, NODE):
            with self.subTest(user=user):
                self.new_dir()
                os.remove(self.path(TALLY))
                os.mkdir(self.path(CHART))
                self.assertFailed("DAYCHART", self.run_as("DAYCHART", user), 75,
                                  ACCESS_ERROR, "1000:0040")
                self.assertEqual(self.names(), {CHART, LOCK})
                self.assertEqual(os.listdir(self.path(CHART)), [])


    def test_no_special_bits_carried(self):
        for program in ("TICKLOG", "DAYCHART"):
            with self.subTest(program=program, tally="link to 04755 file"):
                self.new_dir()
                os.remove(self.path(TALLY))
                os.symlink(self.setuid_file, self.path(TALLY))
                outside = tree(self.top, self.dir)
                self.assertFailed(program, self.run_as(program), 75,
                                  ACCESS_ERROR)
                self.assertEqual(os.readlink(self.path(TALLY)),
                                 self.setuid_file)
                self.assertEqual(tree(self.top, self.dir), outside)

            with self.subTest(program=program, tally="mode 6775"):
                self.new_dir()
                os.chmod(self.path(TALLY), 0o6775)
                self.assertSucceeded(self.run_as(program))
                st = os.stat(self.path(TALLY))
                self.assertEqual(stat.S_IMODE(st.st_mode), 0o775)
                self.assertEqual((st.st_uid, st.st_gid), (0, GROUP))


class HugeTallyTest(SharedDirTest):
    """A tally of 1 GiB is read no further than the reader's bound.

    What a run read is what its reads of the tally returned, as strace shows
    them. The peak memory comes from GNU time, not from a wait4() here: the
    kernel counts a child's peak from that of the process it was exec'd
    from, and this interpreter alone is larger than the bound. GNU time
    forks from a small process of its own.
    """

    GIB = 1 << 30
    READ_BOUND = 64 * 1024 + 1  # the reader's 64 KiB, and a byte to see more
    # Every call that takes a file's bytes into the process.
    READS = ("read", "pread64", "readv", "preadv", "preadv2")
    TAKES = READS + ("mmap", "mmap2", "sendfile", "sendfile64", "splice",
                     "copy_file_range")
    # "?": not every system has each of them.
    TRACED = "trace=" + ",".join("?" + call for call in TAKES)

    def make_sparse(self, path):
        os.truncate(path, 0)
        os.truncate(path, self.GIB)

    def make_digits(self, path):
        block = b"1" * (16 << 20)
        with open(path, "wb") as f:
            for _ in range(self.GIB // len(block)):
                f.write(block)

    def bytes_read(self, trace):
        """The bytes that the traced run's reads of the tally returned;
        fails on any other way of taking them in."""
        taken = 0
        tally = f"<{self.path(TALLY)}>"
        with open(trace) as lines:
            for line in lines:
                call = line.split("(", 1)[0].split()[-1]
                if tally not in line or call not in self.TAKES:
                    continue
                self.assertIn(call, self.READS, line)
                # A read that failed ("= -1 EINTR ...") took nothing.
                taken += max(0, int(line.rsplit("=", 1)[1].split()[0]))
        return taken

    def test_huge_tally_is_overflow_at_once(self):
        peak = os.path.join(self.top, "peak")
        trace = os.path.join(self.top, "trace")
        for make in (self.make_sparse, self.make_digits):
            self.new_dir()
            make(self.path(TALLY))
            before = os.stat(self.path(TALLY))
            for program in ("TICKLOG", "DAYCHART"):
                with self.subTest(tally=make.__name__, program=program):
                    measured = self.run_as(
                        program, clock=False,
                        prefix=["/usr/bin/time", "-q", "-f", "%M", "-o", peak])
                    traced = self.run_as(
                        program, clock=False,
                        prefix=["strace", "-f", "-qq", "-y", "-o", trace,
                                "-e", self.TRACED])
                    for result in (measured, traced):
                        self.assertFailed(program, result, 6, "Overflow")
                    self.assertEqual(self.bytes_read(trace), self.READ_BOUND)
                    after = os.stat(self.path(TALLY))
                    self.assertEqual(
                        (after.st_ino, after.st_size, after.st_mtime_ns),
                        (before.st_ino, before.st_size, before.st_mtime_ns))
                    if not e2e.built_with_address_sanitizer(
                            self.programs[program]):
                        self.assertLess(int(read(peak)), 4096)  # KiB
            os.remove(self.path(TALLY))


class SeveralUsersTest(SharedDirTest):

    def test_lock_made_under_umask_077_lets_others_count(self):
        for first in (None, NODE):
            with self.subTest(first=first):
                self.new_dir()
                self.assertSucceeded(
                    self.run_as("TICKLOG", first, umask=0o077))
                lock_mode = stat.S_IMODE(os.stat(self.path(LOCK)).st_mode)
                self.assertEqual(lock_mode, 0o444)
                self.assertSucceeded(self.run_as("TICKLOG", OTHER_NODE))
                self.assertEqual(read(self.path(TALLY)),
                                 counts(5, 0, 0, 0, 2, 0, 0, 7))

    def test_lock_removed_or_replaced_while_held_keeps_the_next_run_out(self):
        # The first run is paused for a second with the lock held, right
        # after it opens the tally; in the pause a member removes the lock
        # file, or lays a new one down as a set-up run again would, and
        # another node's call comes in: it must wait, and both count.
        def remove():
            os.remove(self.path(LOCK))

        def replace():
            os.remove(self.path(LOCK))
            write(self.path(LOCK), b"", 0o444)

        for act in (remove, replace):
            for first, second in ((None, NODE), (NODE, OTHER_NODE)):
                with self.subTest(act=act.__name__, first=first):
                    self.new_dir()
                    paused = ["strace", "-f", "-qq", "-o", "/dev/null",
                              "-P", TALLY,
                              "-e", "inject=openat:delay_exit=1000000:when=1"]
                    with self.started(self.ticklog, AT_13_05,
                                      user=as_user(first) or None,
                                      tools=paused) as process:
                        self.wait_until_open(process, self.path(TALLY))
                        act()
                        self.assertSucceeded(self.run_as("TICKLOG", second))
                        self.assertSucceeded(e2e.finish(process, timeout=10))
                    self.assertEqual(read(self.path(TALLY)),
                                     counts(5, 0, 0, 0, 2, 0, 0, 7))

    def test_new_tally_gives_no_one_more_than_the_old_one(self):
        # Under umask 000 a new file is made 0666 before it gets the old
        # one's mode: a user outside the group who opened it in that moment
        # would keep a descriptor on the tally. The run is paused right
        # after the scratch file's create, and the outsider tries then.
        outsider = e2e.as_user(OUTSIDER, OUTSIDER)
        try_open = ("import os, sys\n"
                    "for flags in (os.O_WRONLY, os.O_RDONLY):\n"
                    "    try:\n"
                    "        os.close(os.open(sys.argv[1], flags))\n"
                    "        print('opened', flags)\n"
                    "    except PermissionError:\n"
                    "        pass\n")
        paused = ["strace", "-f", "-qq", "-o", "/dev/null", "-P", SCRATCH,
                  "-e", "inject=openat:delay_exit=1000000:when=1"]
        for user in (None, NODE):
            with self.subTest(user=user):
                self.new_dir()
                write(self.path(TALLY), OLD, 0o660, NODE, GROUP)
                with self.started(self.ticklog, AT_13_05,
                                  user=as_user(user) or None, tools=paused,
                                  umask=0) as process:
                    self.wait_until_open(process, self.path(SCRATCH))
                    tried = subprocess.run(
                        outsider + [sys.executable, "-c", try_open,
                                    self.path(SCRATCH)],
                        capture_output=True, timeout=60)
                    result = e2e.finish(process, timeout=10)
                self.assertEqual(tried.stdout, b"", "the outsider opened it")
                self.assertSucceeded(result)
                self.assertEqual(read(self.path(TALLY)), OLD_PLUS_ONE)
                st = os.stat(self.path(TALLY))
                self.assertEqual((stat.S_IMODE(st.st_mode), st.st_gid),
                                 (0o660, GROUP))

    def test_acl_survives_and_lets_its_group_count(self):
        # The group's, that a node may give the new tally: the owner is
        # root's, which only root may give.
        write(self.path(TALLY), OLD, 0o644, 0, GROUP)
        subprocess.run(["setfacl", "-m", f"g:{GROUP}:rw", TALLY], cwd=self.dir,
                       check=True)

        def acl():
            return subprocess.run(["getfacl", "-n", TALLY], cwd=self.dir,
                                  check=True, capture_output=True).stdout

        before = acl()
        self.assertIn(b"group:%d:rw-" % GROUP, before)
        self.assertSucceeded(self.run_as("TICKLOG"))
        self.assertEqual(acl(), before)
        self.assertSucceeded(self.run_as("DAYCHART"))
        self.assertEqual(acl(), before)
        # The node user is in GROUP, which only the ACL lets write the tally.
        self.assertSucceeded(self.run_as("TICKLOG", NODE))
        self.assertEqual(read(self.path(TALLY)),
                         counts(0, 0, 0, 0, 1, 0, 0, 0))

    # Run as a member: their own file put under the scratch name.
    SWAP = ("import os\n"
            "with open('mine', 'wb') as f:\n"
            "    f.write(%r)\n"
            "os.rename('mine', %r)\n")

    def test_file_renamed_over_the_scratch_is_reported(self):
        # Root's run is paused right after it synced what it wrote, and in
        # the pause a member renames a file of their own over the scratch
        # name: the run's rename puts the member's file in place, which the
        # run must not pass over in silence. The chart's run stops before
        # the reset: the counts it was to show stay.
        theirs = counts(1, 1, 1, 1, 1, 1, 1, 1)
        trace = os.path.join(self.top, "trace")
        for program, name, at in (("TICKLOG", TALLY, "1000:008C"),
                                  ("DAYCHART", CHART, "1000:0058")):
            with self.subTest(program=program):
                self.new_dir()
                # The file's own path: strace names a descriptor by it.
                paused = ["strace", "-f", "-qq", "-o", trace,
                          "-P", os.path.realpath(self.path(SCRATCH)),
                          "-e", "trace=fsync",
                          "-e", "inject=fsync:delay_exit=2000000:when=1"]
                with contextlib.suppress(FileNotFoundError):
                    os.remove(trace)
                with self.started(self.programs[program], AT_13_05,
                                  tools=paused) as process:
                    self.wait_until_paused(process, trace)
                    subprocess.run(
                        as_user(NODE) + [sys.executable, "-c",
                                         self.SWAP % (theirs, SCRATCH)],
                        cwd=self.dir, check=True, timeout=60)
                    result = e2e.finish(process)
                self.assertFailed(program, result, 75, ACCESS_ERROR, at)
                self.assertEqual(read(self.path(name)), theirs)
                self.assertEqual(os.stat(self.path(name)).st_uid, NODE)
                if program == "DAYCHART":
                    self.assertEqual(read(self.path(TALLY)), OLD)
                self.assertEqual(self.names(), {TALLY, LOCK, name})


class FreshFileTest(SharedDirTest):
    """A tally or chart that a member removed, made anew by the next run,
    whoever runs it under whatever umask."""

    MADE_BY = ((TALLY, "TICKLOG"), (CHART, "DAYCHART"))

    def remove(self, name):
        with contextlib.suppress(FileNotFoundError):
            os.remove(self.path(name))

    def test_fresh_file_lets_the_other_nodes_in(self):
        # Its group is the directory's, and that group may read and write
        # it, however the directory gives its group: by its setgid bit or
        # not at all. The other node's run replaces it (and becomes its
        # owner).
        for dir_mode in (0o2770, 0o0770):
            for name, program in self.MADE_BY:
                for umask in (0o022, 0o077):
                    for user in (None, NODE):
                        with self.subTest(directory=oct(dir_mode), name=name,
                                          umask=oct(umask), user=user):
                            self.check_fresh_file(dir_mode, name, program,
                                                  umask, user)

    def check_fresh_file(self, dir_mode, name, program, umask, user):
        self.new_dir(dir_mode)
        self.remove(name)
        self.assertSucceeded(self.run_as(program, user, umask=umask))
        st = os.lstat(self.path(name))
        self.assertEqual(
            (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_gid),
            (stat.S_IFREG, (0o666 & ~umask) | 0o660, GROUP))
        # The lock, which that run made, too: the other nodes may lock it.
        st = os.lstat(self.path(LOCK))
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_gid),
                         (0o444, GROUP))

        self.assertSucceeded(self.run_as(program, OTHER_NODE, umask=0o022))
        st = os.lstat(self.path(name))
        self.assertEqual((st.st_uid, st.st_gid), (OTHER_NODE, GROUP))
        if program == "TICKLOG":
            self.assertEqual(read(self.path(TALLY)),
                             counts(0, 0, 0, 0, 2, 0, 0, 0))
        else:
            # The second chart shows the tally that the first one reset.
            self.assertEqual(read(self.path(CHART)),
                             e2e.chart([0] * 8, b"12-22-2026"))

    def test_fresh_file_in_a_directory_of_one_user(self):
        # Only its owner may write the directory: nobody else is to be let
        # in, and a fresh file keeps 0666 less the umask and the owner's
        # own group, not the directory's.
        for user, gid in ((None, 0), (NODE, NOBODY)):
            for name, program in self.MADE_BY:
                for umask in (0o022, 0o077):
                    with self.subTest(user=user, name=name, umask=oct(umask)):
                        self.new_dir(0o755)
                        os.chown(self.dir, user or 0, GROUP)
                        self.remove(name)
                        self.assertSucceeded(
                            self.run_as(program, user, umask=umask))
                        st = os.lstat(self.path(name))
                        self.assertEqual(
                            (stat.S_IMODE(st.st_mode), st.st_gid),
                            (0o666 & ~umask, gid))

    def test_group_the_user_may_not_give_fails_before_the_rename(self):
        # A user outside the group of a directory anyone may write would
        # leave a fresh file in a group of their own, which the board's
        # nodes may not replace: the run ends as it makes it, the lock
        # (laid down here, as the set-up does, but for the last row)
        # included.
        outsider = e2e.as_user(OUTSIDER, OUTSIDER)
        for dir_mode in (0o777, 0o1777):
            for program, at in (("TICKLOG", "1000:0080"),
                                ("DAYCHART", "1000:0048"),
                                ("TICKLOG", "1000:0020")):
                with self.subTest(directory=oct(dir_mode), program=program,
                                  at=at):
                    self.new_dir(dir_mode)
                    if at != "1000:0020":
                        write(self.path(LOCK), b"", 0o444, 0, GROUP)
                    if program == "TICKLOG":
                        os.remove(self.path(TALLY))
                    else:
                        # The outsider's own: only the chart is fresh.
                        write(self.path(TALLY), OLD, 0o644, OUTSIDER, OUTSIDER)
                    tally = entry(self.path(TALLY))
                    result = self.run_program(
                        self.programs[program], AT_13_05, user=outsider,
                        umask=0o022, timeout=20)
                    self.assertFailed(program, result, 75, ACCESS_ERROR, at)
                    self.assertEqual(entry(self.path(TALLY)), tally)
                    self.assertEqual(
                        self.names(),
                        {LOCK} | ({TALLY} if tally else set()))


@unittest.skipUnless(shutil.which("capsh"),
                     "needs capsh (Debian: libcap2-bin) to drop CAP_CHOWN")
class RootWithoutChownTest(SharedDirTest):
    """Root's runs on the board of one node user: the directory, the tally
    and the chart are the node's (0644)."""

    WITHOUT_CHOWN = ["capsh", "--drop=cap_chown", "--", "-c", 'exec "$0"']
    OLD_CHART = b"old chart\r\n"

    def new_dir(self, mode=0o755):
        super().new_dir(mode)
        os.chown(self.dir, NODE, NODE)
        write(self.path(TALLY), OLD, 0o644, NODE, NODE)
        write(self.path(CHART), self.OLD_CHART, 0o644, NODE, NODE)

    def test_files_that_cannot_be_given_back_are_not_replaced(self):
        # A new tally or chart would be root's, and shut the node out.
        for program, at in (("TICKLOG", "1000:0080"),
                            ("DAYCHART", "1000:0048")):
            with self.subTest(program=program):
                self.new_dir()
                before = {name: entry(self.path(name))
                          for name in (TALLY, CHART)}
                result = self.run_as(program, prefix=self.WITHOUT_CHOWN)
                self.assertFailed(program, result, 75, ACCESS_ERROR, at)
                self.assertEqual({name: entry(self.path(name))
                                  for name in (TALLY, CHART)}, before)
                self.assertEqual(self.names(), {TALLY, CHART, LOCK})

    def test_files_given_back_with_the_capability(self):
        for program in ("TICKLOG", "DAYCHART"):
            with self.subTest(program=program):
                self.new_dir()
                self.assertSucceeded(self.run_as(program))
                for name in (TALLY, CHART):
                    st = os.stat(self.path(name))
                    self.assertEqual(
                        (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)),
                        (NODE, NODE, 0o644), name)
                self.assertEqual(read(self.path(TALLY)),
                                 OLD_PLUS_ONE if program == "TICKLOG" else ZERO)


class DirectorySyncTest(SharedDirTest):

    def test_no_descriptor_for_directory_leaves_tally(self):
        # Each opens "." once, with the lock, before any file is touched.
        for program in ("TICKLOG", "DAYCHART"):
            with self.subTest(program=program):
                self.new_dir()
                before = os.stat(self.path(TALLY)).st_ino
                result = self.run_as(
                    program, clock=False,
                    prefix=["strace", "-qq", "-o", "/dev/null", "-P", ".",
                            "-e", "trace=openat",
                            "-e", "inject=openat:error=EMFILE:when=1"])
                self.assertFailed(program, result, 67, "Too many files")
                self.assertEqual(read(self.path(TALLY)), OLD)
                self.assertEqual(os.stat(self.path(TALLY)).st_ino, before)
                self.assertNotIn(SCRATCH, self.names())

    def test_unreadable_directory_still_counts(self):
        self.new_dir(mode=0o733)
        self.assertSucceeded(self.run_as("TICKLOG", NODE))
        self.assertEqual(read(self.path(TALLY)), OLD_PLUS_ONE)
        self.assertSucceeded(self.run_as("DAYCHART", NODE))
        self.assertEqual(read(self.path(TALLY)), ZERO)
        self.assertEqual(self.names(), {TALLY, LOCK, CHART})


class ByteOrderMarkTest(SharedDirTest):

    BOM = b"\xef\xbb\xbf"

    def test_mark_is_skipped(self):
        write(self.path(TALLY), self.BOM + counts(1, 2, 0, 0, 0, 0, 0, 3))
        self.assertSucceeded(self.run_as("TICKLOG"))
        self.assertEqual(read(self.path(TALLY)),
                         counts(1, 2, 0, 0, 1, 0, 0, 3))

        write(self.path(TALLY), self.BOM + counts(1, 2, 0, 0, 0, 0, 0, 3))
        self.assertSucceeded(self.run_as("DAYCHART"))
        self.assertTrue(read(self.path(CHART)).endswith(
            b"3-HOUR INTERVALS"
            # slot 1: 1
            b"\x1b[14;10H\x1b[1;33;40m\xdc\xdc\xdc"
            # slot 2: 2
            b"\x1b[14;19H\x1b[1;33;40m\xdb\xdb\xdb"
            b"\x1b[13;19H\x1b[1;33;40m\xdc\xdc\xdc"
            # slot 8: 3
            b"\x1b[14;73H\x1b[1;33;40m\xdb\xdb\xdb"
            b"\x1b[13;73H\x1b[1;33;40m\xdb\xdb\xdb"
            b"\x1b[12;73H\x1b[1;33;40m\xdc\xdc\xdc"
            b"\x1b[19;1H\r\n"))
        self.assertEqual(read(self.path(TALLY)), ZERO)


if __name__ == "__main__":
    ARGS = e2e.parse_arguments()
    e2e.skip_unless_root("give files to root and to node users, and to run "
                         "as them")
    e2e.run_tests(ARGS)
