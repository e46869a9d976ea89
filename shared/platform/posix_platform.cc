#include "shared/platform/posix_platform.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Linux 5.8's and 6.8's; older headers lack them.
#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x00001000U
#endif
#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x00004000U
#endif

namespace daychart {

namespace {

// Closes the descriptor when the scope ends, unless it was handed on.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) : fd_(other.release()) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// The failure of `call` that errno tells of.
SystemError Failure(Call call) { return SystemError(call, errno); }

FileAttributes AttributesOf(const struct stat& status) {
  return {status.st_mode & 07777u, status.st_uid, status.st_gid};
}

// How much more of a file each read asks for once it has gone past the size
// it had when it was opened.
constexpr size_t kReadStep = 4096;

// The access ACL as the kernel keeps it: the raw extended attribute, copied
// as it is, so that no ACL library is needed.
constexpr char kAccessAcl[] = "system.posix_acl_access";

class PosixFile final : public File {
 public:
  PosixFile(Descriptor fd, const struct stat& status)
      : fd_(std::move(fd)),
        attributes_(AttributesOf(status)),
        device_(status.st_dev),
        inode_(status.st_ino),
        size_(static_cast<size_t>(std::clamp<off_t>(
            status.st_size, 0,
            static_cast<off_t>(std::numeric_limits<size_t>::max() / 2)))) {}

  const FileAttributes& attributes() const override { return attributes_; }

  std::string Read(size_t max_bytes) override {
    // The first read asks for the size the file had when it was opened and a
    // byte more, which a short read then shows to be its end: one call for a
    // tally, and a buffer no larger than the file. Past that size (a file
    // that grew, or whose size says nothing, as in /proc) the buffer grows a
    // page at a time, so that only what is read takes memory.
    std::string bytes;
    size_t ask = size_ < max_bytes ? size_ + 1 : max_bytes;
    while (bytes.size() < max_bytes) {
      const size_t got = bytes.size();
      bytes.resize(got + ask);
      const ssize_t n = ::read(fd_.get(), bytes.data() + got, ask);
      bytes.resize(got + static_cast<size_t>(n > 0 ? n : 0));
      if (n < 0) {
        if (errno == EINTR) continue;
        throw Failure(Call::kRead);
      }
      if (n == 0 || static_cast<size_t>(n) < ask) break;
      ask = std::min(max_bytes - bytes.size(), kReadStep);
    }
    return bytes;
  }

  void Append(std::string_view data) override {
    while (!data.empty()) {
      const ssize_t written = ::write(fd_.get(), data.data(), data.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        throw Failure(Call::kWrite);
      }
      if (written == 0) throw SystemError(Call::kWrite, ENOSPC);
      data.remove_prefix(static_cast<size_t>(written));
    }
  }

  void Sync() override {
    if (::fsync(fd_.get()) != 0) throw Failure(Call::kSync);
  }

  std::optional<std::string> AccessAcl() override {
    for (;;) {
      const ssize_t size = ::fgetxattr(fd_.get(), kAccessAcl, nullptr, 0);
      if (size < 0) {
        if (errno == ENODATA || errno == ENOTSUP) return std::nullopt;
        throw Failure(Call::kAccessAcl);
      }
      std::string acl(static_cast<size_t>(size), '\0');
      const ssize_t got =
          ::fgetxattr(fd_.get(), kAccessAcl, acl.data(), acl.size());
      if (got >= 0) {
        acl.resize(static_cast<size_t>(got));
        return acl;
      }
      if (errno != ERANGE) throw Failure(Call::kAccessAcl);
      // It grew in between: ask again.
    }
  }

  void SetAccessAcl(std::string_view acl) override {
    if (::fsetxattr(fd_.get(), kAccessAcl, acl.data(), acl.size(), 0) != 0) {
      throw Failure(Call::kSetAccessAcl);
    }
  }

  void SetAttributes(const FileAttributes& attributes) override {
    // What the file has already is not set again: fchown() is refused to
    // a root without CAP_CHOWN even where it would change nothing.
    if ((attributes.owner != attributes_.owner ||
         attributes.group != attributes_.group) &&
        ::fchown(fd_.get(), attributes.owner, attributes.group) != 0) {
      throw Failure(Call::kSetAttributes);
    }
    if (attributes.mode != attributes_.mode &&
        ::fchmod(fd_.get(), attributes.mode) != 0) {
      throw Failure(Call::kSetAttributes);
    }
  }

  bool IsNamed(const std::string& name) override {
    struct stat named;
    if (::lstat(name.c_str(), &named) != 0) {
      if (errno == ENOENT) return false;
      throw Failure(Call::kStatus);
    }
    return named.st_dev == device_ && named.st_ino == inode_;
  }

  void Close() override {
    // After EINTR the descriptor is gone all the same on Linux.
    if (::close(fd_.release()) != 0 && errno != EINTR) {
      throw Failure(Call::kClose);
    }
  }

 private:
  Descriptor fd_;
  FileAttributes attributes_;
  dev_t device_;
  ino_t inode_;
  size_t size_;  // when it was opened
};

// Returns the failure of `call` that a non-regular file of `status` is.
SystemError NotRegular(Call call, const struct stat& status) {
  return SystemError(call, S_ISDIR(status.st_mode)   ? EISDIR
                           : S_ISLNK(status.st_mode) ? ELOOP
                                                     : ENXIO);
}

// Returns the failure of `call` that an open of `name` failing with `err`
// is. A FIFO, socket or device is refused for its mode before it is refused
// for what it is: it is told as what it is all the same.
SystemError OpenFailure(const std::string& name, Call call, int err) {
  struct stat status;
  if (err == EACCES && ::lstat(name.c_str(), &status) == 0 &&
      !S_ISREG(status.st_mode)) {
    return NotRegular(call, status);
  }
  return SystemError(call, err);
}

// Opens `name` with `flags`, never through a link and without waiting on a
// FIFO or a lease, and returns it once it is known to be a regular file. Its
// O_NONBLOCK stays: a regular file's reads and writes ignore it. A failure
// to open is that of `call`.
Descriptor OpenRegular(const std::string& name, int flags, Call call,
                       struct stat& status) {
  Descriptor fd(::open(name.c_str(),
                       flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                       0666));
  if (fd.get() < 0) {
    throw OpenFailure(name, call, errno);
  }
  if (::fstat(fd.get(), &status) != 0) throw Failure(Call::kStatus);
  if (!S_ISREG(status.st_mode)) throw NotRegular(call, status);
  return fd;
}

// Returns the number that `text` is whole, nullopt if it is none.
template <typename Number>
std::optional<Number> NumberOf(std::string_view text) {
  Number value = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// Returns the part of `text` up to the first `separator`, and drops it and
// the separator from `text`.
std::string_view Next(std::string_view& text, char separator) {
  const size_t end = std::min(text.find(separator), text.size());
  const std::string_view part = text.substr(0, end);
  text.remove_prefix(std::min(end + 1, text.size()));
  return part;
}

// Holds a mutex for its scope.
class Locked {
 public:
  explicit Locked(pthread_mutex_t& mutex) : mutex_(mutex) {
    ::pthread_mutex_lock(&mutex_);
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  ~Locked() { ::pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t& mutex_;
};

// The watchdog's stack, in the program's own data: the thread takes no
// memory that a run may be short of. The least that every target's C
// library takes (arm64's is 128 KiB); only what is used becomes resident.
alignas(64) char watchdog_stack[128 * 1024];

// Ends a run that outlasts its time: a thread of its own, made when it is
// first armed and kept, since nothing else may end the run then. A signal's
// handler would not run while the main thread waits on a FUSE request,
// which only a fatal signal ends, as the exit of the process is; the thread
// blocks every signal, so that the ones meant for the main thread (the lock
// wait's timer, a hangup) reach it.
class Watchdog {
 public:
  // Raises ENOMEM where no thread was to be had; the watchdog is then not
  // armed.
  void Arm(std::string_view report, int code, int seconds) {
    bool start = false;
    {
      Locked held(mutex_);
      size_ = std::min(report.size(), sizeof report_);
      std::memcpy(report_, report.data(), size_);
      code_ = code;
      ::clock_gettime(CLOCK_MONOTONIC, &deadline_);
      deadline_.tv_sec += seconds;
      armed_ = true;
      start = !started_;
      started_ = true;
      if (!start) ::pthread_cond_signal(&changed_);
    }
    // Made unlocked, so that the thread finds the mutex free.
    if (start && !Start()) {
      Locked held(mutex_);
      armed_ = started_ = false;
      throw SystemError(Call::kWatchdog, ENOMEM);
    }
  }

  // Once the watchdog has begun to end the run, the mutex stays taken.
  void Disarm() {
    Locked held(mutex_);
    armed_ = false;
  }

  // The descriptors of the locks the run holds, -1 for one it does not.
  void Hold(int directory, int file) {
    Locked held(mutex_);
    locks_[0] = directory;
    locks_[1] = file;
  }
  void Release() { Hold(-1, -1); }

 private:
  bool Start();

  static void* Watch(void* self) {
    static_cast<Watchdog*>(self)->Watch();
    return nullptr;
  }

  void Watch() {
    ::pthread_mutex_lock(&mutex_);
    for (;;) {
      if (!armed_) {
        ::pthread_cond_wait(&changed_, &mutex_);
        continue;
      }
      timespec now;
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      if (now.tv_sec > deadline_.tv_sec || (now.tv_sec == deadline_.tv_sec &&
                                            now.tv_nsec >= deadline_.tv_nsec)) {
        End();
      }
      ::pthread_cond_clockwait(&changed_, &mutex_, CLOCK_MONOTONIC, &deadline_);
    }
  }

  // With the mutex held, for good: no disarming, and no lock given back,
  // from here on.
  [[noreturn]] void End() {
    if (locks_[0] >= 0 || locks_[1] >= 0) UnlockOnceEnded();
    // Where the report cannot go out at once (a terminal whose output is
    // stopped, a full pipe), it is not waited for long.
    pollfd out = {STDOUT_FILENO, POLLOUT, 0};
    if (::poll(&out, 1, 1000) == 1 && (out.revents & POLLOUT)) {
      for (size_t sent = 0; sent < size_;) {
        const ssize_t n = ::write(STDOUT_FILENO, report_ + sent, size_ - sent);
        if (n <= 0 && errno != EINTR) break;
        if (n > 0) sent += static_cast<size_t>(n);
      }
    }
    ::_exit(code_);
  }

  // A thread that waits for a FUSE request which the daemon has taken and
  // never answers waits beyond every signal, the exit's included, and the
  // run's descriptors stay open with it, and so do the locks. So a child,
  // which has the descriptors too, gives the locks up once the run can take
  // no other step: once this thread has gone on to its own end, its exit
  // has put SIGKILL to every other thread, which ends each as it leaves its
  // wait. It waits for that 10 seconds at most, and closes the run's output
  // at once: a reader of it waits for the run alone.
  void UnlockOnceEnded() {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat",
                  static_cast<int>(::gettid()));
    const int status = ::open(path, O_RDONLY | O_CLOEXEC);
    if (status < 0) return;
    // No fork handlers: the child takes no lock of the C library's.
    if (::_Fork() != 0) {
      ::close(status);
      return;
    }
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
      ::close(fd);
    }
    for (int tries = 0; tries < 1000; ++tries) {
      if (Exiting(status)) {
        for (const int lock : locks_) ::flock(lock, LOCK_UN);
        break;
      }
      const timespec pause = {0, 10'000'000};
      ::nanosleep(&pause, nullptr);
    }
    ::_exit(0);
  }

  // Returns whether the thread whose /proc stat is open as `status` is gone
  // or on its way: ended, or marked exiting (PF_EXITING in its flags).
  static bool Exiting(int status) {
    char text[1024];
    const ssize_t got = ::pread(status, text, sizeof text, 0);
    if (got <= 0) return true;  // gone
    // "TID (NAME) STATE PPID PGRP SESSION TTY TPGID FLAGS ...", whatever the
    // name holds.
    std::string_view fields(text, static_cast<size_t>(got));
    fields.remove_prefix(std::min(fields.rfind(')') + 2, fields.size()));
    const char state = fields.empty() ? 'X' : fields[0];
    for (int skip = 0; skip < 6; ++skip) Next(fields, ' ');
    const auto flags = NumberOf<unsigned>(Next(fields, ' '));
    constexpr unsigned kExiting = 0x4;
    return state == 'Z' || state == 'X' || (flags && (*flags & kExiting));
  }

  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t changed_ = PTHREAD_COND_INITIALIZER;
  bool started_ = false;
  bool armed_ = false;
  timespec deadline_ = {};  // CLOCK_MONOTONIC
  char report_[128] = {};
  size_t size_ = 0;
  int code_ = 0;
  int locks_[2] = {-1, -1};
};

// Never destroyed: its thread may wait on it to the end of the process.
constinit Watchdog watchdog;

bool Watchdog::Start() {
  // A child of fork() has none of its parent's threads.
  static const bool forgotten_at_fork =
      ::pthread_atfork(nullptr, nullptr, [] { new (&watchdog) Watchdog; }) == 0;
  if (!forgotten_at_fork) return false;
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return false;
  sigset_t every;
  ::sigfillset(&every);
  pthread_t thread;
  const bool started = ::pthread_attr_setstack(&attributes, watchdog_stack,
                                               sizeof watchdog_stack) == 0 &&
                       ::pthread_attr_setsigmask_np(&attributes, &every) == 0 &&
                       ::pthread_attr_setdetachstate(
                           &attributes, PTHREAD_CREATE_DETACHED) == 0 &&
                       ::pthread_create(&thread, &attributes, Watch, this) == 0;
  ::pthread_attr_destroy(&attributes);
  return started;
}

// Closing the descriptors releases the flocks.
class PosixFileLock final : public FileLock {
 public:
  PosixFileLock(Descriptor directory, const FileAttributes& directory_status,
                Descriptor fd, const struct stat& status)
      : FileLock(AttributesOf(status), directory_status),
        directory_(std::move(directory)),
        fd_(std::move(fd)) {
    watchdog.Hold(directory_.get(), fd_.get());
  }
  ~PosixFileLock() override { watchdog.Release(); }

  void SyncDirectory() override {
    if (directory_.get() >= 0 && ::fsync(directory_.get()) != 0 &&
        errno != EINVAL) {
      throw Failure(Call::kSyncDirectory);
    }
  }

  void Keep(std::unique_ptr<File> file) override {
    kept_.push_back(std::move(file));
  }

 private:
  // Declared first, so destroyed last: the locks go with their descriptors,
  // and what was kept only after them.
  std::vector<std::unique_ptr<File>> kept_;
  Descriptor directory_;  // not open where this user may not read it
  Descriptor fd_;
};

// The end of a wait, on the clock that nobody sets.
class Deadline {
 public:
  explicit Deadline(int seconds) : end_(Now() + seconds * 1'000'000LL) {}

  // Returns the microseconds left, 0 once it has passed.
  long long Left() const {
    const long long now = Now();
    return now < end_ ? end_ - now : 0;
  }

 private:
  static long long Now() {
    timespec now = {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1'000'000LL + now.tv_nsec / 1000;
  }

  long long end_;
};

volatile sig_atomic_t lock_wait_expired = 0;

void OnLockTimer(int) { lock_wait_expired = 1; }

// Arms SIGALRM to cut a blocking flock() short at `deadline`, and disarms it
// when the scope ends. The timer keeps firing after the deadline, so that a
// wait which began just after the first signal is cut short too. Where the
// system refuses the handler or the timer, nothing is left armed and
// armed() says so: the wait must then not block.
class LockTimer {
 public:
  explicit LockTimer(const Deadline& deadline) {
    lock_wait_expired = 0;
    struct sigaction action = {};
    action.sa_handler = OnLockTimer;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the signal must end the wait
    if (::sigaction(SIGALRM, &action, &old_action_) != 0) return;
    // A blocked SIGALRM, inherited from whatever started us, would never
    // end the wait.
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    ::sigprocmask(SIG_UNBLOCK, &alarm, &old_mask_);
    itimerval timer = {};
    // At least a microsecond: a zero would disarm it.
    const long long left = std::max(deadline.Left(), 1LL);
    timer.it_value.tv_sec = static_cast<time_t>(left / 1'000'000);
    timer.it_value.tv_usec = static_cast<suseconds_t>(left % 1'000'000);
    timer.it_interval.tv_usec = 100'000;
    armed_ = ::setitimer(ITIMER_REAL, &timer, nullptr) == 0;
    if (!armed_) Restore();
  }
  LockTimer(const LockTimer&) = delete;
  LockTimer& operator=(const LockTimer&) = delete;
  ~LockTimer() {
    if (!armed_) return;
    const itimerval off = {};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    Restore();
  }

  bool armed() const { return armed_; }

 private:
  void Restore() {
    ::sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
    ::sigaction(SIGALRM, &old_action_, nullptr);
  }

  bool armed_ = false;
  struct sigaction old_action_ = {};
  sigset_t old_mask_ = {};
};

// Opens the lock file for reading or, failing that, writing: flock() needs
// either, nothing more. What it is, the caller learns before it waits on it
// or once it holds it. A missing file is created with exactly `mode`, and in
// a directory others than its owner may write, in the directory's group: a
// lock in one node's own group would shut the others out. A name that keeps
// coming and going is given up at `deadline`.
Descriptor OpenLockFile(const std::string& name, mode_t mode,
                        const struct stat& directory,
                        const Deadline& deadline) {
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  for (;;) {
    int fd = ::open(name.c_str(), O_RDONLY | kFlags);
    if (fd < 0 && errno == EACCES) fd = ::open(name.c_str(), O_WRONLY | kFlags);
    if (fd >= 0) return Descriptor(fd);
    if (errno != ENOENT) throw OpenFailure(name, Call::kLock, errno);
    // The umask of whichever node came first must not lock the others out,
    // not even for a moment in which the run may be killed: the file is made
    // with `mode` whole (no other thread of the run makes a file), and
    // set to it again where a default ACL of the directory masked it.
    const mode_t umask = ::umask(0);
    Descriptor created(
        ::open(name.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    const int create_errno = errno;
    ::umask(umask);
    if (created.get() >= 0) {
      if (::fchmod(created.get(), mode) != 0) throw Failure(Call::kLock);
      struct stat made;
      if ((directory.st_mode & 0022) != 0 &&
          (::fstat(created.get(), &made) != 0 ||
           (made.st_gid != directory.st_gid &&
            ::fchown(created.get(), static_cast<uid_t>(-1), directory.st_gid) !=
                0))) {
        throw Failure(Call::kLock);
      }
      return created;
    }
    if (create_errno != EEXIST) throw SystemError(Call::kLock, create_errno);
    // Made by another run meanwhile: open that one.
    if (deadline.Left() == 0) throw SystemError(Call::kLock, EWOULDBLOCK);
  }
}

// Takes the lock on `fd`, first without waiting: most runs find it free, so
// the timer, six system calls, is armed only when one must wait. A blocking
// flock() sleeps until the lock is free, where polling would starve under
// load; the timer bounds the sleep. Where no timer can be armed the lock is
// polled instead, to the same deadline: a wait is bounded either way.
void Lock(int fd, std::optional<LockTimer>& timer, const Deadline& deadline) {
  const auto blocks = [&] { return timer && timer->armed(); };
  while (::flock(fd, blocks() ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK && !timer) {
      timer.emplace(deadline);
      continue;
    }
    if (errno == EWOULDBLOCK && !blocks()) {
      if (deadline.Left() == 0) throw SystemError(Call::kLock, EWOULDBLOCK);
      const timespec poll = {0, 10'000'000};
      ::nanosleep(&poll, nullptr);
      continue;
    }
    if (errno != EINTR) throw Failure(Call::kLock);
    if (lock_wait_expired) throw SystemError(Call::kLock, EWOULDBLOCK);
  }
}

// Returns whether a lock on the directory open as `directory` keeps out
// every run that reaches it. A member of the group may remove or replace the
// lock file, but not the directory they work in (its parent is not theirs):
// locked, it keeps a second run out whatever became of the file. NFS and SMB
// servers know no lock on a directory, and a client's own would keep out
// only the runs of that client, so there, as where this user may not read
// the directory, the lock file alone guards. A file system on a disk has
// the disk's device number, which neither has: there the system need not be
// asked.
bool LocksAll(int directory, const struct stat& status) {
  if (major(status.st_dev) != 0) return true;
  struct statfs system;
  if (::fstatfs(directory, &system) != 0) throw Failure(Call::kLock);
  switch (static_cast<unsigned long>(system.f_type) & 0xFFFFFFFFul) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case CIFS_SUPER_MAGIC:
    case SMB2_SUPER_MAGIC:
      return false;
    default:
      return true;
  }
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Returns the local time broken down, and the hundredths of its second.
std::tm LocalNow(Call call, int* hundredths = nullptr) {
  timespec now = {};
  std::tm local = {};
  // A clock past what time_t holds (2038 where it has 32 bits) has no local
  // time: better no count than one in the wrong slot.
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0 ||
      ::localtime_r(&now.tv_sec, &local) == nullptr) {
    throw SystemError(call, EOVERFLOW);
  }
  if (hundredths) *hundredths = static_cast<int>(now.tv_nsec / 10'000'000);
  return local;
}

// The signals that end a run by their default action and that a user or a
// system sends to end one (a hangup, kill, a timeout). During the key wait
// each puts the terminal back first.
constexpr int kEndingSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,
                                  SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2};

// The terminal before the key wait, static for the signal handler's sake.
termios terminal_before;
std::atomic<bool> terminal_changed{false};
static_assert(std::atomic<bool>::is_always_lock_free);  // safe in a handler

// Puts the terminal back, then ends the run by the signal's default action,
// so that the caller sees the signal in the exit status. Async-signal-safe
// calls only.
void RestoreTerminalAndEnd(int number) {
  if (terminal_changed.load()) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &terminal_before);
  }
  // SA_RESETHAND has made the action the default one. The signal is blocked
  // while its handler runs: raised again, it ends the run once unblocked.
  ::raise(number);
  sigset_t own;
  sigemptyset(&own);
  sigaddset(&own, number);
  ::sigprocmask(SIG_UNBLOCK, &own, nullptr);
}

// Puts the terminal on standard input into raw mode for one key, and the
// ending signals in the hands of RestoreTerminalAndEnd; puts both back when
// the scope ends.
class RawTerminal {
 public:
  RawTerminal() {
    if (::tcgetattr(STDIN_FILENO, &terminal_before) != 0) return;
    // Set before the terminal changes: a signal in between restores what
    // is still in place, which does no harm.
    terminal_changed = true;
    struct sigaction action = {};
    action.sa_handler = RestoreTerminalAndEnd;
    sigemptyset(&action.sa_mask);
    for (const int number : kEndingSignals) {
      sigaddset(&action.sa_mask, number);  // one handler at a time
    }
    action.sa_flags = static_cast<int>(SA_RESETHAND);
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      ::sigaction(kEndingSignals[i], nullptr, &old_actions_[i]);
      // A signal the caller ignores (nohup) stays ignored. This program
      // ignores SIGPIPE itself, for its writes only.
      if (old_actions_[i].sa_handler != SIG_IGN ||
          kEndingSignals[i] == SIGPIPE) {
        ::sigaction(kEndingSignals[i], &action, nullptr);
      }
    }
    termios raw = terminal_before;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;
  ~RawTerminal() {
    if (!terminal_changed) return;
    // TCSAFLUSH: what is left of a key that sends several bytes (an arrow
    // key) must not reach the shell.
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &terminal_before);
    terminal_changed = false;
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      ::sigaction(kEndingSignals[i], &old_actions_[i], nullptr);
    }
  }

  // Discards the keys typed so far, also those the kernel has yet to pass
  // on from its input buffer, which a TCSAFLUSH would keep.
  void DropTypedAhead() { ::tcflush(STDIN_FILENO, TCIFLUSH); }

 private:
  struct sigaction old_actions_[std::size(kEndingSignals)] = {};
};

// How much of the mount table each read asks for.
constexpr size_t kMountTableStep = 16 * 1024;

// Returns the user who made a FUSE mount whose super block's options are
// `options` ("rw,user_id=1001,group_id=1001,allow_other"); kUnknownUser
// where they do not say.
unsigned FuseUserOf(std::string_view options) {
  while (!options.empty()) {
    std::string_view option = Next(options, ',');
    if (option.starts_with("user_id=")) {
      option.remove_prefix(8);
      return NumberOf<unsigned>(option).value_or(Platform::kUnknownUser);
    }
  }
  return Platform::kUnknownUser;
}

// What statmount(2) tells of a mount, as far as it is read here
// (linux/mount.h, Linux 6.8; the options from 6.11).
struct MountStatus {
  uint32_t size;
  uint32_t options;  // where its text begins in `text`
  uint64_t mask;
  uint32_t device_major, device_minor;
  uint64_t magic;
  char unread[480];
  char text[3584];
};
static_assert(offsetof(MountStatus, text) == 512);
constexpr uint64_t kMountBasics = 0x01, kMountOptions = 0x80;
// Its number, the same on every architecture; older headers lack it.
constexpr long kStatmount = 457;

// Learns from statmount(2) whether the mount of unique ID `id` is FUSE's,
// and then who made it, into `user`. Returns false where the system cannot
// say so (before Linux 6.8, or under an emulator that lacks the call).
bool StatmountTells(uint64_t id, std::optional<unsigned>& user) {
  struct {
    uint32_t size = 24, spare = 0;
    uint64_t id, asked;
  } request;
  request.id = id;
  MountStatus mount;
  for (const uint64_t asked : {kMountBasics, kMountBasics | kMountOptions}) {
    request.asked = asked;
    if (::syscall(kStatmount, &request, &mount, sizeof mount, 0) != 0 ||
        !(mount.mask & kMountBasics)) {
      return false;
    }
    if (mount.magic != FUSE_SUPER_MAGIC) {
      user = std::nullopt;
      return true;
    }
    if (mount.mask & kMountOptions) {
      const size_t at = std::min<size_t>(mount.options, sizeof mount.text - 1);
      mount.text[sizeof mount.text - 1] = '\0';
      user = FuseUserOf(mount.text + at);
      return true;
    }
  }
  return false;  // a FUSE mount, whose options this system does not give
}

// Looks the current directory's mount up in the system's mount table, read
// as far as its line: by the ID that the table shows where `status` has it
// (Linux 5.8 on; 0 where an emulator drops it), else by the device, which a
// FUSE mount has of its own.
std::optional<unsigned> FromMountTable(const struct statx& status) {
  const bool by_id = (status.stx_mask & STATX_MNT_ID) &&
                     !(status.stx_mask & STATX_MNT_ID_UNIQUE) &&
                     status.stx_mnt_id != 0;
  Descriptor table(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (table.get() < 0) throw Failure(Call::kDirectoryMount);
  std::string text;
  for (;;) {
    const size_t kept = text.size();
    text.resize(kept + kMountTableStep);
    const ssize_t got =
        ::read(table.get(), text.data() + kept, kMountTableStep);
    text.resize(kept + static_cast<size_t>(got > 0 ? got : 0));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw Failure(Call::kDirectoryMount);
    }
    size_t line = 0;
    for (size_t end; (end = text.find('\n', line)) != std::string::npos;
         line = end + 1) {
      const std::optional<MountLine> mount =
          ReadMountLine(std::string_view(text).substr(line, end - line));
      if (mount &&
          (by_id ? mount->id == status.stx_mnt_id
                 : mount->major == 0 && mount->minor == status.stx_dev_minor)) {
        return mount->fuse_user;
      }
    }
    if (got == 0) break;
    text.erase(0, line);  // the lines read through
  }
  // Not in the table: unmounted (umount -l) since the run came in.
  throw SystemError(Call::kDirectoryMount, ENOENT);
}

}  // namespace

std::optional<MountLine> ReadMountLine(std::string_view line) {
  // "36 35 0:44 / /srv/bbs/stats rw,nosuid shared:1 - fuse.sshfs host:dir
  // rw,user_id=1001,group_id=1001": the mount's ID, its parent's, its
  // device, its root, where it is mounted, its options, any number of
  // optional fields, "-", the file system's type, its source and its super
  // block's options. Every field has its blanks escaped, so a name a user
  // chose (the mount point, the subtype, the source) cannot pass for a
  // field.
  MountLine mount;
  const auto id = NumberOf<unsigned long long>(Next(line, ' '));
  Next(line, ' ');  // the parent
  std::string_view device = Next(line, ' ');
  const auto major = NumberOf<unsigned>(Next(device, ':'));
  const auto minor = NumberOf<unsigned>(device);
  if (!id || !major || !minor) return std::nullopt;
  mount.id = *id;
  mount.major = *major;
  mount.minor = *minor;
  for (int skip = 0; skip < 3; ++skip) Next(line, ' ');  // root, point, options
  while (!line.empty() && Next(line, ' ') != "-") {
  }
  std::string_view type = Next(line, ' ');
  Next(line, ' ');  // the source
  std::string_view options = line;
  if (type.empty()) return std::nullopt;
  type = type.substr(0, type.find('.'));  // the subtype is the daemon's
  if (type == "fuse" || type == "fuseblk") {
    mount.fuse_user = FuseUserOf(options);
  }
  return mount;
}

PosixPlatform::PosixPlatform() {
  ::signal(SIGXFSZ, SIG_IGN);
  // A report into a pipe nobody reads must not turn the exit status into a
  // signal's.
  ::signal(SIGPIPE, SIG_IGN);
}

std::unique_ptr<File> PosixPlatform::OpenFile(const std::string& name,
                                              Open how) {
  // O_APPEND: every write goes to the end, wherever a read left the file's
  // offset.
  const int flags = how == Open::kToRead    ? O_RDONLY
                    : how == Open::kToWrite ? O_WRONLY | O_APPEND
                                            : O_RDWR | O_APPEND;
  struct stat status;
  Descriptor fd = OpenRegular(
      name, flags,
      how == Open::kToRead ? Call::kOpenToRead : Call::kOpenToWrite, status);
  return std::make_unique<PosixFile>(std::move(fd), status);
}

std::unique_ptr<File> PosixPlatform::CreateFile(const std::string& name,
                                                unsigned mode) {
  // O_EXCL makes the name ours: it fails on anything already there, links
  // included, where O_NOFOLLOW alone would still open a FIFO or a device.
  Descriptor fd(
      ::open(name.c_str(),
             O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
             static_cast<mode_t>(mode & 0777)));
  if (fd.get() < 0) throw Failure(Call::kCreate);
  struct stat status;
  if (::fstat(fd.get(), &status) != 0) throw Failure(Call::kStatus);
  return std::make_unique<PosixFile>(std::move(fd), status);
}

void PosixPlatform::RenameFile(const std::string& from, const std::string& to,
                               Rename how) {
  if (how == Rename::kToNewName) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                    RENAME_NOREPLACE) == 0) {
      return;
    }
    // EINVAL: a file system that cannot rename so (NFS, SMB).
    if (errno != EINVAL && errno != ENOSYS) throw Failure(Call::kRename);
  }
  if (::rename(from.c_str(), to.c_str()) != 0) {
    throw Failure(Call::kRename);
  }
}

void PosixPlatform::RemoveFile(const std::string& name) {
  // O_PATH opens nothing: no FIFO waits, no device is touched, a link is
  // held as the link.
  Descriptor held(::open(name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (::unlink(name.c_str()) != 0 && errno != ENOENT) {
    throw Failure(Call::kRemove);
  }
  if (held.get() >= 0) removed_.push_back(held.release());
}

PosixPlatform::~PosixPlatform() {
  for (const int fd : removed_) ::close(fd);
}

unsigned PosixPlatform::UserId() { return ::geteuid(); }

std::optional<unsigned> PosixPlatform::DirectoryMountedBy() {
  // The current directory's own status, with nothing asked for but the
  // mount's ID, and no sync: FUSE then sends its daemon nothing, while the
  // system still tells the device and the mount the directory is on. A FUSE
  // mount that lets this user in nowhere refuses even that (EACCES).
  struct statx status = {};
  if (::statx(AT_FDCWD, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC,
              STATX_MNT_ID_UNIQUE, &status) != 0) {
    throw Failure(Call::kDirectoryMount);
  }
  // A file system on a disk has the disk's device number, and only root
  // mounts a disk (fuseblk included): no process of a user serves it.
  if (status.stx_dev_major != 0) return std::nullopt;
  // A RAM disk, a network's or a user's file system: the kernel says which,
  // in one call since Linux 6.8, else in its mount table.
  std::optional<unsigned> user;
  if ((status.stx_mask & STATX_MNT_ID_UNIQUE) &&
      StatmountTells(status.stx_mnt_id, user)) {
    return user;
  }
  return FromMountTable(status);
}

std::unique_ptr<FileLock> PosixPlatform::LockFile(const std::string& name,
                                                  unsigned mode, int seconds) {
  // The directory first, then the file, as every run takes them: the file's
  // lock keeps out the scripts that take only that one, with flock(1). Both
  // waits and every retry count against the one deadline.
  const Deadline deadline(seconds);
  std::optional<LockTimer> timer;
  // "." is the directory this run is in, whatever is renamed meanwhile;
  // what it is, is read once, from the descriptor that syncs it.
  Descriptor directory(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat directory_status;
  if (directory.get() < 0) {
    if (errno != EACCES) throw Failure(Call::kOpenDirectory);
    if (::stat(".", &directory_status) != 0) throw Failure(Call::kStatus);
  } else {
    if (::fstat(directory.get(), &directory_status) != 0) {
      throw Failure(Call::kStatus);
    }
    if (LocksAll(directory.get(), directory_status)) {
      Lock(directory.get(), timer, deadline);
    }
  }
  for (;;) {
    Descriptor fd = OpenLockFile(name, mode, directory_status, deadline);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) throw Failure(Call::kLock);
      // Held by another: what a run waits on must be a lock file, so that
      // nothing planted under its name holds the run for its whole wait.
      struct stat waited_on;
      if (::fstat(fd.get(), &waited_on) != 0) throw Failure(Call::kLock);
      if (!S_ISREG(waited_on.st_mode)) throw NotRegular(Call::kLock, waited_on);
      if (!timer) timer.emplace(deadline);
      Lock(fd.get(), timer, deadline);
    }
    // If somebody replaced or removed the file while we waited, our lock
    // guards nothing: lock the file the name stands for now.
    struct stat held, named;
    if (::fstat(fd.get(), &held) != 0) throw Failure(Call::kLock);
    if (!S_ISREG(held.st_mode)) throw NotRegular(Call::kLock, held);
    if (::lstat(name.c_str(), &named) == 0 && SameFile(held, named)) {
      return std::make_unique<PosixFileLock>(std::move(directory),
                                             AttributesOf(directory_status),
                                             std::move(fd), held);
    }
    if (deadline.Left() == 0) throw SystemError(Call::kLock, EWOULDBLOCK);
  }
}

TimeOfDay PosixPlatform::LocalTime() {
  int hundredths = 0;
  const std::tm now = LocalNow(Call::kLocalTime, &hundredths);
  return {now.tm_hour, now.tm_min, now.tm_sec, hundredths};
}

Date PosixPlatform::LocalDate() {
  const std::tm now = LocalNow(Call::kLocalDate);
  return {now.tm_mon + 1, now.tm_mday, now.tm_year + 1900};
}

void PosixPlatform::ArmWatchdog(std::string_view report, int code,
                                int seconds) {
  watchdog.Arm(report, code, seconds);
}

void PosixPlatform::DisarmWatchdog() { watchdog.Disarm(); }

bool PosixPlatform::IsConsole() {
  // A run in the background of a terminal must leave the terminal alone:
  // changing its modes from there would raise SIGTTOU and stop the run.
  return ::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO) &&
         ::tcgetpgrp(STDIN_FILENO) == ::getpgrp();
}

void PosixPlatform::WriteOutput(std::string_view text) {
  // In the background of a terminal set to "stty tostop", SIGTTOU would stop
  // the run here, for good unless somebody brings it to the foreground. With
  // the signal blocked the kernel lets the report through.
  sigset_t stop_on_output, old_mask;
  sigemptyset(&stop_on_output);
  sigaddset(&stop_on_output, SIGTTOU);
  ::sigprocmask(SIG_BLOCK, &stop_on_output, &old_mask);
  while (!text.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;  // nowhere left to report to
    text.remove_prefix(static_cast<size_t>(written));
  }
  ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
}

void PosixPlatform::WaitForKey() {
  // Echo goes off before the pause, so that no key typed in it shows.
  RawTerminal raw;
  const timespec pause = {0, 250'000'000};
  ::nanosleep(&pause, nullptr);
  raw.DropTypedAhead();
  char key;
  while (::read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace daychart
