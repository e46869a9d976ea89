#!/usr/bin/env python3
"""The archive script examples/daychart-archive, run as a sysop runs it.

Usage: archive_e2e_test.py TICKLOG DAYCHART [unittest options]

It keeps a period's counts and chart and resets the tally under the
programs' lock; these tests hold it to the programs' promises: the old
file's attributes kept, a call made while it holds the lock counted after
the reset, and nothing a member plants turning it against another file. The
cases that plant a root-only file skip for another user.
"""

import os
import shutil
import stat
import subprocess
import sys
import time
import unittest

import e2e
from e2e import CHART, CHART_TIME, LOCK, SCRATCH, TALLY

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir,
                      "examples", "daychart-archive")
TICKLOG = ""
DAYCHART = ""
DAY = "2027-02-01"  # CHART_TIME's
OLD_CHART = b"yesterday's chart\r\n"
# The board's user, who owns the archive as the README lays it down, and the
# board's group, which only setpriv hands out.
BOARD = e2e.NOBODY
GROUP = e2e.unused_gid()


class ArchiveTest(unittest.TestCase):

    def setUp(self):
        self.root = e2e.scratch_dir(self.addCleanup, prefix="daychart-archive-")
        self.stats = self.path("stats")
        self.archive = self.path("archive")
        os.mkdir(self.archive)
        # A shared directory as the README lays it down: others than its
        # owner write it, so every file is judged.
        os.mkdir(self.stats)
        os.chmod(self.stats, 0o2770)
        e2e.write(self.path("stats", TALLY), e2e.GOLDEN_TALLY, 0o660)
        e2e.write(self.path("stats", CHART), OLD_CHART, 0o664)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def archive_run(self, prefix=(), **options):
        return e2e.run([*prefix, SCRIPT, self.stats, self.archive], "/",
                       clock=CHART_TIME, **options)

    def stats_files(self):
        files = {}
        for name in sorted(os.listdir(self.stats)):
            path = self.path("stats", name)
            status = os.lstat(path)
            files[name] = (stat.S_IMODE(status.st_mode),
                           e2e.read(path) if stat.S_ISREG(status.st_mode) else None)
        return files

    def test_keeps_the_counts_and_chart_then_resets(self):
        result = self.archive_run()
        self.assertEqual((0, b"", b""),
                         (result.returncode, result.stdout, result.stderr))
        keep = self.path("archive", DAY)
        self.assertEqual(["COUNTS.DAT", CHART], sorted(os.listdir(keep)))
        self.assertEqual(e2e.GOLDEN_TALLY, e2e.read(os.path.join(keep, "COUNTS.DAT")))
        self.assertEqual(e2e.GOLDEN_CHART, e2e.read(os.path.join(keep, CHART)))
        # The callers' chart and the fresh tally keep the old ones' modes.
        self.assertEqual({CHART: (0o664, e2e.GOLDEN_CHART),
                          TALLY: (0o660, e2e.ZERO_TALLY),
                          LOCK: (0o444, b"")}, self.stats_files())

        # A second run of the day touches nothing.
        before = self.stats_files()
        result = self.archive_run()
        self.assertEqual(1, result.returncode)
        self.assertIn(b"File exists", result.stderr)
        self.assertEqual(before, self.stats_files())

    def test_a_fresh_chart_in_a_shared_directory_is_the_groups(self):
        # A member removed the callers' chart: the new one must not be left
        # to this run's umask, which would shut the other nodes out of it.
        os.remove(self.path("stats", CHART))
        result = self.archive_run(umask=0o077)
        self.assertEqual((0, b""), (result.returncode, result.stderr))
        status = os.stat(self.path("stats", CHART))
        self.assertEqual((0o660, os.stat(self.stats).st_gid),
                         (stat.S_IMODE(status.st_mode), status.st_gid))

    def test_root_that_may_not_give_a_file_away_changes_nothing(self):
        # A one-node board, the node user's own, archived by root: the new
        # tally and chart must be the node user's, or not be at all.
        if os.geteuid() != 0:
            self.skipTest("gives files to another user: needs root")
        if not shutil.which("capsh"):
            self.skipTest("capsh (libcap2-bin) is not installed")
        os.chmod(self.stats, 0o755)
        e2e.write(self.path("stats", LOCK), b"", 0o444)
        for name in (self.stats, self.archive, self.path("stats", TALLY),
                     self.path("stats", CHART), self.path("stats", LOCK)):
            os.chown(name, BOARD, BOARD)
        before = self.stats_files()
        result = self.archive_run(prefix=[
            "capsh", "--drop=cap_chown", "--", "-c", 'exec "$0" "$@"'])
        self.assertEqual(1, result.returncode, result)
        self.assertIn(b"may not be given", result.stderr)
        self.assertEqual(before, self.stats_files())
        shutil.rmtree(self.path("archive", DAY))
        self.assertEqual(0, self.archive_run().returncode)
        for name in (TALLY, CHART):
            status = os.stat(self.path("stats", name))
            self.assertEqual((BOARD, BOARD), (status.st_uid, status.st_gid))

    def test_a_call_while_it_holds_the_lock_counts_after_the_reset(self):
        # Held for a second right after it has both locks, the directory's
        # and then the file's; a call made then waits, and must land in the
        # fresh tally, not in the archived one.
        paused = ["strace", "-f", "-qq", "-o", "/dev/null",
                  "-e", "inject=flock:delay_exit=1000000:when=2"]
        # A sanitized build cannot check for leaks under strace.
        with e2e.environment(CHART_TIME, "detect_leaks=0") as env:
            script = subprocess.Popen([*paused, SCRIPT, self.stats, self.archive],
                                      env=env, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            e2e.end_at_cleanup(self.addCleanup, script)
            self.wait_for_lock_taken(script)
            call = e2e.run([TICKLOG], self.stats, clock="2027-02-01 23:59:30")
            out, err = script.communicate(timeout=60)
        self.assertEqual((0, b""), (script.returncode, err))
        self.assertEqual((0, b""), (call.returncode, call.stdout))
        self.assertEqual(e2e.GOLDEN_TALLY,
                         e2e.read(self.path("archive", DAY, "COUNTS.DAT")))
        self.assertEqual(e2e.one_call_in(8), e2e.read(self.path("stats", TALLY)))

    def test_what_a_member_plants_turns_it_against_no_file(self):
        root = os.geteuid() == 0
        # (what stands under which name, refused or not, needs root). The
        # files linked to from elsewhere are the group's own, so that only
        # refusing the link itself keeps them out.
        cases = [
            ("a root-only file linked as the tally", TALLY, "link", True, True),
            ("a root-only file linked as the chart", CHART, "link", True, True),
            ("a link to a file elsewhere as the tally", TALLY, "symlink", True, False),
            ("a link to a file elsewhere as the lock", LOCK, "symlink", True, False),
            ("a link to a file elsewhere as the scratch", SCRATCH, "symlink", False, False),
            ("a FIFO as the tally", TALLY, "fifo", True, False),
            ("a FIFO as the lock", LOCK, "fifo", True, False),
            # Under the chart's name, as DAYCHART does: replaced, unread.
            ("a link to a file elsewhere as the chart", CHART, "symlink", False,
             False),
            ("a FIFO as the chart", CHART, "fifo", False, False),
            ("a read-only tally", TALLY, "read-only", True, False),
        ]
        for what, name, plant, refused, needs_root in cases:
            with self.subTest(what):
                if needs_root and not root:
                    self.skipTest("planting a root-only file needs root")
                self.setUp()
                victim = self.path("victim")
                mode = 0o600 if plant == "link" else 0o660
                e2e.write(victim, b"not the board's\n", mode)
                target = self.path("stats", name)
                if os.path.lexists(target):
                    os.unlink(target)
                if plant == "link":
                    os.link(victim, target)
                elif plant == "symlink":
                    os.symlink(victim, target)
                elif plant == "fifo":
                    os.mkfifo(target, 0o660)
                else:
                    e2e.write(target, e2e.GOLDEN_TALLY, 0o440)
                before = self.stats_files()
                result = self.archive_run()
                self.assertEqual(b"not the board's\n", e2e.read(victim))
                self.assertEqual(mode, stat.S_IMODE(os.stat(victim).st_mode))
                if refused:
                    self.assertEqual(1, result.returncode, result.stderr)
                    self.assertEqual([], os.listdir(self.archive))
                    after = self.stats_files()
                    after.pop(LOCK, None)  # made by the run, if it was not there
                    before.pop(LOCK, None)
                    self.assertEqual(before, after)
                else:
                    self.assertEqual((0, b""), (result.returncode, result.stderr))
                    self.assertEqual(e2e.ZERO_TALLY, e2e.read(self.path("stats", TALLY)))
                    self.assertNotIn(SCRATCH, os.listdir(self.stats))
                    if name == CHART:
                        self.assertEqual(e2e.GOLDEN_CHART,
                                         e2e.read(self.path("stats", CHART)))

    def test_a_directory_it_cannot_lock_on_a_local_disk_ends_the_run(self):
        # On a local disk the programs rely on the directory's lock, and a
        # member may have removed the lock file meanwhile: a run of the
        # script whose lock on the directory fails (here with ENOLCK) must
        # not go on with the lock file's lock alone.
        result = self.archive_run(["strace", "-qq", "-o", "/dev/null",
                                   "-e", "trace=flock",
                                   "-e", "inject=flock:error=ENOLCK:when=1"])
        self.assertEqual(1, result.returncode, result.stderr)
        self.assertEqual(e2e.GOLDEN_TALLY, e2e.read(self.path("stats", TALLY)))

    def lay_out_for_the_board(self):
        """Gives the directories to the board as the README does: the stats
        directory and its files root's and the group's, the archive the
        board's user's. Returns the command prefix that runs as that user,
        with a DAYCHART on PATH that the user can reach."""
        os.chmod(self.root, 0o755)
        for name in ("stats", os.path.join("stats", TALLY),
                     os.path.join("stats", CHART)):
            os.chown(self.path(name), 0, GROUP)
        os.chmod(self.stats, 0o2770)
        os.chown(self.archive, BOARD, BOARD)
        programs, _ = e2e.copies_for_nobody(self.addCleanup, DAYCHART)
        return e2e.as_user(BOARD, BOARD, f"--groups={GROUP}") + [
            "env", f"PATH={programs}:/usr/bin:/bin"]

    def test_a_private_file_of_the_board_user_linked_as_the_tally_stays_private(self):
        # Where protected_hardlinks is off, a member may link any file of
        # the board's user in as the tally (root plants it here). It passes
        # as the running user's own; the programs only take counts from it,
        # but the archive must not copy its bytes out where others read them.
        if os.geteuid() != 0:
            self.skipTest("planting a link to another user's file needs root")
        board = self.lay_out_for_the_board()
        secret = self.path("secret")
        private = e2e.GOLDEN_TALLY + b"password: hunter2\r\n"
        e2e.write(secret, private, 0o600, owner=BOARD)
        os.unlink(self.path("stats", TALLY))
        os.link(secret, self.path("stats", TALLY))
        self.archive_run(board)
        self.assertEqual(private, e2e.read(secret))
        for folder, _, files in os.walk(self.archive):
            for name in files:
                self.assertNotIn(b"hunter2", e2e.read(os.path.join(folder, name)),
                                 os.path.join(folder, name))

    def test_the_archive_owner_cannot_send_a_root_run_elsewhere(self):
        # Run as root, the script works in a day's directory that it makes
        # in the board's user's archive. That user swaps the new directory
        # for a link to a directory only root may write, while the run is
        # paused before it opens the day's directory, or after, before
        # DAYCHART draws the chart there: nothing may appear in it.
        if os.geteuid() != 0:
            self.skipTest("a run as root")
        for fsync, swapped_once in ((1, DAY), (3, os.path.join(DAY, TALLY))):
            with self.subTest(fsync=fsync):
                self.setUp()
                self.lay_out_for_the_board()
                elsewhere = self.path("root-only")
                os.mkdir(elsewhere, 0o700)
                paused = ["strace", "-f", "-qq", "-o", "/dev/null",
                          "-e", "trace=fsync",
                          "-e", f"inject=fsync:delay_exit=1000000:when={fsync}"]
                with e2e.environment(CHART_TIME) as env:
                    script = subprocess.Popen(
                        [*paused, SCRIPT, self.stats, self.archive], env=env,
                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE)
                    e2e.end_at_cleanup(self.addCleanup, script)
                    deadline = time.monotonic() + 30
                    while not os.path.exists(os.path.join(self.archive, swapped_once)):
                        self.assertIsNone(script.poll(), "ended before the swap")
                        self.assertLess(time.monotonic(), deadline)
                        time.sleep(0.005)
                    day = os.path.join(self.archive, DAY)
                    subprocess.run(
                        e2e.as_user(BOARD, BOARD) +
                        ["sh", "-ec", 'mv "$1" "$1.moved" && ln -s "$2" "$1"',
                         "-", day, elsewhere], check=True)
                    script.communicate(timeout=60)
                self.assertEqual([], os.listdir(elsewhere))

    def wait_for_lock_taken(self, process):
        """Waits until `process` holds a lock on the stats directory's lock."""
        inode = str(os.stat(self.path("stats", LOCK)).st_ino) \
            if os.path.exists(self.path("stats", LOCK)) else None
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if inode is None and os.path.exists(self.path("stats", LOCK)):
                inode = str(os.stat(self.path("stats", LOCK)).st_ino)
            with open("/proc/locks") as locks:
                for line in locks:
                    fields = line.split()
                    if inode and fields[1] == "FLOCK" and \
                            fields[5].rsplit(":", 1)[-1] == inode:
                        return
            self.assertIsNone(process.poll(), "ended before taking the lock")
            time.sleep(0.005)
        self.fail("never took the lock")


if __name__ == "__main__":
    TICKLOG, DAYCHART = (os.path.abspath(p) for p in sys.argv[1:3])
    del sys.argv[1:3]
    # The script finds DAYCHART on PATH, as cron gives it /usr/bin.
    os.environ["PATH"] = os.path.dirname(DAYCHART) + os.pathsep + os.environ["PATH"]
    unittest.main()
