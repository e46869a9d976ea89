#!/usr/bin/env python3
"""End-to-end tests of the built TICKLOG on this machine's own system: what
only POSIX file modes, owners, limits and strace can show. What every build
shares is in the tables (tables_e2e_test.py).

Usage: ticklog_e2e_test.py TICKLOG DAYCHART [unittest options]

Every test runs the program as a sysop's script would: no arguments, the
tally in the current directory, standard input not a terminal, the output
read through a pipe, the clock at 13:05 (slot 5).
"""

import fcntl
import os
import re
import shutil
import signal
import subprocess
import time
import unittest

import e2e
from e2e import (AS_NOBODY, AT_13_05, CLEAN, LOCK, NOBODY, OLD_PLUS_ONE,
                 SCRATCH, TALLY, counts)

OLD = e2e.OLD_TALLY


class TicklogTest(e2e.ProgramTest):

    def call(self, **options):
        return self.run_program(self.ticklog, AT_13_05, **options)

    def clear(self):
        for name in os.listdir(self.dir):
            os.remove(self.path(name))

    def assert_failed_untouched(self, result, code, message, content, mode):
        """The run failed with `code` and left the tally as it was."""
        self.assert_report(result, "TICKLOG", message, code)
        self.assertEqual(self.read(), content)
        self.assertEqual(self.mode(), mode)
        self.assert_files(TALLY, LOCK)


class PermissionTest(TicklogTest):

    def test_permission_bits_survive_an_update(self):
        for mode in (0o640, 0o600, 0o664):
            with self.subTest(mode=oct(mode)):
                self.write(OLD, mode=mode)
                self.assertEqual(self.call(), CLEAN)
                self.assertEqual(self.read(), OLD_PLUS_ONE)
                self.assertEqual(self.mode(), mode)

    @unittest.skipUnless(os.geteuid() == 0, "only root may give files away")
    def test_root_keeps_the_owner_of_the_tally(self):
        self.write(OLD, mode=0o600, owner=NOBODY)
        self.assertEqual(self.call(), CLEAN)
        self.assertEqual(self.read(), OLD_PLUS_ONE)
        st = os.stat(self.path())
        self.assertEqual((st.st_uid, st.st_gid, self.mode()),
                         (NOBODY, NOBODY, 0o600))

    def test_new_files_get_0666_less_the_umask(self):
        # The lock is readable by every node whatever the umask.
        for umask, mode in ((0o077, 0o600), (0o027, 0o640), (0o022, 0o644),
                            (0o000, 0o666)):
            with self.subTest(umask=oct(umask)):
                self.clear()
                self.assertEqual(self.call(umask=umask), CLEAN)
                self.assertEqual(self.mode(TALLY), mode)
                self.assertEqual(self.mode(LOCK), 0o444)

    def test_injected_faults_shut_no_node_out_and_lose_no_call(self):
        # One system call made to fail as a disk, a quota or a network file
        # system may: (what, the call, the name it is on, the errno, the
        # umask, the tally before: None, "own" or NOBODY's (root only);
        # then the status, and the tally afterwards, None for none).
        cases = [
            # Failing just after it made the lock, as a run killed there
            # would stop: the lock must still let the other nodes in.
            ("the new lock's mode cannot be set", "fchmod", None, "EIO",
             0o077, None, 57, None),
            # Root without CAP_SYS_RESOURCE meets the owner's full quota: the
            # tally must not become root's, which would lock the nodes out.
            ("the tally's owner cannot be given", "fchown", None, "EDQUOT",
             0o022, NOBODY, 61, OLD),
            # A read of the tally that says it is gone is no missing tally.
            ("the tally's read says it is gone", "read", TALLY, "ENOENT",
             0o022, "own", 75, OLD),
            # The call is counted, but whether it is on disk is not known.
            ("the directory's sync after the rename is stale", "fsync", ".",
             "ESTALE", 0o022, "own", 57, OLD_PLUS_ONE),
        ]
        for what, call, name, errno, umask, before, status, after in cases:
            with self.subTest(what):
                if before == NOBODY and os.geteuid() != 0:
                    self.skipTest("needs root to give the tally away")
                self.clear()
                if before is not None:
                    self.write(OLD, mode=0o640, owner=(
                        NOBODY if before == NOBODY else None))
                faulty = ["strace", "-f", "-qq", "-o", "/dev/null",
                          *(["-P", name] if name else []),
                          "-e", f"trace={call}",
                          "-e", f"inject={call}:error={errno}"]
                result = self.call(tools=faulty, umask=umask)
                self.assertEqual(result.status, status, result)
                self.assertEqual(self.mode(LOCK), 0o444)
                if after is None:
                    self.assertFalse(self.exists(TALLY))
                else:
                    self.assertEqual(self.read(), after)
                    self.assertEqual(self.mode(), 0o640)
                    if before == NOBODY:
                        self.assertEqual(os.stat(self.path()).st_uid, NOBODY)


@unittest.skipUnless(os.geteuid() == 0, "needs root to switch users")
class UnprivilegedUserTest(TicklogTest):
    """Runs TICKLOG as user nobody in a directory it owns."""

    def setUp(self):
        self.new_dir(owner=NOBODY)

    def call_as_nobody(self):
        return self.call(user=AS_NOBODY)

    def test_directory_that_may_not_be_read(self):
        # A drop-box directory: the call is counted, and that is no failure
        # even though the directory cannot be synced.
        self.write(OLD, owner=NOBODY)
        os.chmod(self.dir, 0o733)
        self.assertEqual(self.call_as_nobody(), CLEAN)
        self.assertEqual(self.read(), OLD_PLUS_ONE)
        self.assert_files(TALLY, LOCK)

    def test_lock_file_left_by_root_still_locks(self):
        # A sysop's run as root made the lock file, which nobody can only
        # open for reading; flock needs no more.
        self.write(b"", LOCK)
        self.write(OLD, owner=NOBODY)
        self.assertEqual(self.call_as_nobody(), CLEAN)
        self.assertEqual(self.read(), OLD_PLUS_ONE)
        self.assert_files(TALLY, LOCK)


class FailureTest(TicklogTest):

    def test_tally_that_is_a_directory(self):
        os.mkdir(self.path())
        self.assert_report(self.call(), "TICKLOG", "Path/File access error",
                           75)
        self.assertEqual(os.listdir(self.path()), [])
        self.assert_files(TALLY, LOCK)

    def test_full_disk(self):
        # The size limit also binds a file on standard output: the run's
        # output goes through a pipe.
        full_disk = ["bash", "-c", 'ulimit -f 0; exec "$0"']
        for old in (OLD, None):
            with self.subTest(old=old):
                self.clear()
                if old is not None:
                    self.write(old)
                self.assert_report(self.call(tools=full_disk), "TICKLOG",
                                   "Disk full", 61)
                if old is None:
                    self.assert_files(LOCK)
                else:
                    self.assertEqual(self.read(), old)
                    self.assert_files(TALLY, LOCK)

    def test_tally_said_to_be_missing_is_not_replaced(self):
        # Its open says there is none, as a network file system may, while
        # it is there: the fresh tally of one call must replace nothing.
        self.write(OLD)
        before = os.stat(self.path())
        result = self.call(tools=[
            "strace", "-qq", "-o", "/dev/null", "-P", TALLY,
            "-e", "trace=openat", "-e", "inject=openat:error=ENOENT:when=1"])
        # strace says on its error output how it read the name.
        self.assert_report(result._replace(err=b""), "TICKLOG",
                           "Path/File access error", 75, at="1000:0088")
        self.assertEqual(self.read(), OLD)
        self.assertEqual(os.stat(self.path()).st_ino, before.st_ino)
        self.assert_files(TALLY, LOCK)


class LockTimerTest(TicklogTest):
    """The timer that bounds the lock's wait, refused by the system."""

    _refused = None

    def refused(self):
        """The calls made to fail: the timer itself, or the handler of its
        signal, found by its place among the run's rt_sigaction calls (the
        program's own ignore SIGXFSZ and SIGPIPE first; a sanitizer makes
        more) in a run that waits for a held lock, once for the class."""
        if LockTimerTest._refused is None:
            LockTimerTest._refused = self.find_refused()
        return LockTimerTest._refused

    def find_refused(self):
        trace = self.dir + ".sigactions"
        with self.hold_lock():
            self.call(tools=["strace", "-f", "-qq", "-o", trace,
                             "-e", "trace=rt_sigaction"])
        calls = [line for line in e2e.read(trace).splitlines()
                 if b"rt_sigaction(" in line]
        alarm = next(n for n, line in enumerate(calls, 1)
                     if b"rt_sigaction(SIGALRM" in line)
        return [("the timer", "setitimer:error=EINVAL"),
                ("the handler", f"rt_sigaction:error=EINVAL:when={alarm}")]

    def traced(self, inject, trace):
        return ["strace", "-f", "-qq", "-o", trace,
                "-e", "trace=flock,setitimer,rt_sigaction",
                "-e", f"inject={inject}"]

    @staticmethod
    def tried_again(trace):
        """Whether the trace shows the lock tried after the refused call."""
        try:
            after = e2e.read(trace).split(b"(INJECTED)", 1)[1:]
        except FileNotFoundError:
            return False
        return bool(after) and b"flock(" in after[0]

    def test_wait_stays_bounded(self):
        # Held all along: the run gives up at its deadline with its report,
        # where it waited for as long as the lock was held, or died of the
        # timer's signal.
        for what, inject in self.refused():
            with self.subTest(what):
                self.write(OLD)
                trace = self.dir + ".trace"
                with self.hold_lock():
                    result = self.call(tools=self.traced(inject, trace))
                self.assert_failed_untouched(result, 70, "Permission denied",
                                             OLD, 0o644)

    def test_lock_released_while_polled_counts_the_call(self):
        for what, inject in self.refused():
            with self.subTest(what):
                self.write(OLD)
                trace = self.dir + ".trace"
                holder = self.hold_lock()
                with holder, self.started(
                        self.ticklog, AT_13_05,
                        tools=self.traced(inject, trace)) as process:
                    # Past the refused call, trying the lock again.
                    deadline = time.monotonic() + 60
                    while not self.tried_again(trace):
                        self.assertIsNone(process.poll(), "ended at once")
                        self.assertLess(time.monotonic(), deadline)
                        time.sleep(0.005)
                    holder.release()
                    self.assertEqual(e2e.finish(process)[:2], (0, b""))
                self.assertEqual(self.read(), OLD_PLUS_ONE)
                self.assert_files(TALLY, LOCK)


@unittest.skipUnless(shutil.which("strace"), "strace is not installed")
class LetGoTest(TicklogTest):
    """The file a run replaces and the leftover scratch file it removes are
    freed by the system at their last close, which takes a while for a large
    one: that is after the run has let go of the locks."""

    def test_old_tally_and_leftover_are_let_go_after_the_locks(self):
        self.write(OLD)
        self.write(b"left over\r\n", SCRATCH)
        trace = self.dir + ".trace"
        self.assertEqual(self.call(tools=["strace", "-qq", "-y", "-o", trace]),
                         CLEAN)
        self.assertEqual(self.read(), OLD_PLUS_ONE)
        run = e2e.TracedRun(trace)
        self.assert_let_go_after_the_locks(run, run.opens(TALLY))
        # The leftover, held by a reference that reads nothing before its
        # name goes.
        held = run.opens(SCRATCH, "O_PATH")
        self.assertEqual(len(held), 1, "the leftover not held")
        self.assertLess(held[0], run.first(("unlink", "unlinkat"), SCRATCH))
        self.assert_let_go_after_the_locks(run, held)


@unittest.skipUnless(os.geteuid() == 0,
                     "needs root to make and mount an ext4 image")
class LargeLeftoverTest(TicklogTest):
    """A leftover scratch file of very many extents on a real ext4."""

    EXTENTS = 20000
    BLOCK = 4096

    def command(self, *argv):
        return subprocess.run(argv, check=True, capture_output=True, text=True,
                              timeout=60).stdout.strip()

    def mount_ext4(self, top):
        """Mounts a new ext4 image (on a loop device) at top/mnt for the
        rest of the test; returns the mount point. Skips where none can
        be had."""
        image, mountpoint = (os.path.join(top, n) for n in ("ext4.img", "mnt"))
        with open(image, "wb") as f:
            f.truncate(2 * self.EXTENTS * self.BLOCK + (96 << 20))
        os.mkdir(mountpoint)
        try:
            self.command("mkfs.ext4", "-q", "-F", "-b", str(self.BLOCK), "-E",
                         "lazy_itable_init=0,lazy_journal_init=0", image)
            device = self.command("losetup", "--show", "-f", image)
            self.addCleanup(self.command, "losetup", "-d", device)
            self.command("mount", "-t", "ext4", device, mountpoint)
        except (OSError, subprocess.CalledProcessError) as e:
            self.skipTest(f"no ext4 on a loop device here: {e} "
                          f"{getattr(e, 'stderr', '')}".strip())
        self.addCleanup(self.command, "umount", mountpoint)
        return mountpoint

    def test_leftover_is_freed_once_the_locks_are_let_go(self):
        # The run is paused as it closes the second of its lock descriptors
        # (of "." and of the lock file). By then another program may take
        # both locks, and the leftover's blocks are still in use: they are
        # freed only after that, by the end of the run.
        top = e2e.scratch_dir(self.addCleanup)
        mountpoint = self.mount_ext4(top)
        self.dir = os.path.join(mountpoint, "stats")
        os.mkdir(self.dir, 0o755)
        self.write(OLD)
        fd = os.open(self.path(SCRATCH), os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            for n in range(self.EXTENTS):  # every other block
                os.posix_fallocate(fd, 2 * n * self.BLOCK, self.BLOCK)
            os.fsync(fd)
        finally:
            os.close(fd)
        # One line each (its count merges what lies side by side on disk).
        found = self.command("filefrag", "-v", self.path(SCRATCH))
        self.assertGreaterEqual(len(re.findall(r"^ *\d+:", found, re.M)),
                                self.EXTENTS)
        held = (os.stat(self.path(SCRATCH)).st_blocks * 512 //
                os.statvfs(mountpoint).f_frsize)

        trace = os.path.join(top, "trace")
        paused = ["strace", "-qq", "-o", trace,
                  "-P", os.path.realpath(self.dir),
                  "-P", os.path.realpath(self.path(LOCK)),
                  "-e", "trace=close",
                  "-e", "inject=close:delay_exit=2000000:when=2"]
        with self.started(self.ticklog, AT_13_05, tools=paused) as process:
            deadline = time.monotonic() + 60
            while not (os.path.exists(trace) and
                       b"(DELAYED)" in e2e.read(trace)):
                self.assertIsNone(process.poll(), "ended unpaused")
                self.assertLess(time.monotonic(), deadline, "never paused")
                time.sleep(0.005)
            for name in (".", LOCK):
                fd = os.open(self.path(name), os.O_RDONLY)
                try:
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                finally:
                    os.close(fd)
            free_when_unlocked = os.statvfs(mountpoint).f_bfree
            result = e2e.finish(process)
        self.assertEqual(result, CLEAN)
        self.assertGreaterEqual(
            os.statvfs(mountpoint).f_bfree - free_when_unlocked, held)


class WatchdogTest(TicklogTest):

    def test_run_held_under_the_lock_is_ended_at_its_time(self):
        # The tally's sync, under the lock, is held for 20 s, as a file
        # system that does not answer would hold it: the watchdog ends the
        # run after 10 s with its report, and gives the lock up while the
        # run is still held (a FUSE request its daemon has taken is beyond
        # every signal). The tally is as it was, and the next run counts.
        self.write(OLD)
        held = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fsync",
                "-e", "inject=fsync:delay_exit=20000000:when=1"]
        report = e2e.outlasted("TICKLOG")
        began = time.monotonic()
        with self.started(self.ticklog, AT_13_05, tools=held) as process:
            self.assertEqual(e2e.output_of(process, len(report)), report)
            self.assertGreaterEqual(time.monotonic() - began, 10)
            self.wait_until_lock_is_free(process)
            # strace has its say on standard error as it lets the run go.
            self.assertEqual(e2e.finish(process, timeout=200)[:2], (57, b""))
        self.assertEqual(self.read(), OLD)
        self.assertEqual(self.call(), CLEAN)
        self.assertEqual(self.read(), OLD_PLUS_ONE)
        self.assert_files(TALLY, LOCK)


def one_call_more(values):
    """Returns the counts `values` (None: no tally) after one more call at
    13:05, in slot 5."""
    more = list(values or (0,) * 8)
    more[4] += 1
    return tuple(more)


@unittest.skipUnless(shutil.which("strace"), "strace is not installed")
class KilledRunTest(TicklogTest):
    """Kills runs at the steps of the tally's replacement."""

    def test_killed_run_leaves_a_whole_tally(self):
        # Nothing is printed, so the first write is the tally's; the first
        # fsync is the tally's, the second the directory's.
        renames = "rename,renameat,renameat2"
        old_counts = (5, 0, 0, 0, 0, 0, 0, 7)
        cases = [
            ("write", 1, old_counts),
            ("fsync", 1, old_counts),
            (renames, 1, old_counts),
            ("fsync", 2, old_counts),
            ("write", 1, None),
            (renames, 1, None),
        ]
        for syscalls, when, old in cases:
            with self.subTest(syscalls=syscalls, when=when, old=old):
                self.clear()
                if old is not None:
                    self.write(OLD)
                result = self.call(tools=[
                    "strace", "-f", "-o", "/dev/null", "-e",
                    f"inject={syscalls}:signal=SIGKILL:when={when}"])
                self.assertIn(result.status,
                              (-signal.SIGKILL, 128 + signal.SIGKILL),
                              "the run was not killed")
                # The tally as it was, or with the call.
                whole = {OLD if old else None: old,
                         counts(*one_call_more(old)): one_call_more(old)}
                left = self.read() if self.exists(TALLY) else None
                self.assertIn(left, whole)

                self.assertEqual(self.call(), CLEAN)
                self.assertEqual(self.read(),
                                 counts(*one_call_more(whole[left])))
                self.assert_files(TALLY, LOCK)


if __name__ == "__main__":
    e2e.run_tests(e2e.parse_arguments())
