#include "shared/posix_platform.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <optional>

#include "shared/run_time_error.h"

namespace daychart {

namespace {

constexpr mode_t kWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;

// Closes the descriptor when the scope ends, unless it was handed on.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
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

// A file without write bits is read-only for every user: root, who may
// write anything, is refused here too.
void RefuseReadOnly(const struct stat& file) {
  if ((file.st_mode & kWriteBits) == 0) {
    throw RunTimeError(kPathFileAccessError, EACCES);
  }
}

class PosixWritableFile final : public WritableFile {
 public:
  explicit PosixWritableFile(int fd) : fd_(fd) {}

  void Append(std::string_view data) override {
    while (!data.empty()) {
      const ssize_t written = ::write(fd_.get(), data.data(), data.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        throw RunTimeError::FromErrno(errno, FileOperation::kTransfer);
      }
      if (written == 0) throw RunTimeError(kDiskFull);
      data.remove_prefix(static_cast<size_t>(written));
    }
  }

  void Sync() override {
    if (::fsync(fd_.get()) != 0) {
      throw RunTimeError::FromErrno(errno, FileOperation::kTransfer);
    }
  }

  void Close() override {
    // After EINTR the descriptor is gone all the same on Linux.
    if (::close(fd_.release()) != 0 && errno != EINTR) {
      throw RunTimeError::FromErrno(errno, FileOperation::kTransfer);
    }
  }

 private:
  Descriptor fd_;
};

// Closing the descriptor releases the flock.
class PosixFileLock final : public FileLock {
 public:
  explicit PosixFileLock(int fd) : fd_(fd) {}

 private:
  Descriptor fd_;
};

volatile sig_atomic_t lock_wait_expired = 0;

void OnLockTimer(int) { lock_wait_expired = 1; }

// Arms SIGALRM to cut a blocking flock() short after `seconds`, and disarms it
// when the scope ends. The timer keeps firing after the deadline, so that a
// wait which began just after the first signal is cut short too.
class LockTimer {
 public:
  explicit LockTimer(int seconds) {
    lock_wait_expired = 0;
    struct sigaction action = {};
    action.sa_handler = OnLockTimer;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the signal must end the wait
    ::sigaction(SIGALRM, &action, &old_action_);
    // A blocked SIGALRM, inherited from whatever started us, would never
    // end the wait.
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    ::sigprocmask(SIG_UNBLOCK, &alarm, &old_mask_);
    itimerval timer = {};
    timer.it_value.tv_sec = seconds;
    timer.it_interval.tv_usec = 100'000;
    ::setitimer(ITIMER_REAL, &timer, nullptr);
  }
  LockTimer(const LockTimer&) = delete;
  LockTimer& operator=(const LockTimer&) = delete;
  ~LockTimer() {
    const itimerval off = {};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
    ::sigaction(SIGALRM, &old_action_, nullptr);
  }

 private:
  struct sigaction old_action_ = {};
  sigset_t old_mask_ = {};
};

// Opens the lock file, creating it if missing, read-only where it cannot be
// opened for writing: flock() does not care.
int OpenLockFile(const std::string& name) {
  const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0) return fd;
  const int write_errno = errno;
  const int read_fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (read_fd >= 0) return read_fd;
  throw RunTimeError::FromErrno(write_errno, FileOperation::kOpenToWrite);
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Returns the local time broken down, and the hundredths of its second.
std::tm LocalNow(int* hundredths = nullptr) {
  timespec now = {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::tm local = {};
  if (::localtime_r(&now.tv_sec, &local) == nullptr) {
    throw RunTimeError(kOverflow, errno);
  }
  if (hundredths) *hundredths = static_cast<int>(now.tv_nsec / 10'000'000);
  return local;
}

// Puts the terminal on standard input into raw mode for one key and puts it
// back when the scope ends, also when the wait ends by an error.
class RawTerminal {
 public:
  RawTerminal() : saved_ok_(::tcgetattr(STDIN_FILENO, &saved_) == 0) {
    if (!saved_ok_) return;
    termios raw = saved_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // TCSAFLUSH also drops the keys typed ahead.
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw);
  }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;
  ~RawTerminal() {
    if (saved_ok_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }

 private:
  termios saved_ = {};
  bool saved_ok_;
};

}  // namespace

PosixPlatform::PosixPlatform() {
  ::signal(SIGXFSZ, SIG_IGN);
  // A report into a pipe nobody reads must not turn the exit status into a
  // signal's.
  ::signal(SIGPIPE, SIG_IGN);
}

std::string PosixPlatform::ReadFile(const std::string& name) {
  Descriptor fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    throw RunTimeError::FromErrno(errno, FileOperation::kOpenToRead);
  }
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw RunTimeError::FromErrno(errno, FileOperation::kTransfer);
    }
    if (got == 0) return content;
    content.append(buffer, static_cast<size_t>(got));
  }
}

std::unique_ptr<WritableFile> PosixPlatform::OpenForWrite(
    const std::string& name) {
  // Before O_TRUNC could drop the content of a read-only file.
  struct stat existing;
  if (::stat(name.c_str(), &existing) == 0) RefuseReadOnly(existing);
  const int fd =
      ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw RunTimeError::FromErrno(errno, FileOperation::kOpenToWrite);
  return std::make_unique<PosixWritableFile>(fd);
}

std::unique_ptr<WritableFile> PosixPlatform::CreateReplacement(
    const std::string& scratch, const std::string& target) {
  struct stat existing;
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  if (!exists && errno != ENOENT) {
    throw RunTimeError::FromErrno(errno, FileOperation::kOpenToWrite);
  }
  // A rename does not need the target to be writable, so its read-only
  // state is honoured here, for root as for everybody.
  if (exists) {
    RefuseReadOnly(existing);
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
      throw RunTimeError::FromErrno(errno, FileOperation::kOpenToWrite);
    }
  }
  // O_EXCL and O_NOFOLLOW: the caller removed any old scratch file, so
  // whatever stands there now was not made by us and is not written through.
  Descriptor fd(::open(scratch.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       0666));
  if (fd.get() < 0) {
    throw RunTimeError::FromErrno(errno, FileOperation::kOpenToWrite);
  }
  if (exists) {
    // The owner only root may give away; the group an owner may set.
    if (::fchown(fd.get(), existing.st_uid, existing.st_gid) != 0 &&
        ::fchown(fd.get(), static_cast<uid_t>(-1), existing.st_gid) != 0) {
      // Keep the owner and group we were given.
    }
    if (::fchmod(fd.get(), existing.st_mode & 07777) != 0) {
      throw RunTimeError::FromErrno(errno, FileOperation::kTransfer);
    }
  }
  return std::make_unique<PosixWritableFile>(fd.release());
}

void PosixPlatform::RenameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    throw RunTimeError::FromErrno(errno, FileOperation::kOpenToWrite);
  }
}

void PosixPlatform::RemoveFile(const std::string& name) {
  if (::unlink(name.c_str()) != 0 && errno != ENOENT) {
    throw RunTimeError::FromErrno(errno, FileOperation::kOpenToWrite);
  }
}

void PosixPlatform::SyncDirectory() {
  Descriptor fd(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A directory we may write but not read (mode 0733) cannot be synced by
  // us, like one on a file system that does not support it. The new file
  // stands all the same; reporting a failure would invite a second try.
  if (fd.get() < 0 && errno == EACCES) return;
  if (fd.get() < 0) {
    throw RunTimeError::FromErrno(errno, FileOperation::kOpenToRead);
  }
  if (::fsync(fd.get()) != 0 && errno != EINVAL) {
    throw RunTimeError::FromErrno(errno, FileOperation::kTransfer);
  }
}

std::unique_ptr<FileLock> PosixPlatform::LockFile(const std::string& name,
                                                  int seconds) {
  // A blocking flock() sleeps until the lock is free, where polling would
  // starve under load; the timer bounds the sleep. Most runs find the lock
  // free, so the timer, six system calls, is armed only when one must wait.
  std::optional<LockTimer> timer;
  for (;;) {
    Descriptor fd(OpenLockFile(name));
    while (::flock(fd.get(), timer ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK && !timer) {
        timer.emplace(seconds);
        continue;
      }
      if (errno != EINTR) {
        throw RunTimeError::FromErrno(errno, FileOperation::kTransfer);
      }
      if (lock_wait_expired) throw RunTimeError(kPermissionDenied);
    }
    // If somebody replaced or removed the file while we waited, our lock
    // guards nothing: lock the file the name stands for now.
    struct stat held, named;
    if (::fstat(fd.get(), &held) == 0 && ::stat(name.c_str(), &named) == 0 &&
        SameFile(held, named)) {
      return std::make_unique<PosixFileLock>(fd.release());
    }
  }
}

TimeOfDay PosixPlatform::LocalTime() {
  int hundredths = 0;
  const std::tm now = LocalNow(&hundredths);
  return {now.tm_hour, now.tm_min, now.tm_sec, hundredths};
}

Date PosixPlatform::LocalDate() {
  const std::tm now = LocalNow();
  return {now.tm_mon + 1, now.tm_mday, now.tm_year + 1900};
}

bool PosixPlatform::IsConsole() {
  return ::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO);
}

void PosixPlatform::WriteOutput(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // nowhere left to report to
    text.remove_prefix(static_cast<size_t>(written));
  }
}

void PosixPlatform::WaitForKey() {
  const timespec pause = {0, 250'000'000};
  ::nanosleep(&pause, nullptr);
  RawTerminal raw;
  char key;
  while (::read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace daychart
