// The worlds the platform tests run in: a platform, and beside it what a
// user of the directory can do to its files (plant a file, a link, a FIFO or
// a directory, hold the lock) and see of them. SystemWorld is the platform
// of this system on a real disk, in a scratch directory of its own;
// FakeWorld is the fake that the other unit tests use.
//
// What a platform cannot do is said once, in its world's traits:
//   kSymlinks      - a symbolic link can be planted
//   kWaits         - a held lock is waited for, not refused at once
//   kHeldLockStays - a lock file cannot be removed while it is locked
//   kOtherHere     - what PutOther() plants stands in the directory, and
//                    goes as a file does (not a device every name reaches)
//   kAcls          - a file keeps the access ACL it is given, where its file
//                    system keeps any
//   kTerminals     - a terminal can be made to stand on a standard stream
//   kOwners        - a file has an owner and a group, which may be given
//
// Outwait(time) lets `time` pass, as the system's clock counts it.
//
// and what differs by who runs the test, in its functions: User(), the
// user a file made here belongs to; GivesAway(), whether a file may be given
// another owner (where the system keeps owners at all: kOwners);
// NewFileMode(mode), the mode of a file made with `mode`.

#ifndef DAYCHART_SHARED_PLATFORM_TEST_WORLDS_H_
#define DAYCHART_SHARED_PLATFORM_TEST_WORLDS_H_

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "shared/platform/fake_platform.h"
#include "shared/platform/system_error.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#undef CreateFile  // the platform's own

#include "shared/platform/windows_platform.h"
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shared/platform/posix_platform.h"
#endif

namespace daychart {

// Writes `content` as the whole of the file `name`, failing the test if it
// cannot: a world that did not lay down what a case asked for proves
// nothing.
inline void PutContent(const char* name, const std::string& content) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  EXPECT_TRUE(out) << name << " could not be written";
}

// What a case points standard input or output at while it runs.
enum class Stream {
  kNull,        // the null device
  kTerminal,    // a terminal, but not this run's own (kTerminals)
  kFile,        // a file, whose content Written() then returns
  kBrokenPipe,  // a pipe whose reader is gone
  kRefusing,    // something that takes no write: /dev/full, a read-only NUL
  kClosed,      // none at all
};

// So that a failure shows what the attributes were.
inline void PrintTo(const FileAttributes& attributes, std::ostream* out) {
  *out << std::oct << "{0" << attributes.mode << std::dec << ", "
       << attributes.owner << ", " << attributes.group << "}";
}

// Returns the errno of the SystemError that `steps` raises, 0 if none.
template <typename Steps>
int ErrnoRaised(Steps steps) {
  try {
    steps();
  } catch (const SystemError& failure) {
    return failure.err;
  }
  return 0;
}

// The current directory, a new one, until the end of the scope.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    // TMPDIR keeps a package build's scratch files inside its build tree.
    const char* top = std::getenv("TMPDIR");
    const std::filesystem::path base =
        top && *top ? std::filesystem::path(top)
                    : std::filesystem::temp_directory_path();
    for (unsigned n = 0;; ++n) {
      path_ = base / ("platform_test." + std::to_string(Stamp() + n));
      if (std::filesystem::create_directory(path_)) break;
    }
    std::filesystem::current_path(path_);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  ~ScratchDirectory() {
    std::filesystem::current_path(path_.parent_path());
#ifdef _WIN32
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
      ::SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
    }
#endif
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

 private:
  static unsigned long long Stamp() {
    return static_cast<unsigned long long>(
        std::chrono::steady_clock::now().time_since_epoch().count());
  }

  std::filesystem::path path_;
};

#ifdef _WIN32

class SystemWorld {
 public:
  // Wine shows a link as the file it points to.
  static constexpr bool kSymlinks = false;
  static constexpr bool kWaits = true;
  static constexpr bool kHeldLockStays = true;
  static constexpr bool kOtherHere = false;  // NUL, in every folder
  // Files keep the permissions they inherit from their folder.
  static constexpr bool kAcls = false;
  static constexpr bool kTerminals = false;
  static constexpr bool kOwners = false;

  ~SystemWorld() { ReleaseLock(); }

  static void Outwait(std::chrono::milliseconds time) {
    std::this_thread::sleep_for(time);
  }
  // Windows has no number for a user.
  static unsigned User() { return 1; }
  // A file keeps the owner Windows gave it.
  static bool GivesAway() { return false; }
  static unsigned NewFileMode(unsigned /*mode*/) { return 0666; }

  // Runs `steps` with standard input and output on `in` and `out`, then
  // puts them back, and returns what `steps` returned. Nothing in `steps`
  // may report to the test: its output may be anywhere.
  template <typename Steps>
  auto WithStreams(Stream in, Stream out, Steps steps) {
    const HANDLE old_in = ::GetStdHandle(STD_INPUT_HANDLE);
    const HANDLE old_out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    std::fflush(stdout);
    const HANDLE new_in = Open(in), new_out = Open(out);
    ::SetStdHandle(STD_INPUT_HANDLE, new_in);
    ::SetStdHandle(STD_OUTPUT_HANDLE, new_out);
    struct Restore {
      HANDLE old_in, old_out, new_in, new_out;
      ~Restore() {
        ::SetStdHandle(STD_INPUT_HANDLE, old_in);
        ::SetStdHandle(STD_OUTPUT_HANDLE, old_out);
        for (const HANDLE handle : {new_in, new_out}) {
          if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
        }
      }
    } restore{old_in, old_out, new_in, new_out};
    return steps();
  }
  std::string Written() { return Content("output").value_or(""); }

  Platform& platform() { return platform_; }

  void Put(const char* name, const std::string& content, unsigned mode = 0644) {
    PutContent(name, content);
    if ((mode & 0222) == 0) {
      EXPECT_TRUE(::SetFileAttributesA(name, FILE_ATTRIBUTE_READONLY))
          << name << ": error " << ::GetLastError();
    }
  }
  void PutSymlink(const char*, const char*) {}
  // A second name of `existing`, for the Windows platform's own cases.
  void PutHardLink(const char* name, const char* existing) {
    EXPECT_TRUE(::CreateHardLinkA(name, existing, nullptr))
        << name << ": error " << ::GetLastError();
  }
  void PutDirectory(const char* name) {
    EXPECT_TRUE(::CreateDirectoryA(name, nullptr))
        << name << ": error " << ::GetLastError();
  }
  // As a member's "del" would. Returns false where it was refused: another
  // program holds the file without letting others delete it (or, first, the
  // file is read-only).
  bool TryRemove(const char* name) {
    if (::DeleteFileA(name)) return true;
    const DWORD error = ::GetLastError();
    EXPECT_TRUE(error == ERROR_SHARING_VIOLATION ||
                error == ERROR_ACCESS_DENIED)
        << name << ": error " << error;
    return false;
  }
  // Returns a name under which stands something that is no file.
  const char* PutOther(const char* = "fifo", unsigned = 0666) { return "NUL"; }

  // Returns the content of the regular file `name`, nullopt if none.
  std::optional<std::string> Content(const char* name) {
    const DWORD attributes = ::GetFileAttributesA(name);
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return std::nullopt;
    }
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool Exists(const char* name) {
    return ::GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES;
  }
  unsigned Mode(const char* name) {
    return (::GetFileAttributesA(name) & FILE_ATTRIBUTE_READONLY) != 0 ? 0444
                                                                       : 0666;
  }
  // The mode that a file given `mode` shows: Windows has only the read-only
  // attribute.
  static unsigned Shown(unsigned mode) {
    return (mode & 0222) == 0 ? 0444 : 0666;
  }
  // Windows keeps no owner and group: a file's ACL says who may use it.
  FileAttributes Attributes(const char* name) { return {Mode(name), 0, 0}; }
  // Nor a mode for a folder.
  std::optional<FileAttributes> Directory() { return std::nullopt; }

  // Another program takes the lock on `name` and holds it.
  void HoldLock(const char* name) {
    held_ =
        ::CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, held_)
        << name << ": error " << ::GetLastError();
    OVERLAPPED at_start = {};
    EXPECT_TRUE(::LockFileEx(held_, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD,
                             MAXDWORD, &at_start))
        << name << ": error " << ::GetLastError();
  }
  void ReleaseLock() {
    if (held_ != INVALID_HANDLE_VALUE) ::CloseHandle(held_);
    held_ = INVALID_HANDLE_VALUE;
  }
  // Returns a new handle on what `stream` names.
  static HANDLE Open(Stream stream) {
    constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
    switch (stream) {
      case Stream::kNull:
        return ::CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, kShare,
                             nullptr, OPEN_EXISTING, 0, nullptr);
      case Stream::kFile:
        return ::CreateFileA("output", GENERIC_WRITE, kShare, nullptr,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      case Stream::kBrokenPipe: {
        HANDLE reader, writer;
        if (!::CreatePipe(&reader, &writer, nullptr, 0)) break;
        ::CloseHandle(reader);
        return writer;
      }
      case Stream::kRefusing:
        return ::CreateFileA("NUL", GENERIC_READ, kShare, nullptr,
                             OPEN_EXISTING, 0, nullptr);
      case Stream::kTerminal:
      case Stream::kClosed:
        break;
    }
    return INVALID_HANDLE_VALUE;
  }
  // Returns whether another program could take the lock on `name` now.
  bool LockIsFree(const char* name) {
    const HANDLE other =
        ::CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    OVERLAPPED at_start = {};
    const bool free =
        ::LockFileEx(other, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY,
                     0, MAXDWORD, MAXDWORD, &at_start);
    ::CloseHandle(other);
    return free;
  }

 private:
  ScratchDirectory scratch_;
  WindowsPlatform platform_;
  HANDLE held_ = INVALID_HANDLE_VALUE;
};

#else

class SystemWorld {
 public:
  static constexpr bool kSymlinks = true;
  static constexpr bool kWaits = true;
  static constexpr bool kHeldLockStays = false;
  static constexpr bool kOtherHere = true;
  static constexpr bool kAcls = true;
  static constexpr bool kTerminals = true;
  static constexpr bool kOwners = true;

  ~SystemWorld() {
    ReleaseLock();
    for (const int master : terminals_) ::close(master);
  }

  static void Outwait(std::chrono::milliseconds time) {
    std::this_thread::sleep_for(time);
  }
  // The system gives a new file the user this run acts as.
  unsigned User() {
    Put(".made", "");
    return Attributes(".made").owner;
  }
  static bool GivesAway() { return ::geteuid() == 0; }
  static unsigned NewFileMode(unsigned mode) {
    const mode_t umask = ::umask(0);
    ::umask(umask);
    return mode & ~umask;
  }

  template <typename Steps>
  auto WithStreams(Stream in, Stream out, Steps steps) {
    std::fflush(stdout);
    const int old_in = ::dup(STDIN_FILENO), old_out = ::dup(STDOUT_FILENO);
    Place(in, STDIN_FILENO);
    Place(out, STDOUT_FILENO);
    struct Restore {
      int old_in, old_out;
      ~Restore() {
        ::dup2(old_in, STDIN_FILENO);
        ::dup2(old_out, STDOUT_FILENO);
        ::close(old_in);
        ::close(old_out);
      }
    } restore{old_in, old_out};
    return steps();
  }
  std::string Written() { return Content("output").value_or(""); }

  Platform& platform() { return platform_; }

  void Put(const char* name, const std::string& content, unsigned mode = 0644) {
    PutContent(name, content);
    EXPECT_EQ(0, ::chmod(name, mode)) << name;
  }
  void PutSymlink(const char* name, const char* target) {
    EXPECT_EQ(0, ::symlink(target, name)) << name;
  }
  void PutDirectory(const char* name) {
    EXPECT_EQ(0, ::mkdir(name, 0777)) << name;
  }
  bool TryRemove(const char* name) {
    EXPECT_EQ(0, ::unlink(name)) << name;
    return true;
  }
  const char* PutOther(const char* name = "fifo", unsigned mode = 0666) {
    EXPECT_EQ(0, ::mkfifo(name, mode));
    EXPECT_EQ(0, ::chmod(name, mode));
    return name;
  }

  std::optional<std::string> Content(const char* name) {
    struct stat status;
    if (::lstat(name, &status) != 0 || !S_ISREG(status.st_mode)) {
      return std::nullopt;
    }
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool Exists(const char* name) {
    struct stat status;
    return ::lstat(name, &status) == 0;
  }
  unsigned Mode(const char* name) {
    struct stat status;
    return ::lstat(name, &status) == 0 ? status.st_mode & 07777 : 0;
  }
  static unsigned Shown(unsigned mode) { return mode; }
  FileAttributes Attributes(const char* name) {
    struct stat status;
    EXPECT_EQ(0, ::lstat(name, &status)) << name;
    return {status.st_mode & 07777u, status.st_uid, status.st_gid};
  }
  std::optional<FileAttributes> Directory() { return Attributes("."); }

  void HoldLock(const char* name) {
    held_ = ::open(name, O_RDONLY | O_CREAT, 0644);
    ASSERT_LE(0, held_) << name;
    EXPECT_EQ(0, ::flock(held_, LOCK_EX)) << name;
  }
  void ReleaseLock() {
    if (held_ >= 0) ::close(held_);
    held_ = -1;
  }
  bool LockIsFree(const char* name) {
    const int other = ::open(name, O_RDONLY);
    const bool free = ::flock(other, LOCK_EX | LOCK_NB) == 0;
    ::close(other);
    return free;
  }

 private:
  // Puts what `stream` names on the descriptor `fd`.
  void Place(Stream stream, int fd) {
    int opened = -1;
    switch (stream) {
      case Stream::kNull:
        opened = ::open("/dev/null", O_RDWR);
        break;
      case Stream::kTerminal: {
        // Never this run's controlling terminal, whatever the run is.
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        terminals_.push_back(master);
        if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0) {
          opened = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
        }
        break;
      }
      case Stream::kFile:
        opened = ::open("output", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        break;
      case Stream::kBrokenPipe: {
        int ends[2];
        if (::pipe(ends) != 0) break;
        ::close(ends[0]);
        opened = ends[1];
        break;
      }
      case Stream::kRefusing:
        opened = ::open("/dev/full", O_WRONLY);
        break;
      case Stream::kClosed:
        ::close(fd);
        return;
    }
    ::dup2(opened, fd);
    ::close(opened);
  }

  // The other ends of the terminals that streams stood on.
  std::vector<int> terminals_;

  ScratchDirectory scratch_;
  PosixPlatform platform_;
  int held_ = -1;
};

#endif  // _WIN32

class FakeWorld {
 public:
  static constexpr bool kSymlinks = true;
  static constexpr bool kWaits = false;
  static constexpr bool kHeldLockStays = false;
  static constexpr bool kOtherHere = true;
  static constexpr bool kAcls = true;
  static constexpr bool kTerminals = true;
  static constexpr bool kOwners = true;

  Platform& platform() { return platform_; }

  // The fake's time passes only in a call that never returns.
  static void Outwait(std::chrono::milliseconds) {}
  // The fake acts for the owner of the files it makes, and may give them
  // away, as root may; its umask is 022.
  unsigned User() { return FakeFile().attributes.owner; }
  static bool GivesAway() { return true; }
  static unsigned NewFileMode(unsigned mode) { return mode & ~022u; }

  // No stream the world sets up is this run's own terminal, so the fake is
  // no console whatever they are.
  template <typename Steps>
  auto WithStreams(Stream, Stream, Steps steps) {
    return steps();
  }
  std::string Written() { return platform_.output; }

  void Put(const char* name, const std::string& content, unsigned mode = 0644) {
    platform_.files[name] = FakeFile(content, mode);
  }
  void PutSymlink(const char* name, const char*) {
    platform_.files[name] = FakeFile("", 0777, FakeFile::Kind::kLink);
  }
  void PutDirectory(const char* name) {
    platform_.files[name] = FakeFile("", 0777, FakeFile::Kind::kDirectory);
  }
  bool TryRemove(const char* name) {
    EXPECT_EQ(1u, platform_.files.erase(name)) << name;
    return true;
  }
  const char* PutOther(const char* name = "fifo", unsigned mode = 0666) {
    platform_.files[name] = FakeFile("", mode, FakeFile::Kind::kFifo);
    return name;
  }

  std::optional<std::string> Content(const char* name) {
    const auto file = platform_.files.find(name);
    if (file == platform_.files.end() ||
        file->second.kind != FakeFile::Kind::kRegular) {
      return std::nullopt;
    }
    return file->second.content;
  }
  bool Exists(const char* name) { return platform_.files.contains(name); }
  unsigned Mode(const char* name) {
    return platform_.files[name].attributes.mode;
  }
  static unsigned Shown(unsigned mode) { return mode; }
  FileAttributes Attributes(const char* name) {
    return platform_.files[name].attributes;
  }
  std::optional<FileAttributes> Directory() { return platform_.directory; }

  void HoldLock(const char*) { platform_.lock_taken_elsewhere = true; }
  void ReleaseLock() { platform_.lock_taken_elsewhere = false; }
  bool LockIsFree(const char*) { return !platform_.locked; }

 private:
  FakePlatform platform_;
};

}  // namespace daychart

#endif  // DAYCHART_SHARED_PLATFORM_TEST_WORLDS_H_
