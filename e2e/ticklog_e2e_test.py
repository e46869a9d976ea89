#!/usr/bin/env python3
"""End-to-end tests of the built TICKLOG, run in scratch directories.

Usage: ticklog_e2e_test.py TICKLOG DAYCHART [unittest options]

Every test runs the program as a sysop's script would: no arguments, the
tally in the current directory, standard input not a terminal, the output
read through a pipe. The clock is set where the slot matters.
"""

import os
import shutil
import signal
import stat
import subprocess
import sys
import time
import unittest

import e2e
from e2e import AT_13_05, LOCK, NOBODY, TALLY, counts  # noqa: E402

TICKLOG = ""
DAYCHART = ""

EMPTY = e2e.ZERO_TALLY
OLD = e2e.OLD_TALLY
# OLD after one call in slot 5.
OLD_PLUS_ONE = e2e.OLD_PLUS_ONE


def run(directory, argv=None, *, clock=None, as_nobody=False, umask=None):
    """Runs TICKLOG (or `argv`) in `directory`; returns (status, output).

    `clock` sets its clock to that local time; `as_nobody` runs it as the
    unprivileged user.
    """
    argv = list(argv or [TICKLOG])
    if as_nobody:
        argv = e2e.AS_NOBODY + argv
    # A sanitized build cannot check for leaks under strace.
    traced = argv[0] == "strace"
    result = e2e.run(argv, directory, clock=clock,
                     asan_options="detect_leaks=0" if traced else "",
                     umask=-1 if umask is None else umask)
    return result.returncode, result.stdout


def start(directory, env, argv=None):
    """Starts TICKLOG (or `argv`) in `directory` with `env`."""
    return subprocess.Popen(
        argv or [TICKLOG], cwd=directory, env=env, stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def finish(process):
    """Waits for a started run to end; returns (status, output)."""
    output, _ = process.communicate(timeout=60)
    return process.returncode, output


class ScratchDirTest(unittest.TestCase):
    """Gives each test an empty directory of its own."""

    def setUp(self):
        self.dir = e2e.scratch_dir(self.addCleanup, prefix="ticklog-")

    def path(self, name=TALLY):
        return os.path.join(self.dir, name)

    def write_tally(self, content, mode=None, owner=None):
        with open(self.path(), "wb") as f:
            f.write(content)
        if owner is not None:
            os.chown(self.path(), owner, owner)
        if mode is not None:
            os.chmod(self.path(), mode)

    def tally(self):
        with open(self.path(), "rb") as f:
            return f.read()

    def mode(self, name=TALLY):
        return stat.S_IMODE(os.stat(self.path(name)).st_mode)

    def assertFiles(self, *names):
        """The directory holds exactly `names`: no scratch file left."""
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(names))

    def assertReport(self, output, message):
        self.assertEqual(e2e.report_message("TICKLOG", output), message,
                         f"not one report line: {output!r}")

    def assertFailedUntouched(self, result, code, message, content, mode):
        """The run failed with `code` and left the tally as it was."""
        status, output = result
        self.assertEqual(status, code, output)
        self.assertReport(output, message)
        self.assertEqual(self.tally(), content)
        self.assertEqual(self.mode(), mode)
        self.assertFiles(TALLY, LOCK)


class RecordingTest(ScratchDirTest):

    # The first calls, the slot boundaries and the tally texts are in the
    # tables that every build runs (tables_e2e_test.py).

    def test_nodes_recording_at_once_lose_no_call(self):
        # Eight nodes, 150 calls each.
        failures = e2e.race(8, 150, lambda: run(self.dir, clock=AT_13_05),
                            (0, b""))
        self.assertEqual(failures, [])
        self.assertEqual(
            self.tally(),
            b" 0 \r\n 0 \r\n 0 \r\n 0 \r\n 1200 \r\n 0 \r\n 0 \r\n 0 \r\n")
        self.assertFiles(TALLY, LOCK)


class PermissionTest(ScratchDirTest):

    def test_permission_bits_survive_an_update(self):
        for mode in (0o640, 0o600, 0o664):
            with self.subTest(mode=oct(mode)):
                self.write_tally(OLD, mode=mode)
                self.assertEqual(run(self.dir, clock=AT_13_05), (0, b""))
                self.assertEqual(self.tally(), OLD_PLUS_ONE)
                self.assertEqual(self.mode(), mode)

    @unittest.skipUnless(os.geteuid() == 0, "only root may give files away")
    def test_root_keeps_the_owner_of_the_tally(self):
        self.write_tally(OLD, mode=0o600, owner=NOBODY)
        self.assertEqual(run(self.dir, clock=AT_13_05), (0, b""))
        self.assertEqual(self.tally(), OLD_PLUS_ONE)
        st = os.stat(self.path())
        self.assertEqual((st.st_uid, st.st_gid, self.mode()),
                         (NOBODY, NOBODY, 0o600))

    def test_new_files_get_0666_less_the_umask(self):
        # The lock is readable by every node whatever the umask.
        for umask, mode in ((0o077, 0o600), (0o027, 0o640), (0o022, 0o644),
                            (0o000, 0o666)):
            with self.subTest(umask=oct(umask)):
                for name in (TALLY, LOCK):
                    if os.path.exists(self.path(name)):
                        os.remove(self.path(name))
                self.assertEqual(
                    run(self.dir, clock=AT_13_05, umask=umask), (0, b""))
                self.assertEqual(self.mode(TALLY), mode)
                self.assertEqual(self.mode(LOCK), 0o444)

    def test_read_only_tally_is_refused(self):
        # Root may write any file, so this is the program's own check.
        for mode in (0o444, 0o400, 0o555):
            with self.subTest(mode=oct(mode)):
                # Only root could write the last subtest's read-only tally.
                if os.path.exists(self.path(TALLY)):
                    os.remove(self.path(TALLY))
                self.write_tally(OLD, mode=mode)
                self.assertFailedUntouched(
                    run(self.dir, clock=AT_13_05), 75,
                    "Path/File access error", OLD, mode)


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
                for leftover in (TALLY, LOCK):
                    if os.path.exists(self.path(leftover)):
                        os.remove(self.path(leftover))
                if before is not None:
                    self.write_tally(OLD, mode=0o640, owner=(
                        NOBODY if before == NOBODY else None))
                faulty = ["strace", "-f", "-qq", "-o", "/dev/null",
                          *(["-P", name] if name else []),
                          "-e", f"trace={call}",
                          "-e", f"inject={call}:error={errno}", TICKLOG]
                result = run(self.dir, faulty, clock=AT_13_05, umask=umask)
                self.assertEqual(result[0], status, result)
                self.assertEqual(self.mode(LOCK), 0o444)
                if after is None:
                    self.assertFalse(os.path.exists(self.path()))
                else:
                    self.assertEqual(self.tally(), after)
                    self.assertEqual(self.mode(), 0o640)
                    if before == NOBODY:
                        self.assertEqual(os.stat(self.path()).st_uid, NOBODY)


@unittest.skipUnless(os.geteuid() == 0, "needs root to switch users")
class UnprivilegedUserTest(ScratchDirTest):
    """Runs a copy of TICKLOG as user nobody in a directory it owns."""

    def setUp(self):
        top, (self.ticklog,) = e2e.copies_for_nobody(self.addCleanup, TICKLOG)
        self.dir = os.path.join(top, "node")
        os.mkdir(self.dir, 0o755)
        e2e.give_to_nobody(self.dir)

    def run_as_nobody(self):
        return run(self.dir, [self.ticklog], clock=AT_13_05, as_nobody=True)

    def test_directory_that_may_not_be_read(self):
        # A drop-box directory: the call is counted, and that is no failure
        # even though the directory cannot be synced.
        self.write_tally(OLD, mode=0o644, owner=NOBODY)
        os.chmod(self.dir, 0o733)
        self.assertEqual(self.run_as_nobody(), (0, b""))
        self.assertEqual(self.tally(), OLD_PLUS_ONE)
        self.assertFiles(TALLY, LOCK)

    def test_lock_file_left_by_root_still_locks(self):
        # A sysop's run as root made the lock file, which nobody can only
        # open for reading; flock needs no more.
        open(self.path(LOCK), "wb").close()
        os.chmod(self.path(LOCK), 0o644)
        self.write_tally(OLD, mode=0o644, owner=NOBODY)
        self.assertEqual(self.run_as_nobody(), (0, b""))
        self.assertEqual(self.tally(), OLD_PLUS_ONE)
        self.assertFiles(TALLY, LOCK)


class FailureTest(ScratchDirTest):

    def test_unusable_tally_is_reported_and_kept(self):
        cases = [
            ("count beyond single precision", b" 1E39 \r\n" + EMPTY[5:],
             6, "Overflow"),
            ("negative count beyond", OLD[:-5] + b"-1E39 \r\n", 6,
             "Overflow"),
        ]
        for name, content, code, message in cases:
            with self.subTest(name):
                self.write_tally(content, mode=0o644)
                self.assertFailedUntouched(
                    run(self.dir, clock=AT_13_05), code, message, content,
                    0o644)

    def test_tally_that_is_a_directory(self):
        os.mkdir(self.path())
        status, output = run(self.dir, clock=AT_13_05)
        self.assertEqual(status, 75, output)
        self.assertReport(output, "Path/File access error")
        self.assertEqual(os.listdir(self.path()), [])
        self.assertFiles(TALLY, LOCK)

    def test_full_disk(self):
        # The size limit also binds a file on standard output: run() reads
        # the output through a pipe.
        full_disk = ["bash", "-c", 'ulimit -f 0; exec "$0"', TICKLOG]
        for old in (OLD, None):
            with self.subTest(old=old):
                for name in os.listdir(self.dir):
                    os.remove(self.path(name))
                if old is not None:
                    self.write_tally(old)
                status, output = run(self.dir, full_disk, clock=AT_13_05)
                self.assertEqual(status, 61, output)
                self.assertReport(output, "Disk full")
                if old is None:
                    self.assertFiles(LOCK)
                else:
                    self.assertEqual(self.tally(), old)
                    self.assertFiles(TALLY, LOCK)


class LockTest(ScratchDirTest):

    def test_lock_held_past_the_wait(self):
        # A hook may start us with SIGALRM blocked; the wait ends all the same.
        blocking_alarm = [sys.executable, "-c",
                          "import os, signal, sys; "
                          "signal.pthread_sigmask(signal.SIG_BLOCK, "
                          "{signal.SIGALRM}); os.execv(sys.argv[1], sys.argv[1:])",
                          TICKLOG]
        for name, argv in (("plain", None), ("SIGALRM blocked", blocking_alarm)):
            with self.subTest(name):
                self.write_tally(OLD, mode=0o644)
                holder = e2e.hold_lock(self.addCleanup, self.path(LOCK))
                with e2e.environment(AT_13_05) as env:
                    started = time.monotonic()
                    process = start(self.dir, env, argv)
                    e2e.wait_until_waiting_for_lock(process, self.path(LOCK))
                    # Held all along: the run gives up by itself, or hangs
                    # until finish() fails it.
                    result = finish(process)
                    ended = time.monotonic()
                holder.release()
                self.assertFailedUntouched(result, 70, "Permission denied",
                                           OLD, 0o644)
                self.assertGreater(ended - started, 2.5)

    def test_lock_released_in_time(self):
        self.write_tally(OLD)
        holder = e2e.hold_lock(self.addCleanup, self.path(LOCK))
        with e2e.environment(AT_13_05) as env:
            started = time.monotonic()
            process = start(self.dir, env)
            e2e.wait_until_waiting_for_lock(process, self.path(LOCK))
            time.sleep(0.5)  # the lock stays held a while, well inside 3 s
            self.assertIsNone(process.poll(),
                              "the run ended under a held lock")
            self.assertEqual(self.tally(), OLD,
                             "the call was recorded under a held lock")
            holder.release()
            self.assertEqual(finish(process), (0, b""))
        self.assertGreater(time.monotonic() - started, 0.5)
        self.assertEqual(self.tally(), OLD_PLUS_ONE)
        self.assertFiles(TALLY, LOCK)


def one_call_more(values):
    """Returns the counts `values` (None: no tally) after one more call at
    13:05, in slot 5."""
    more = list(values or (0,) * 8)
    more[4] += 1
    return tuple(more)


@unittest.skipUnless(shutil.which("strace"), "strace is not installed")
class KilledRunTest(ScratchDirTest):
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
                for name in os.listdir(self.dir):
                    os.remove(self.path(name))
                if old is not None:
                    self.write_tally(OLD)

                status, _ = run(self.dir, [
                    "strace", "-f", "-o", "/dev/null", "-e",
                    f"inject={syscalls}:signal=SIGKILL:when={when}", TICKLOG],
                    clock=AT_13_05)
                self.assertIn(status, (-signal.SIGKILL, 128 + signal.SIGKILL),
                              "the run was not killed")
                # The tally as it was, or with the call.
                whole = {OLD if old else None: old,
                         counts(*one_call_more(old)): one_call_more(old)}
                left = self.tally() if os.path.exists(self.path()) else None
                self.assertIn(left, whole)

                self.assertEqual(run(self.dir, clock=AT_13_05), (0, b""))
                self.assertEqual(self.tally(),
                                 counts(*one_call_more(whole[left])))
                self.assertFiles(TALLY, LOCK)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: ticklog_e2e_test.py TICKLOG DAYCHART [options]")
    TICKLOG, DAYCHART = (os.path.abspath(p) for p in sys.argv[1:3])
    del sys.argv[1:3]
    unittest.main()
