#!/usr/bin/env python3
"""End-to-end tests of both programs on FUSE file systems that users mount.

Usage: fuse_e2e_test.py TICKLOG DAYCHART [unittest options]

The file systems are fuse_mount.py's, mounted by root with mount(2) as the
mount of the user they name, with allow_other: what the kernel has of a
member's mount made with fusermount3 where /etc/fuse.conf allows
user_allow_other (the kernel knows the mount's user only by what the mount
said, as fusermount3 says the user who ran it). Needs root and /dev/fuse;
exits 77, skipped, saying why, where there are not both.
"""

import contextlib
import os
import shutil
import sys
import time

import e2e
import fuse_mount
from e2e import (AT_13_05, CHART, CLEAN, LOCK, NOBODY, OLD_PLUS_ONE, TALLY,
                 OTHER_NOBODY, AS_NOBODY)

OLD = e2e.OLD_TALLY
OTHER = e2e.as_user(OTHER_NOBODY, OTHER_NOBODY)
USERS = {0: None, NOBODY: AS_NOBODY, OTHER_NOBODY: OTHER}
PROGRAMS = ("TICKLOG", "DAYCHART")


class FuseTest(e2e.ProgramTest):

    def setUp(self):
        super().setUp()
        # The file system's files, beside the directory it is mounted on.
        self.backing = self.dir + ".backing"
        os.mkdir(self.backing)
        self.addCleanup(shutil.rmtree, self.backing, ignore_errors=True)

    def mount(self, owner, mode, over=None):
        """Mounts fuse_mount.py's file system over the test's directory (or
        the file `over` in it) as `owner`'s, serving `mode`; it is ended
        when the test ends."""
        target = self.path(over) if over else self.dir
        backing = os.path.join(self.backing, over) if over else self.backing
        mount = fuse_mount.FuseMount(target, owner, mode, backing,
                                     self.dir + ".log")
        self.addCleanup(mount.end)
        return mount

    def run_in_mount(self, program, user, mount):
        """Runs `program` as `user` in the test's directory, on `mount`;
        returns its Result and pid."""
        with self.started(self.programs[program], AT_13_05,
                          user=USERS[user]) as process, self.ended(mount):
            return e2e.finish(process), process.pid

    @staticmethod
    @contextlib.contextmanager
    def ended(mount):
        """Ends `mount` where the block fails: a run that waits for a
        request its daemon has taken ends with the daemon alone."""
        try:
            yield
        except BaseException:
            mount.end()
            raise


class ForeignMountTest(FuseTest):

    def test_another_users_mount_is_refused_and_asked_nothing(self):
        # The daemon holds every request unanswered: a run that asked it
        # anything would hang there, with the lock taken if it got so far.
        # The run ends at once, at the check, with its report; the daemon
        # got nothing from it.
        for owner, user in ((NOBODY, 0), (NOBODY, OTHER_NOBODY)):
            mount = self.mount(owner, "hold")
            for program in PROGRAMS:
                with self.subTest(owner=owner, user=user, program=program):
                    result, pid = self.run_in_mount(program, user, mount)
                    self.assert_report(result, program,
                                       "Path/File access error", 75)
                    self.assertIn(b" at address 1000:0018\r\n", result.out)
                    self.assertEqual(
                        [op for op, by in mount.requests() if by == pid], [])
            mount.end()
            self.assertEqual(os.listdir(self.dir), [])

    def test_roots_and_the_users_own_mount_are_used(self):
        for owner, user in ((0, 0), (NOBODY, NOBODY)):
            with self.subTest(owner=owner, user=user):
                for name in os.listdir(self.backing):
                    os.remove(os.path.join(self.backing, name))
                os.chown(self.backing, owner, owner)
                e2e.write(os.path.join(self.backing, TALLY), OLD, 0o644,
                          owner)
                with self.mount(owner, "pass") as mount:
                    for program in PROGRAMS:
                        self.assertEqual(
                            self.run_in_mount(program, user, mount)[0], CLEAN)
                    self.assertTrue(any(op == "RENAME"
                                        for op, _ in mount.requests()))
                self.assertEqual(
                    e2e.read(os.path.join(self.backing, TALLY)),
                    e2e.ZERO_TALLY)
                self.assertEqual(
                    e2e.chart_counts(e2e.read(os.path.join(self.backing,
                                                           CHART))),
                    e2e.tally_counts(OLD_PLUS_ONE))
                self.assertEqual(sorted(os.listdir(self.backing)),
                                 [CHART, TALLY, LOCK])


class StalledRequestTest(FuseTest):

    def test_request_never_answered_under_the_lock_ends_the_run(self):
        # Root's own file system, mounted over the tally, never answers its
        # open, which the run makes under the lock: after 10 s the watchdog
        # ends the run with its report, and the lock is given up then, even
        # where the daemon has taken the request ("hold"), which keeps the
        # run's thread waiting beyond every signal until the daemon ends.
        report = e2e.outlasted("TICKLOG")
        for mode in ("stop", "hold"):
            with self.subTest(mode):
                self.write(OLD)
                e2e.write(os.path.join(self.backing, TALLY), OLD)
                mount = self.mount(0, mode, over=TALLY)
                began = time.monotonic()
                with self.started(self.ticklog, AT_13_05) as process, \
                        self.ended(mount):
                    self.assertEqual(e2e.output_of(process, len(report)),
                                     report)
                    self.assertGreaterEqual(time.monotonic() - began, 10)
                    if mode == "hold":
                        # Still held, by the daemon; the lock is not.
                        self.wait_until_lock_is_free(process)
                        self.assertIn(("OPEN", process.pid),
                                      mount.requests())
                    mount.end()
                    self.assertEqual(e2e.finish(process), (57, b"", b""))
                self.assertEqual(self.read(), OLD)
                self.assertEqual(self.run_program(self.ticklog, AT_13_05),
                                 CLEAN)
                self.assertEqual(self.read(), OLD_PLUS_ONE)
                self.assert_files(TALLY, LOCK)


if __name__ == "__main__":
    args = e2e.parse_arguments()
    why = fuse_mount.fuse_available()
    if why:
        print(f"skipped: {why}")
        sys.exit(e2e.SKIPPED)
    e2e.run_tests(args)
