#!/usr/bin/env python3
"""Shared pieces of the end-to-end tests of TICKLOG and DAYCHART.

The test scripts put this folder on their module path and import it. As a
command it runs one command line with the clock set:

    e2e.py at "YYYY-MM-DD hh:mm:ss" COMMAND [ARGUMENT...]

The clock is set by preloading libfaketime into the programs, never through
the faketime command: that names its shared state after its own process id
and fails on a name left behind by an earlier process ("sem_open: File
exists"). The library, left to itself, does the same in every process it is
loaded into, and worse: a process that execs another one (setpriv, a shell
that sets a limit) leaves its state behind, a run killed on purpose does too,
and a run under a file size limit of 0 dies making it. So every run here
gets a state of its own, made beforehand under a random name, handed over
in FAKETIME_SHARED and removed once the run is over.
"""

import contextlib
import ctypes
import functools
import glob
import grp
import os
import re
import secrets
import shutil
import subprocess
import sys
import tempfile
import termios
import threading
import time

TALLY = "DAYCHART.DAT"
CHART = "DAYCHART.ANS"
LOCK = "DAYCHART.LCK"
SCRATCH = "DAYCHART.TMP"


# What a script whose every test needs root exits with for another user, and
# ctest reads as skipped.
SKIPPED = 77


def skip_unless_root(why):
    """Ends the script as skipped, saying `why`, unless it runs as root."""
    if os.geteuid() != 0:
        print(f"skipped: needs root to {why}")
        sys.exit(SKIPPED)


def as_user(uid, gid, groups="--clear-groups"):
    """The command prefix that runs a command as user `uid` in group `gid`,
    with the supplementary groups that setpriv's option `groups` gives."""
    return ["setpriv", f"--reuid={uid}", f"--regid={gid}", groups]


NOBODY = 65534  # the unprivileged user and group
AS_NOBODY = as_user(NOBODY, NOBODY)
OTHER_NOBODY = 65533  # a second one, with no account, for two node users


def unused_gid():
    """Returns a group id that no group has: a board's group that only
    setpriv hands out, so that no account is made or removed."""
    for gid in range(64000, 65000):
        try:
            grp.getgrgid(gid)
        except KeyError:
            return gid
    raise RuntimeError("no unused group id")

# A fixed zone, so that a faked time of day is the local time of day.
TIME_ZONE = "UTC0"


def report_pattern(program):
    """Returns the pattern of one run-time error report of `program`
    ("TICKLOG" or "DAYCHART"), the message in group "message": CR LF, the
    message, " in ", for TICKLOG "line No line number in ", "module ", the
    name blank-padded to eight characters, " at address ", the location,
    CR LF."""
    line = rb"line No line number in " if program == "TICKLOG" else b""
    return re.compile(
        rb"\r\n(?P<message>[^\r\n]*) in " + line + rb"module " +
        re.escape(program.ljust(8).encode()) +
        rb" at address [0-9A-F]{4}:[0-9A-F]{4}\r\n")


# What a program shows at a console after its report, to wait for a key.
PROMPT = b"\r\nHit any key to return to system"


def report_message(program, output):
    """Returns the message of `output` if it is exactly one report of
    `program`, else None."""
    match = report_pattern(program).fullmatch(output)
    return match["message"].decode() if match else None


# The tally ---------------------------------------------------------------

# A time of day in slot 5, 12:00pm to 2:59pm.
AT_13_05 = "2026-12-22 13:05:00"


def counts(*values):
    """Returns the tally bytes of eight whole counts."""
    assert len(values) == 8
    return b"".join(b" %d \r\n" % v for v in values)


def one_call_in(slot):
    """Returns the tally bytes of one call in `slot` (1 to 8) and no other."""
    return counts(*(1 if s == slot else 0 for s in range(1, 9)))


ZERO_TALLY = b" 0 \r\n 0 \r\n 0 \r\n 0 \r\n 0 \r\n 0 \r\n 0 \r\n 0 \r\n"
OLD_TALLY = b" 5 \r\n 0 \r\n 0 \r\n 0 \r\n 0 \r\n 0 \r\n 0 \r\n 7 \r\n"
# OLD_TALLY after one call at 13:05.
OLD_PLUS_ONE = b" 5 \r\n 0 \r\n 0 \r\n 0 \r\n 1 \r\n 0 \r\n 0 \r\n 7 \r\n"

# The first and the last second of each slot, with the slot.
SLOT_EDGES = [(f"2026-12-22 {hour:02}:{rest}", slot)
              for slot in range(1, 9)
              for hour, rest in ((3 * slot - 3, "00:00"),
                                 (3 * slot - 1, "59:59"))]

# Tally texts that are read, and what one call at 13:05 rewrites each to:
# (name, text, tally).
TALLY_TEXTS = [
    ("LF line ends", b" 3\n 4\n 0\n 0\n 9\n 0\n 0\n 1\n",
     counts(3, 4, 0, 0, 10, 0, 0, 1)),
    ("LF, last line unended", b" 3\n 4\n 0\n 0\n 9\n 0\n 0\n 1",
     counts(3, 4, 0, 0, 10, 0, 0, 1)),
    ("three lines", b" 3 \r\n 4 \r\n 5 \r\n", counts(3, 4, 5, 0, 1, 0, 0, 0)),
    ("cut inside a line", b" 3 \r\n 4 \r\n 5 \r\n 6 \r\n 7",
     counts(3, 4, 5, 6, 8, 0, 0, 0)),
    ("empty file", b"", counts(0, 0, 0, 0, 1, 0, 0, 0)),
    ("byte 1A ends it", b" 3 \r\n 4 \r\n\x1a 5 \r\n",
     counts(3, 4, 0, 0, 1, 0, 0, 0)),
    ("fractions and exponents", b" 2.5 \r\n 1E+07 \r\n" + ZERO_TALLY[10:],
     b" 2.5 \r\n 1E+07 \r\n 0 \r\n 0 \r\n 1 \r\n 0 \r\n 0 \r\n 0 \r\n"),
    ("seven digits and one more",
     b" 0 \r\n 0 \r\n 0 \r\n 0 \r\n 9999999 \r\n 0 \r\n 0 \r\n 0 \r\n",
     b" 0 \r\n 0 \r\n 0 \r\n 0 \r\n 1E+07 \r\n 0 \r\n 0 \r\n 0 \r\n"),
    ("nine lines", OLD_TALLY + b" 99 \r\n", OLD_PLUS_ONE),
]


# The chart ---------------------------------------------------------------

# The day whose date the charts of CHART_TIME show.
CHART_TIME = "2027-02-01 23:59:00"
CHART_DATE = b"02-01-2027"

# The example tally and its chart, written out by hand once in
# testing/golden/ for these tests and the unit tests alike.
_GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir,
                       "testing", "golden")


def _golden(name):
    with open(os.path.join(_GOLDEN, name), "rb") as f:
        return f.read()


GOLDEN_COUNTS = [0, 1, 2, 12, 3, 0, 5, 1]
GOLDEN_TALLY = _golden("example.dat")
# The frame, dated CHART_DATE, then the bars of GOLDEN_COUNTS, then the last
# line: 1422 bytes.
GOLDEN_CHART = _golden("example.ans")
_FRAME_BYTES = 916
CHART_END = b"\x1b[19;1H\r\n"
# The screen clear, then the title item, whose text ends in the date; the 34
# items after the title.
FRAME_HEAD, FRAME_TAIL = GOLDEN_CHART[:_FRAME_BYTES].split(CHART_DATE)
# The bars of GOLDEN_COUNTS, piece by piece; slots 1 and 6 draw nothing.
GOLDEN_BARS = GOLDEN_CHART[_FRAME_BYTES:-len(CHART_END)]
assert GOLDEN_CHART.endswith(CHART_END)


def frame(date=CHART_DATE):
    """The chart's frame, 916 bytes, for `date` ("MM-DD-YYYY")."""
    return FRAME_HEAD + date + FRAME_TAIL


# The environment ---------------------------------------------------------

@functools.cache
def libfaketime():
    """The preload of libfaketime. The dynamic loader reads $LIB as the
    library folder of the program's own architecture (Debian:
    lib/x86_64-linux-gnu), where a machine may have the library of other
    architectures too."""
    if not glob.glob("/usr/lib/*/faketime/libfaketime.so.1"):
        raise SystemExit("the end-to-end tests need libfaketime "
                         "(Debian: apt-get install libfaketime)")
    return "/usr/$LIB/faketime/libfaketime.so.1"


@functools.cache
def _check_clock():
    # The loader passes over a preload it cannot find without a word when
    # its name holds $LIB: make sure the clock is really set.
    with _clock_environment("2001-02-03 04:05:06") as env:
        shown = subprocess.run(["date", "+%F %T"], env=env, check=True,
                               capture_output=True).stdout
    if shown != b"2001-02-03 04:05:06\n":
        raise SystemExit(f"libfaketime does not set the clock: date shows "
                         f"{shown!r}")


def base_environment(asan_options=""):
    """The environment of a run that reads the real clock: the test's own,
    the time zone fixed, sanitizer options that allow a preload."""
    env = dict(os.environ, TZ=TIME_ZONE)
    options = [env.get("ASAN_OPTIONS", ""), "verify_asan_link_order=0",
               asan_options]
    env["ASAN_OPTIONS"] = ":".join(o for o in options if o)
    return env


@functools.cache
def _libc():
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    libc.sem_open.restype = ctypes.c_void_p
    libc.sem_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_uint,
                              ctypes.c_uint]
    libc.sem_close.argtypes = [ctypes.c_void_p]
    return libc


@contextlib.contextmanager
def _clock_state():
    """Makes the semaphore and shared memory that libfaketime shares between
    the processes of one run; yields their names for FAKETIME_SHARED and
    removes them afterwards, whatever became of the run."""
    name = "daychart-e2e-" + secrets.token_hex(8)
    # Where Linux keeps named semaphores and shared memory objects.
    semaphore, memory = f"/dev/shm/sem.{name}", f"/dev/shm/{name}"
    try:
        handle = _libc().sem_open(f"/{name}".encode(),
                                  os.O_CREAT | os.O_EXCL, 0o600, 1)
        if not handle:
            error = ctypes.get_errno()
            raise OSError(error, os.strerror(error), semaphore)
        _libc().sem_close(handle)
        # Open to all: a run may switch to the unprivileged user.
        os.chmod(semaphore, 0o666)
        fd = os.open(memory, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        try:
            os.fchmod(fd, 0o666)
            # All ones: the start time's nanoseconds read -1, "not yet set",
            # so the run's first process sets the start time to its own.
            os.write(fd, b"\xff" * 4096)
        finally:
            os.close(fd)
        yield f"/{name} /{name}"
    finally:
        for path in (semaphore, memory):
            with contextlib.suppress(FileNotFoundError):
                os.unlink(path)


@contextlib.contextmanager
def environment(clock=None, asan_options=""):
    """Yields the environment of one run, valid until the run has ended.

    `clock` ("YYYY-MM-DD hh:mm:ss") is the local time that the run's clock
    shows throughout: stopped, so that a run started at 02:59:59 reads
    02:59:59 however busy the machine. The monotonic clock and the timers
    stay real, so that waits and timeouts mean what they say.
    """
    if clock is None:
        yield base_environment(asan_options)
        return
    _check_clock()
    with _clock_environment(clock, asan_options) as env:
        yield env


@contextlib.contextmanager
def _clock_environment(clock, asan_options=""):
    env = base_environment(asan_options)
    with _clock_state() as shared:
        preload = [libfaketime()] + ([env["LD_PRELOAD"]]
                                     if env.get("LD_PRELOAD") else [])
        env.update(LD_PRELOAD=":".join(preload), FAKETIME=clock,
                   FAKETIME_SHARED=shared, FAKETIME_DONT_FAKE_MONOTONIC="1",
                   # Later versions of the library can go without the state.
                   FAKETIME_DISABLE_SHM="1")
        yield env


def run(argv, cwd, clock=None, asan_options="", timeout=60, **options):
    """Runs `argv` in `cwd` as a sysop's script would: standard input not a
    terminal, the output read through pipes. Returns the CompletedProcess."""
    with environment(clock, asan_options) as env:
        return subprocess.run(argv, cwd=cwd, env=env,
                              stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=timeout, **options)


# Files, scratch directories and the unprivileged user ----------------------

def scratch_dir(add_cleanup, prefix="daychart-e2e-"):
    """Makes an empty directory under /tmp; `add_cleanup` (a test's
    addCleanup or a class's addClassCleanup) gets its removal."""
    path = tempfile.mkdtemp(prefix=prefix, dir="/tmp")
    add_cleanup(shutil.rmtree, path, ignore_errors=True)
    return path


def copies_for_nobody(add_cleanup, *programs):
    """Copies `programs` into a new directory under /tmp that the
    unprivileged user can enter, as the build folder or TMPDIR need not be.
    Returns the directory and the copies."""
    top = scratch_dir(add_cleanup)
    os.chmod(top, 0o755)
    copies = []
    for program in programs:
        copy = os.path.join(top, os.path.basename(program))
        shutil.copy(program, copy)
        os.chmod(copy, 0o755)
        copies.append(copy)
    return top, copies


def give_to_nobody(path):
    os.chown(path, NOBODY, NOBODY)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data, mode=0o644, owner=None):
    """Writes `data` to `path` with permission bits `mode`; `owner` is the
    user and group to give it to, if any."""
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)
    if owner is not None:
        os.chown(path, owner, owner)


def built_with_address_sanitizer(program):
    return b"__asan_init" in read(program)


# Runs at once and terminals ------------------------------------------------

def race(nodes, calls, run_once, expected):
    """Calls `run_once()` `calls` times over in each of `nodes` threads that
    start together; returns the results that differ from `expected`."""
    start = threading.Barrier(nodes)
    failures = []

    def node():
        start.wait()
        for _ in range(calls):
            result = run_once()
            if result != expected:
                failures.append(result)

    threads = [threading.Thread(target=node) for _ in range(nodes)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return failures


def end_at_cleanup(add_cleanup, process):
    """Has `add_cleanup` kill the started `process` if it still runs, and
    reap it."""
    def end():
        if process.poll() is None:
            process.kill()
        process.wait()
    add_cleanup(end)


def family(pid):
    """`pid` and all its descendants that still run, parents first."""
    found = [pid]
    for parent in found:
        with contextlib.suppress(OSError):
            with open(f"/proc/{parent}/task/{parent}/children") as f:
                found += [int(child) for child in f.read().split()]
    return found


def pseudo_terminal(add_cleanup):
    """Opens a pseudo-terminal, whose closing `add_cleanup` gets; returns
    its master and slave descriptors. Without ONLCR the master shows the
    programs' line ends unchanged."""
    master, slave = os.openpty()
    add_cleanup(os.close, master)
    add_cleanup(os.close, slave)
    modes = termios.tcgetattr(slave)
    modes[1] &= ~termios.ONLCR
    termios.tcsetattr(slave, termios.TCSANOW, modes)
    return master, slave


# The lock ----------------------------------------------------------------

# Opens the file as flock(1) does, takes the lock, says so, and holds it
# until its standard input ends.
_HOLDER = """\
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_CREAT | os.O_NOCTTY, 0o666)
fcntl.flock(fd, fcntl.LOCK_EX)
sys.stdout.write("held\\n")
sys.stdout.flush()
sys.stdin.read()
"""


class LockHolder:
    """Another process holding the flock on `path`: from the moment the
    constructor returns until release() returns."""

    def __init__(self, path):
        self._process = subprocess.Popen(
            [sys.executable, "-c", _HOLDER, path], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, start_new_session=True)
        if self._process.stdout.readline() != b"held\n":
            self.release()
            raise RuntimeError(f"could not lock {path}")

    def release(self):
        """Ends the holder; its exit frees the lock. Safe to call twice."""
        if not self._process.stdin.closed:
            self._process.stdin.close()
        self._process.wait(timeout=60)
        self._process.stdout.close()


def hold_lock(add_cleanup, path):
    """Returns a LockHolder of `path`, whose release `add_cleanup` gets (a
    test may release it earlier)."""
    holder = LockHolder(path)
    add_cleanup(holder.release)
    return holder


def wait_until_waiting_for_lock(process, path, seconds=60):
    """Returns once `process` sleeps in flock() on the file `path`, as
    /proc/locks shows; fails if it ends first."""
    inode = str(os.stat(path).st_ino)
    deadline = time.monotonic() + seconds
    while True:
        with open("/proc/locks") as locks:
            for line in locks:
                # "1: -> FLOCK  ADVISORY  WRITE 1234 fe:00:5678 0 EOF"
                fields = line.split()
                if (fields[1:3] == ["->", "FLOCK"]
                        and fields[5] == str(process.pid)
                        and fields[6].rsplit(":", 1)[-1] == inode):
                    return
        if process.poll() is not None:
            raise AssertionError(
                f"ended with status {process.returncode} without waiting "
                f"for the lock on {path}")
        if time.monotonic() > deadline:
            raise AssertionError(f"never waited for the lock on {path}")
        time.sleep(0.005)


def main(argv):
    if len(argv) < 4 or argv[1] != "at":
        sys.exit('usage: e2e.py at "YYYY-MM-DD hh:mm:ss" COMMAND [ARG...]')
    with environment(clock=argv[2]) as env:
        return subprocess.call(argv[3:], env=env)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
