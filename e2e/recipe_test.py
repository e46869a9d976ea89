#!/usr/bin/env python3
"""The README's recipes for one node and for a tally shared by several
users, run as written.

Usage: recipe_test.py TICKLOG DAYCHART [unittest options]

Takes the command lines of the README's blocks that follow a
`<!-- recipe: NAME -->` marker and puts a scratch directory, a throwaway
group and two throwaway users (made here, removed in all cases) in the place
of /srv/bbs, /var/log, /usr/bin, /usr/local/bin, the installed examples,
bbs, node1 and node2. The setups run as root under umask 077, then the hook
as root and as each node user and the cron lines, the preview and the
archive script as the board's user (node1), all under umask 077, and every
call must be counted. Needs root; skipped otherwise.
"""

import os
import pwd
import re
import secrets
import shutil
import stat
import subprocess
import sys
import unittest

import e2e
import fuse_mount

TICKLOG = ""
DAYCHART = ""

TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir)
README = os.path.join(TOP, "README.md")

EMPTY = e2e.ZERO_TALLY


def slot5(count):
    """Returns the tally bytes of `count` calls in slot 5, 12:00pm-2:59pm."""
    return b" 0 \r\n" * 4 + b" %d \r\n" % count + b" 0 \r\n" * 3


def recipe_blocks():
    """Returns the README's marked blocks, by name."""
    with open(README, encoding="utf-8") as readme:
        text = readme.read()
    blocks = re.findall(r"<!-- recipe: ([\w-]+) -->\n```[a-z]*\n(.*?)^```$",
                        text, re.MULTILINE | re.DOTALL)
    return dict(blocks)


# A member's move: waits (at most 30 seconds) for a regular file to stand
# under argv[1], then renames the link argv[2] over it.
_SWAP_WHEN_MADE = """\
import os, stat, sys, time
end = time.monotonic() + 30
while time.monotonic() < end:
    try:
        if stat.S_ISREG(os.lstat(sys.argv[1]).st_mode):
            os.rename(sys.argv[2], sys.argv[1])
            sys.exit(0)
    except FileNotFoundError:
        pass
    time.sleep(0.001)
sys.exit(1)
"""


class RecipeTest(unittest.TestCase):

    def setUp(self):
        self.blocks = recipe_blocks()
        self.assertLessEqual(
            {"one-node", "setup", "to-the-group", "hook", "cron", "preview",
             "by-hand", "archive-setup", "archive-cron", "fusermount",
             "unmount"},
            set(self.blocks), "the README's marked blocks")
        tag = secrets.token_hex(3)  # unique, so that two runs never collide
        self.group = f"dcg{tag}"
        self.users = [f"dcn{tag}a", f"dcn{tag}b"]
        self.root = e2e.scratch_dir(self.addCleanup, prefix="daychart-recipe-")
        os.chmod(self.root, 0o755)
        # /srv/bbs, the board's directory, and /var/log are there already.
        for folder in ("bbs", "log", "bin"):
            os.mkdir(os.path.join(self.root, folder), 0o755)
        for program in (TICKLOG, DAYCHART):
            shutil.copy(program, os.path.join(self.root, "bin"))
        self.addCleanup(self.remove_accounts)
        for user in self.users:
            subprocess.run(["useradd", "--no-create-home", "--shell",
                            "/usr/sbin/nologin", user], check=True)

    def remove_accounts(self):
        for user in self.users:
            subprocess.run(["userdel", user], stderr=subprocess.DEVNULL)
        for group in [self.group] + self.users:  # and any private group left
            subprocess.run(["groupdel", group], stderr=subprocess.DEVNULL)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def local(self, text, node1=None):
        """Returns the README's `text` with the scratch paths and the
        throwaway names in place; the user `node1` (the board's user if None)
        stands for node1."""
        names = {
            "/srv/bbs": self.path("bbs"),
            "/var/log/bbs": self.path("log", "bbs"),
            "/usr/bin/": self.path("bin") + "/",
            "/usr/local/bin/": self.path("bin") + "/",
            "/bin/fusermount3": self.path("bin", "fusermount3"),
            "/usr/share/doc/daychart/examples/":
                os.path.join(os.path.abspath(TOP), "examples") + "/",
            "sudo ": "",
            "bbs": self.group,
            "node1": node1 or self.users[0],
            "node2": self.users[1],
        }
        pattern = (r"/srv/bbs|/var/log/bbs|/usr/bin/|/usr/local/bin/"
                   r"|(?<![\w.-])/bin/fusermount3"
                   r"|/usr/share/doc/daychart/examples/|\bsudo |\bbbs\b"
                   r"|\bnode[12]\b")
        text = re.sub(pattern, lambda match: names[match.group(0)], text)
        # Nothing of the real system may be left to touch.
        self.assertNotRegex(text,
                            r"/srv/|/var/|/usr/bin/|(?<![\w.-])/bin/|\bsudo\b")
        return text

    def run_as(self, user, script):
        """Runs `script` with sh -e under umask 077 as `user` (None: root),
        every command of it at 13:05; returns the completed process."""
        argv = ["sh", "-ec", script]
        if user:
            entry = pwd.getpwnam(user)
            argv = e2e.as_user(entry.pw_uid, entry.pw_gid,
                               "--init-groups") + argv
        return e2e.run(argv, "/", clock=e2e.AT_13_05, umask=0o077)

    def check_runs(self, user, script):
        """Runs `script` as `user`; returns its standard output."""
        result = self.run_as(user, script)
        self.assertEqual((0, b""), (result.returncode, result.stderr),
                         f"{script!r} as {user or 'root'}")
        return result.stdout

    def hook(self, user):
        """Records one call through the README's hook line as `user`."""
        line = self.blocks["hook"]
        if user is None:  # root logs into the directory only root writes
            self.assertIn("/var/log/bbs/node1/", line)
            line = line.replace("/var/log/bbs/node1/", "/var/log/bbs/")
        # A node's hook reaches the caller with nothing at all.
        self.assertEqual(b"", self.check_runs(user, self.local(line, user)))

    def cron(self, block, user):
        """Runs the command of the crontab line of `block` as `user`, with
        cron's PATH (its /usr/bin the scratch one)."""
        line = self.blocks[block].strip().split(None, 5)[5]
        path = self.path("bin") + ":/usr/bin:/bin"
        self.check_runs(user, f"PATH={path}\n" + self.local(line, user))

    def tally(self):
        with open(self.path("bbs", "stats", "DAYCHART.DAT"), "rb") as file:
            return file.read()

    def test_every_call_of_every_user_counts(self):
        board, other = self.users
        self.check_runs(None, self.local(self.blocks["setup"]))

        for user in (None, board, other):
            self.hook(user)
        self.assertEqual(slot5(3), self.tally())

        # The preview charts the counts and leaves them alone.
        preview = self.check_runs(board, self.local(self.blocks["preview"]))
        self.assertIn(b"Interval for 12-22-2026", preview)
        self.assertTrue(preview.endswith(b"\x1b[0m"))
        self.assertEqual(slot5(3), self.tally())

        self.cron("cron", board)
        self.assertEqual(EMPTY, self.tally())
        # Every node shows the chart; the other user counts on after it.
        chart = self.check_runs(
            other, self.local("cat /srv/bbs/stats/DAYCHART.ANS"))
        self.assertIn(b"\x1b[1;33;40m", chart)  # a bar's colour
        self.hook(other)
        self.hook(board)
        self.assertEqual(slot5(2), self.tally())

        # Set up again on the live board, it keeps the tally and the lock.
        lock = os.stat(self.path("bbs", "stats", "DAYCHART.LCK")).st_ino
        setup = self.blocks["setup"]
        self.check_runs(None, self.local(setup[setup.index("sudo install -d"):]))
        self.assertEqual(slot5(2), self.tally())
        self.assertEqual(
            lock, os.stat(self.path("bbs", "stats", "DAYCHART.LCK")).st_ino)

        # By hand, under the same locks: the tally set to zero.
        self.check_runs(board, self.local(self.blocks["by-hand"]))
        self.assertEqual(EMPTY, self.tally())
        self.hook(board)
        self.hook(other)

        # The archive keeps the counts and their chart, and starts afresh.
        self.check_runs(None, self.local(self.blocks["archive-setup"]))
        self.cron("archive-cron", board)
        keep = self.path("bbs", "archive", "2026-12-22")
        self.assertEqual(["COUNTS.DAT", "DAYCHART.ANS"],
                         sorted(os.listdir(keep)))
        with open(os.path.join(keep, "COUNTS.DAT"), "rb") as file:
            self.assertEqual(slot5(2), file.read())
        with open(os.path.join(keep, "DAYCHART.ANS"), "rb") as kept, \
                open(self.path("bbs", "stats", "DAYCHART.ANS"), "rb") as shown:
            self.assertEqual(kept.read(), shown.read())
        self.assertEqual(EMPTY, self.tally())
        self.hook(other)
        self.assertEqual(slot5(1), self.tally())

        # The shared directory holds the three files, with the group's modes.
        stats = self.path("bbs", "stats")
        group = os.stat(stats).st_gid
        modes = {}
        for name in sorted(os.listdir(stats)):
            status = os.lstat(os.path.join(stats, name))
            self.assertEqual(group, status.st_gid, name)
            modes[name] = stat.S_IMODE(status.st_mode)
        self.assertEqual({"DAYCHART.ANS": 0o660, "DAYCHART.DAT": 0o660,
                          "DAYCHART.LCK": 0o444}, modes)
        # No run had anything to log.
        logs = ["ticklog.log"] + [f"{user}/ticklog.log" for user in self.users]
        for log in logs:
            self.assertEqual(0, os.path.getsize(self.path("log", "bbs", log)),
                             log)

    def test_setup_run_again_sets_no_mode_through_a_link(self):
        # A member removes the tally or the chart; the set-up, run again,
        # lays it down anew. The moment the new file shows, the member puts
        # a link to a file elsewhere in its place (every call of the set-up
        # on that name is slowed, so the member's move comes first): the
        # set-up must not give the link's target the file's mode.
        member = self.users[1]
        self.check_runs(None, self.local(self.blocks["setup"]))
        stats = self.path("bbs", "stats")
        victim = self.path("bbs", "victim")  # root's; the group may only read it
        with open(victim, "wb") as file:
            file.write(b"root's\n")
        os.chown(victim, 0, os.stat(stats).st_gid)
        entry = pwd.getpwnam(member)
        as_member = e2e.as_user(entry.pw_uid, entry.pw_gid, "--init-groups")
        setup = self.blocks["setup"]
        again = self.local(setup[setup.index("sudo install -d"):])
        for name in ("DAYCHART.DAT", "DAYCHART.ANS"):
            with self.subTest(name):
                os.chmod(victim, 0o640)
                target = os.path.join(stats, name)
                link = os.path.join(stats, "link")
                subprocess.run(as_member + ["sh", "-ec", 'rm "$1"; ln -s "$2" "$3"',
                                            "-", target, victim, link], check=True)
                swap = subprocess.Popen(as_member + [
                    "/usr/bin/python3", "-c", _SWAP_WHEN_MADE, target, link])
                e2e.end_at_cleanup(self.addCleanup, swap)
                slowed = ["strace", "-f", "-qq", "-o", "/dev/null", "-P", target,
                          "-e", "inject=all:delay_exit=300000"]
                result = e2e.run(slowed + ["sh", "-ec", again], "/", umask=0o077)
                self.assertEqual(0, swap.wait(timeout=60), "never swapped")
                self.assertEqual(0, result.returncode, result.stderr)
                self.assertEqual("0o640", oct(stat.S_IMODE(os.stat(victim).st_mode)))
                os.unlink(target)

    def test_one_node_then_several_users(self):
        board = self.users[0]
        self.check_runs(None, self.local(self.blocks["one-node"]))
        self.hook(board)
        self.hook(board)
        self.assertEqual(slot5(2), self.tally())
        self.cron("cron", board)
        self.assertEqual(EMPTY, self.tally())
        stats = self.path("bbs", "stats")
        self.assertEqual(["DAYCHART.ANS", "DAYCHART.DAT", "DAYCHART.LCK"],
                         sorted(os.listdir(stats)))
        self.assertEqual(0, os.path.getsize(
            self.path("log", "bbs", board, "ticklog.log")))

        # Grown to several users: the set-up, then the old files given to
        # the group, and the other node counts too.
        self.check_runs(None, self.local(self.blocks["setup"]))
        self.check_runs(None, self.local(self.blocks["to-the-group"]))
        self.hook(self.users[1])
        self.hook(board)
        self.assertEqual(slot5(2), self.tally())
        group = os.stat(stats).st_gid
        for name in os.listdir(stats):
            self.assertEqual(group, os.stat(os.path.join(stats, name)).st_gid)

    def test_fusermount_for_root_alone(self):
        # The override goes into a package database of the test's own
        # (DPKG_ADMINDIR), for a copy of the program in the scratch bin.
        member = self.users[1]
        program = self.path("bin", "fusermount3")
        shutil.copy(shutil.which("fusermount3") or "/bin/true", program)
        os.chmod(program, 0o755)
        database = self.path("dpkg")
        os.mkdir(database)
        self.check_runs(None, f"export DPKG_ADMINDIR={database}\n" +
                        self.local(self.blocks["fusermount"]))
        status = os.stat(program)
        self.assertEqual((oct(status.st_mode & 0o7777), status.st_uid,
                          status.st_gid), ("0o4750", 0, 0))
        with open(os.path.join(database, "statoverride")) as listed:
            self.assertEqual(listed.read(), f"root root 4750 {program}\n")
        # A member's shell may not run it; root may.
        self.assertEqual(self.run_as(member, f'"{program}" -V').returncode,
                         126)
        self.check_runs(None, f'"{program}" -V')

    def test_a_members_mount_is_refused_then_taken_away(self):
        why = fuse_mount.fuse_available()
        if why:
            self.skipTest(why)
        board, member = self.users
        self.check_runs(None, self.local(self.blocks["setup"]))
        self.hook(board)
        stats = self.path("bbs", "stats")
        # The member's file system over the directory, which holds every
        # request unanswered: the board's call fails at once, at the check.
        uid = pwd.getpwnam(member).pw_uid
        mount = fuse_mount.FuseMount(stats, uid, "hold", self.path("bbs"),
                                     self.path("fuse.log"))
        self.addCleanup(mount.end)
        hook = self.local(self.blocks["hook"], board)
        self.assertEqual(self.run_as(board, hook).returncode, 75)
        with open(self.path("log", "bbs", board, "ticklog.log"), "rb") as log:
            self.assertIn(b" at address 1000:0018\r\n", log.read())
        shown = self.check_runs(None, self.local(self.blocks["unmount"]))
        self.assertIn(f"user_id={uid}".encode(), shown)
        self.hook(board)
        self.assertEqual(slot5(2), self.tally())

    def test_manual_pages_show_the_tested_setup(self):
        # The pages' set-up is the README's, run as root.
        readme = self.blocks["setup"].replace("sudo ", "")
        readme = readme[:readme.index("install -d -m 755 /var/log/bbs")]
        for page in ("TICKLOG.1", "DAYCHART.1"):
            with open(os.path.join(TOP, "man", page), encoding="utf-8") as f:
                text = f.read()
            shown = text[text.index("groupadd bbs"):]
            shown = unroff(shown[:shown.index(".fi")])
            with self.subTest(page):
                self.assertTrue(shown.startswith(readme), shown)
        # TICKLOG's by-hand change is the README's, which is run.
        with open(os.path.join(TOP, "man", "TICKLOG.1"), encoding="utf-8") as f:
            text = f.read()
        shown = text[text.index("cd /srv/bbs/stats && flock"):]
        shown = unroff(shown[:shown.index("\n")])
        self.assertEqual(self.blocks["by-hand"].strip(), shown)


def unroff(text):
    """Returns the text of a manual page's example as it is typed."""
    for escape, char in (("\\-", "-"), ("\\(aq", "'"), ("\\e", "\\")):
        text = text.replace(escape, char)
    return text


if __name__ == "__main__":
    e2e.skip_unless_root("make users and a group")
    TICKLOG, DAYCHART = (os.path.abspath(p) for p in sys.argv[1:3])
    del sys.argv[1:3]
    unittest.main()
