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

import argparse
import calendar
import collections
import contextlib
import copy
import ctypes
import fcntl
import functools
import glob
import grp
import os
import re
import secrets
import select
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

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
    ("TICKLOG" or "DAYCHART"), the message in group "message" and the
    location in group "address": CR LF, the message, " in ", for TICKLOG
    "line No line number in ", "module ", the name blank-padded to eight
    characters, " at address ", the location, CR LF."""
    line = rb"line No line number in " if program == "TICKLOG" else b""
    return re.compile(
        rb"\r\n(?P<message>[^\r\n]*) in " + line + rb"module " +
        re.escape(program.ljust(8).encode()) +
        rb" at address (?P<address>[0-9A-F]{4}:[0-9A-F]{4})\r\n")


def outlasted(program):
    """Returns the report that the watchdog writes for a run of `program`
    that outlasted its time."""
    line = b"line No line number in " if program == "TICKLOG" else b""
    return (b"\r\nDevice I/O error in " + line + b"module " +
            program.ljust(8).encode() + b" at address 1000:00E0\r\n")


# What a program shows at a console after its report, to wait for a key.
PROMPT = b"\r\nHit any key to return to system"


def report_message(program, output):
    """Returns the message of `output` if it is exactly one report of
    `program`, else None."""
    match = report_pattern(program).fullmatch(output)
    return match["message"].decode() if match else None


def report_address(program, output):
    """Returns the location ("1000:0080", the step that failed) of `output`
    if it is exactly one report of `program`, else None."""
    match = report_pattern(program).fullmatch(output)
    return match["address"].decode() if match else None


# The tally ---------------------------------------------------------------

# A time of day in slot 5, 12:00pm to 2:59pm.
AT_13_05 = "2026-12-22 13:05:00"


def counts(*values):
    """Returns the tally bytes of eight whole counts: each on a line of its
    own, its sign or a blank before it, a blank after it."""
    assert len(values) == 8
    return b"".join(b"%s%d \r\n" % (b"-" if v < 0 else b" ", abs(v))
                    for v in values)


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
    # Notepad's "Unicode" save, and Windows PowerShell 5.1's ">": written
    # back as the programs write it.
    ("UTF-16", b"\xff\xfe" + OLD_TALLY.decode().encode("utf-16-le"),
     OLD_PLUS_ONE),
    ("UTF-16, big-endian", b"\xfe\xff" + OLD_TALLY.decode().encode("utf-16-be"),
     OLD_PLUS_ONE),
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


# One piece of a bar: its row and column, then a full or a half block.
BAR_PIECE = re.compile(
    rb"\x1b\[(\d+);(\d+)H\x1b\[1;33;40m(\xdb\xdb\xdb|\xdc\xdc\xdc)")
BAR_COLUMNS = [10, 19, 28, 37, 46, 55, 64, 73]


def piece(row, column, full):
    block = b"\xdb\xdb\xdb" if full else b"\xdc\xdc\xdc"
    return b"\x1b[%d;%dH\x1b[1;33;40m" % (row, column) + block


def bars(values):
    """The bar pieces of the counts `values`: n from 1 to 12 is n - 1 full
    pieces from row 14 up and a half-block top on row 15 - n; above 12 a
    flat bar of twelve full pieces on rows 14 to 3; 0 and below nothing."""
    out = b""
    for count, column in zip(values, BAR_COLUMNS):
        if count > 12:
            out += b"".join(piece(row, column, True) for row in range(14, 2, -1))
        elif count > 0:
            out += b"".join(piece(14 - i, column, True) for i in range(count - 1))
            out += piece(15 - count, column, False)
    return out


def chart(values, date=CHART_DATE):
    """The whole chart of the counts `values`, dated `date`."""
    return frame(date) + bars(values) + CHART_END


def tally_counts(data):
    """Reads the eight counts of a tally of whole counts and CR LF lines."""
    lines = data.split(b"\r\n")
    if len(lines) != 9 or lines[8] != b"":
        raise AssertionError(f"not a tally: {data!r}")
    return [int(line) for line in lines[:8]]


def chart_counts(data):
    """Reads the counts back from a chart: None for a bar at the top of the
    scale, which counts above 12 share. Fails on anything that is not a
    whole chart of this form."""
    date = data[len(FRAME_HEAD):len(FRAME_HEAD) + 10]
    if not (data.startswith(frame(date)) and data.endswith(CHART_END)):
        raise AssertionError(f"not a whole chart: {data!r}")
    found = [0] * 8
    for match in BAR_PIECE.finditer(data, len(frame(date)),
                                    len(data) - len(CHART_END)):
        found[BAR_COLUMNS.index(int(match[2]))] += 1
    found = [None if n == 12 and data.count(piece(3, column, True)) else n
             for n, column in zip(found, BAR_COLUMNS)]
    if data != chart([13 if n is None else n for n in found], date):
        raise AssertionError(f"chart of {found} malformed: {data!r}")
    return found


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


def end(process, group=False):
    """Kills the started `process` if it still runs (its whole process group,
    if `group`: it leads one), and reaps it."""
    if process.poll() is None:
        if group:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(process.pid, signal.SIGKILL)
        else:
            process.kill()
    process.communicate()


@contextlib.contextmanager
def ended(process, group=False):
    """Yields `process`, and end()s it on leaving, whatever became of the
    test."""
    try:
        yield process
    finally:
        end(process, group)


def end_at_cleanup(add_cleanup, process, group=False):
    """Has `add_cleanup` end() the started `process`."""
    add_cleanup(end, process, group)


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


class Terminal:
    """A pseudo-terminal: the programs get the slave, the test the master,
    where what they show collects in `shown`."""

    def __init__(self, add_cleanup):
        self.master, self.slave = pseudo_terminal(add_cleanup)
        self.add_cleanup = add_cleanup
        self.shown = b""

    def modes(self):
        return termios.tcgetattr(self.slave)

    def set_modes(self, modes):
        termios.tcsetattr(self.slave, termios.TCSANOW, modes)

    def type(self, key):
        os.write(self.master, key)

    def received(self, data):
        """Takes what one read of the master gave."""
        self.shown += data

    def describe(self):
        return f"shown {self.shown!r}"

    def read_for(self, seconds):
        """Collects what the terminal shows for `seconds`; returns it."""
        before = len(self.shown)
        deadline = time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0:
            if select.select([self.master], [], [], left)[0]:
                self.received(os.read(self.master, 4096))
        return self.shown[before:]

    def read_until(self, done, since=0, seconds=60, process=None):
        """Collects output until done(what was shown after `since`) holds,
        or `process` has ended; returns what was shown after `since`. Never
        done within `seconds` fails the test: only a hang takes that long."""
        deadline = time.monotonic() + seconds
        while not done(self.shown[since:]):
            if process is not None and process.poll() is not None:
                break
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"never shown the awaited output; "
                                     f"{self.describe()}")
            if select.select([self.master], [], [], min(left, 0.01))[0]:
                self.received(os.read(self.master, 4096))
        return self.shown[since:]

    def start(self, argv, cwd, env, stdin=None, stdout=None, stderr=None):
        """Starts `argv` in a session of its own with the terminal as its
        controlling terminal and, unless redirected, its standard input,
        output and error. When the test ends, the session is killed if its
        leader still runs, and the leader reaped."""
        slave = self.slave
        process = subprocess.Popen(
            argv, cwd=cwd, env=env,
            stdin=slave if stdin is None else stdin,
            stdout=slave if stdout is None else stdout,
            stderr=slave if stderr is None else stderr,
            start_new_session=True,
            preexec_fn=lambda: fcntl.ioctl(slave, termios.TIOCSCTTY, 0))
        end_at_cleanup(self.add_cleanup, process, group=True)
        return process


# What a traced run did ------------------------------------------------------

class TracedRun:
    """The system calls of one run in the order it made them, as
    `strace -qq -y -o TRACE` logged them (with -f, each after its process
    id): `calls` holds (call, arguments, result) as strace shows them, a
    descriptor followed by its path in angle brackets."""

    _LINE = re.compile(
        r"^(?:\d+ +)?(?P<call>\w+)\((?P<arguments>.*)\) += (?P<result>.*)$")

    def __init__(self, trace):
        self.calls = [(m["call"], m["arguments"], m["result"])
                      for m in map(self._LINE.match,
                                   read(trace).decode().splitlines()) if m]

    @staticmethod
    def _descriptor(text):
        number = re.match(r"-?\d+", text)
        return int(number[0]) if number else None

    def first(self, calls, name):
        """The index of the first of `calls` made on the name `name`."""
        for i, (call, arguments, _) in enumerate(self.calls):
            if call in calls and f'"{name}"' in arguments:
                return i
        raise AssertionError(f"none of {calls} on {name} in the run")

    def opens(self, name, flag=""):
        """The indices of the opens of `name` that gave a descriptor, with
        `flag` among their flags if given."""
        return [i for i, (call, arguments, result) in enumerate(self.calls)
                if call in ("open", "openat") and f'"{name}"' in arguments
                and flag in arguments and not result.startswith("-")]

    def descriptor(self, opened):
        """The descriptor that the open at index `opened` gave."""
        return self._descriptor(self.calls[opened][2])

    def closed(self, opened):
        """The index of the close of the descriptor opened at index
        `opened`; None if the run left it to its exit."""
        fd = self.descriptor(opened)
        for i in range(opened + 1, len(self.calls)):
            call, arguments, _ = self.calls[i]
            if call == "close" and self._descriptor(arguments) == fd:
                return i
        return None

    def used(self, opened, call):
        """Whether `call` was made on the descriptor opened at index
        `opened` while it was open."""
        fd, end = self.descriptor(opened), self.closed(opened)
        return any(name == call and self._descriptor(arguments) == fd
                   for name, arguments, _ in self.calls[opened + 1:end])


# The lock ----------------------------------------------------------------

# Opens the file as flock(1) does and takes the lock, says so, and holds it
# until its standard input ends. It tries for a minute at most: a holder that
# a failed test left would fail the next test, not hang it.
_HOLDER = """\
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_CREAT | os.O_NOCTTY, 0o666)
deadline = time.monotonic() + 60
while True:
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        break
    except BlockingIOError:
        if time.monotonic() > deadline:
            sys.exit(1)
        time.sleep(0.01)
sys.stdout.write("held\\n")
sys.stdout.flush()
sys.stdin.read()
"""


class LockHolder:
    """Another program holding the lock on `path`, from the moment the
    constructor returns until release() returns (or the `with` block ends).

    `how` is "flock", as POSIX programs take it (a process of its own), or
    "lockf", a POSIX record lock, which is how Wine sees another program's
    LockFileEx().
    """

    def __init__(self, path, how="flock"):
        self._process = self._file = None
        if how == "lockf":
            self._file = open(path, "ab")
            fcntl.lockf(self._file, fcntl.LOCK_EX)
            return
        self._process = subprocess.Popen(
            [sys.executable, "-c", _HOLDER, path], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE)
        if self._process.stdout.readline() != b"held\n":
            self.release()
            raise RuntimeError(f"could not lock {path}")

    def release(self):
        """Frees the lock. Safe to call twice."""
        if self._file is not None:
            self._file.close()
        if self._process is not None and not self._process.stdin.closed:
            self._process.stdin.close()
            try:
                self._process.wait(timeout=60)
            finally:
                if self._process.poll() is None:
                    self._process.kill()
                    self._process.wait()
                self._process.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.release()


def hold_lock(add_cleanup, path, how="flock"):
    """Returns a LockHolder of `path`, whose release `add_cleanup` gets (a
    test may release it earlier)."""
    holder = LockHolder(path, how)
    add_cleanup(holder.release)
    return holder


def lock_is_free(path):
    """Returns whether another program could take the flock on `path`, a
    file or a directory, now."""
    fd = os.open(path, os.O_RDONLY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)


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


# The programs under test, and how they run ---------------------------------

# What a run left on its exit: its status, its output, its error output.
Result = collections.namedtuple("Result", "status out err")
# A run that did its work and said nothing.
CLEAN = Result(0, b"", b"")


def _clock_method(text):
    method, _, library = text.partition(":")
    if (method not in ("libfaketime", "preload") or
            (library and not os.path.isfile(library)) or
            (method == "preload" and not library)):
        raise SystemExit("--clock is libfaketime, libfaketime:PATH or "
                         f"preload:PATH: {text}")
    return method, library


class Runner:
    """How the programs under test run: under `prefix` (an emulator or
    Wine's runner, as one command line; nothing natively), their clock set
    by `clock`, another program's lock held as `locking` ("flock" or
    "lockf").

    `clock` is "libfaketime" (this machine's, as environment() preloads
    it), "libfaketime:PATH" (that one, another architecture's) or
    "preload:PATH", a library that reads DAYCHART_FAKE_TIME (seconds since
    the epoch), for targets whose clock calls libfaketime does not wrap.
    Under qemu the preload goes to the emulated program alone, through
    QEMU_SET_ENV, where it would otherwise be preloaded into qemu itself.
    """

    def __init__(self, prefix="", clock="libfaketime", locking="flock"):
        self.prefix = shlex.split(prefix)
        if self.prefix and os.sep in self.prefix[0]:
            # The runs are in other directories.
            self.prefix[0] = os.path.abspath(self.prefix[0])
        self.clock = _clock_method(clock)
        self.locking = locking

    def with_clock_library(self, library):
        """This runner, with its clock library at `library` (a copy)."""
        other = copy.copy(self)
        other.clock = (self.clock[0], library)
        return other

    @property
    def native(self):
        return not self.prefix

    @property
    def sees_lock_waits(self):
        """Whether /proc/locks shows a run waiting for the lock: natively
        and under qemu, not under Wine, whose server holds the locks."""
        return self.locking == "flock"

    @contextlib.contextmanager
    def environment(self, when=None, user=None, asan_options=""):
        """Yields the environment of a run at the local time `when` (None:
        the real time), as `user` (a setpriv prefix; None: this user)."""
        method, library = self.clock
        if when is None or not library:
            scope = environment(when, asan_options)
        else:
            scope = contextlib.nullcontext(base_environment(asan_options))
        with scope as env:
            if when is not None and library:
                if method == "libfaketime":
                    env["FAKETIME"] = "@" + when
                else:
                    env["DAYCHART_FAKE_TIME"] = str(calendar.timegm(
                        time.strptime(when, "%Y-%m-%d %H:%M:%S")))
                env["LD_PRELOAD"] = library
            if self.prefix and os.path.basename(
                    self.prefix[0]).startswith("qemu-"):
                env["QEMU_SET_ENV"] = "LD_PRELOAD=" + env.pop("LD_PRELOAD", "")
            if user is not None:
                env.pop("WINEPREFIX", None)  # Wine runs in a prefix of one's own
            yield env

    def command(self, program, user=None, tools=(), args=()):
        """The command line of `program` with `args`, as `user`, under
        `tools` (strace, a shell that sets a limit: they end in exec of what
        follows)."""
        return [*(user or ()), *tools, *self.prefix, program, *args]

    def run(self, program, cwd, when=None, *, user=None, tools=(), args=(),
            umask=-1, asan_options="", timeout=60):
        """Runs `program` in `cwd` as a sysop's script would: standard input
        not a terminal, the output read through pipes. Returns its Result;
        a run that outlasts `timeout` fails the test."""
        with self.environment(when, user, _asan(tools, asan_options)) as env:
            done = subprocess.run(
                self.command(program, user, tools, args), cwd=cwd, env=env,
                stdin=subprocess.DEVNULL, capture_output=True, umask=umask,
                timeout=timeout)
        return Result(done.returncode, done.stdout, done.stderr)

    @contextlib.contextmanager
    def started(self, program, cwd, when=None, *, user=None, tools=(),
                umask=-1, asan_options=""):
        """Starts `program` as run() runs it; yields the process. On leaving,
        a process still running is killed and reaped, whatever became of the
        test."""
        with self.environment(when, user, _asan(tools, asan_options)) as env:
            process = subprocess.Popen(
                self.command(program, user, tools), cwd=cwd, env=env,
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                stderr=subprocess.PIPE, umask=umask)
            with ended(process):
                yield process

    @contextlib.contextmanager
    def servers(self):
        """Wine's servers up for this user and, as root, the unprivileged
        one: "PREFIX -start" on entering, "PREFIX -stop" on leaving."""
        users = [None] + ([AS_NOBODY] if os.geteuid() == 0 else [])
        try:
            for user in users:
                self._server(user, "-start")
            yield
        finally:
            for user in users:
                self._server(user, "-stop")

    def _server(self, user, command):
        env = base_environment()
        if user is not None:
            env.pop("WINEPREFIX", None)
        subprocess.run([*(user or ()), *self.prefix, command], env=env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=300, check=True)


def _asan(tools, asan_options):
    # A sanitized build cannot check for leaks under strace.
    if tools and os.path.basename(tools[0]) == "strace":
        return ":".join(o for o in ("detect_leaks=0", asan_options) if o)
    return asan_options


def output_of(process, size, seconds=100):
    """Returns the first `size` bytes of the standard output of the started
    `process`, read as they come while it runs on (fewer where it ends
    first); a process that has not given them within `seconds` fails the
    test. finish() reads the rest."""
    out, deadline = b"", time.monotonic() + seconds
    while len(out) < size:
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(f"output after {seconds} s: {out!r}")
        if select.select([process.stdout], [], [], left)[0]:
            got = os.read(process.stdout.fileno(), size - len(out))
            if not got:
                break
            out += got
    return out


def finish(process, timeout=60):
    """Waits for a started run to end; returns its Result. A run that
    outlasts `timeout` fails the test (started() then ends it)."""
    out, err = process.communicate(timeout=timeout)
    return Result(process.returncode, out, err)


class ProgramTest(unittest.TestCase):
    """Runs copies of the programs (and of the clock library), which the
    unprivileged user may run too, in a scratch directory of each test's own
    under /tmp. parse_arguments() names the programs and the runner."""

    TICKLOG = DAYCHART = ""
    runner = Runner()

    @classmethod
    def setUpClass(cls):
        library = cls.runner.clock[1]
        cls.base, copies = copies_for_nobody(
            cls.addClassCleanup, cls.TICKLOG, cls.DAYCHART,
            *([library] if library else []))
        cls.ticklog, cls.daychart = copies[:2]
        cls.programs = {"TICKLOG": cls.ticklog, "DAYCHART": cls.daychart}
        # Windows' programs, under Wine: their files have no POSIX modes.
        cls.windows = cls.TICKLOG.upper().endswith(".EXE")
        if library:
            cls.runner = cls.runner.with_clock_library(copies[2])

    def setUp(self):
        self.new_dir()

    def new_dir(self, owner=None):
        """Gives the test a new empty directory (0755), `owner`'s if given."""
        self.dir = tempfile.mkdtemp(dir=self.base)
        os.chmod(self.dir, 0o755)
        if owner is not None:
            os.chown(self.dir, owner, owner)

    def path(self, name=TALLY):
        return os.path.join(self.dir, name)

    def read(self, name=TALLY):
        return read(self.path(name))

    def write(self, data, name=TALLY, mode=0o644, owner=None):
        write(self.path(name), data, mode, owner)

    def mode(self, name=TALLY):
        return stat.S_IMODE(os.stat(self.path(name)).st_mode)

    def exists(self, name):
        return os.path.lexists(self.path(name))

    def run_program(self, program, when=None, **options):
        """Runs `program` (a path) in the test's directory: Runner.run()."""
        return self.runner.run(program, self.dir, when, **options)

    def started(self, program, when=None, **options):
        return self.runner.started(program, self.dir, when, **options)

    def hold_lock(self, name=LOCK):
        """Another program's hold of the lock on `name`, released when the
        test ends if not before (a `with` block ends it earlier)."""
        return hold_lock(self.addCleanup, self.path(name),
                         self.runner.locking)

    def wait_until_waiting_for_lock(self, process, name=LOCK):
        """Returns once `process` waits for the lock on `name`; where that
        cannot be seen (Wine), after a second."""
        if self.runner.sees_lock_waits:
            wait_until_waiting_for_lock(process, self.path(name))
        else:
            time.sleep(1)

    def assert_let_go_after_the_locks(self, run, held):
        """`run` (a TracedRun) locked "." and the lock file, and closed each
        descriptor it opened at the indices `held` only after it had closed
        both: what it let go of is freed with no lock held."""
        locks = run.opens(".") + run.opens(LOCK)
        self.assertEqual(len(locks), 2, "not one open each of . and the lock")
        for opened in locks:
            self.assertTrue(run.used(opened, "flock"), run.calls[opened])
        closes = [run.closed(opened) for opened in locks + held]
        self.assertNotIn(None, closes, "a descriptor left to the exit")
        unlocked = max(closes[:2])
        for opened, closed in zip(held, closes[2:]):
            self.assertGreater(closed, unlocked,
                               f"{run.calls[opened]} let go under the lock")

    def wait_until_lock_is_free(self, process, seconds=60):
        """Returns once another program could take the locks of the test's
        directory (the directory's and the lock file's) while the started
        `process` is still running; fails if it ends first."""
        deadline = time.monotonic() + seconds
        while not (lock_is_free(self.path(LOCK)) and lock_is_free(self.dir)):
            self.assertIsNone(process.poll(), "the lock outlived the run")
            self.assertLess(time.monotonic(), deadline, "the lock is held")
            time.sleep(0.01)
        self.assertIsNone(process.poll(), "the lock outlived the run")

    def assert_files(self, *names):
        """The directory holds exactly `names`: no scratch file left."""
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(names))

    def assert_report(self, result, program, message, code, at=None):
        """The run of `program` ("TICKLOG" or "DAYCHART") failed with
        `code`, its output the one report `message`, at the address `at`
        ("1000:0080") if given."""
        shown = (report_message(program, result.out), result.status,
                 result.err)
        expected = (message, code, b"")
        if at is not None:
            shown += (report_address(program, result.out),)
            expected += (at,)
        self.assertEqual(shown, expected, result)


def parse_arguments(add_arguments=None):
    """Reads the command line of an end-to-end script:

        SCRIPT TICKLOG DAYCHART [--run PREFIX] [--clock METHOD]
               [--lock flock|lockf] [--server] [unittest arguments]

    (an argument @FILE reads more arguments from FILE, one a line: a build
    writes its emulator and clock there), and sets ProgramTest's programs
    and runner from it. --run, --clock and --lock are Runner's; --server
    keeps Wine's servers up while the tests run. `add_arguments(parser)`
    adds a script's own. Returns the arguments; `unittest` those left.
    """
    parser = argparse.ArgumentParser(add_help=False, fromfile_prefix_chars="@")
    parser.add_argument("ticklog")
    parser.add_argument("daychart")
    parser.add_argument("--run", default="")
    parser.add_argument("--clock", default="libfaketime")
    parser.add_argument("--lock", choices=("flock", "lockf"), default="flock")
    parser.add_argument("--server", action="store_true")
    if add_arguments:
        add_arguments(parser)
    args, args.unittest = parser.parse_known_args()
    ProgramTest.TICKLOG = os.path.abspath(args.ticklog)
    ProgramTest.DAYCHART = os.path.abspath(args.daychart)
    ProgramTest.runner = Runner(args.run, args.clock, args.lock)
    return args


def run_tests(args):
    """Runs the script's tests with the arguments parse_arguments() read;
    exits with their verdict."""
    with (ProgramTest.runner.servers() if args.server
          else contextlib.nullcontext()):
        unittest.main(module="__main__", argv=[sys.argv[0]] + args.unittest)


def main(argv):
    if len(argv) < 4 or argv[1] != "at":
        sys.exit('usage: e2e.py at "YYYY-MM-DD hh:mm:ss" COMMAND [ARG...]')
    with environment(clock=argv[2]) as env:
        return subprocess.call(argv[3:], env=env)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
