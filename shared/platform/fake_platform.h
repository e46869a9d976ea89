// An in-memory platform for unit tests. Tests set its public state (files,
// clock, console, failures) and read back what a run left and what it did.
// It keeps the platform's contracts as the system does for root, who may
// open any file: what a file's mode bits mean is decided above the platform.

#ifndef DAYCHART_SHARED_PLATFORM_FAKE_PLATFORM_H_
#define DAYCHART_SHARED_PLATFORM_FAKE_PLATFORM_H_

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shared/platform/platform.h"

namespace daychart {

// Every call of the platform, for tests that fail each in turn.
inline constexpr Call kEveryCall[] = {
    Call::kOpenToRead,    Call::kOpenToWrite,    Call::kCreate,
    Call::kStatus,        Call::kRead,           Call::kWrite,
    Call::kSync,          Call::kAccessAcl,      Call::kSetAccessAcl,
    Call::kSetAttributes, Call::kClose,          Call::kRename,
    Call::kRemove,        Call::kDirectoryMount, Call::kOpenDirectory,
    Call::kSyncDirectory, Call::kLock,           Call::kLocalTime,
    Call::kLocalDate,     Call::kWatchdog,
};

struct FakeFile {
  enum class Kind { kRegular, kLink, kFifo, kDirectory };

  explicit FakeFile(std::string bytes = "", unsigned mode = 0644,
                    Kind what = Kind::kRegular)
      : content(std::move(bytes)), kind(what) {
    attributes.mode = mode;
  }

  std::string content;
  FileAttributes attributes = {0644, 1000, 1000};
  std::optional<std::string> acl;
  Kind kind = Kind::kRegular;
  // Which file it is, whatever its name: a file that is copied in (as a
  // test sets one, or a run renames one) is the same file.
  int identity = NextIdentity();

 private:
  static int NextIdentity() {
    static int last = 0;
    return ++last;
  }
};

class FakePlatform final : public Platform {
 public:
  // A call (system_error.h) on `name` ("" for calls that take none) fails
  // with errno `err`, every time after the first `skip` such calls, as long
  // as it stands in `failures`.
  struct Failure {
    Call call;
    std::string name;
    int err;
    int skip = 0;
  };
  // A failure's `err` that makes the call never return, as a file system
  // that does not answer would. The armed watchdog then ends the run: the
  // fake writes the watchdog's report and raises Ended with its status,
  // which no catch of the programs takes; with none armed, Ended{kHung}.
  static constexpr int kStalls = -1;
  struct Ended {
    int status;
  };
  static constexpr int kHung = -1;
  // One call as it was made, and whether a lock was held at the time.
  struct Event {
    Call call;
    std::string name;
    bool locked;
  };

  std::map<std::string, FakeFile> files;
  std::vector<Failure> failures;
  std::vector<Event> log;
  // Runs as each call is made, before it fails or does anything: what
  // another process does at that moment.
  std::function<void(Call, const std::string&)> meanwhile;
  bool lock_taken_elsewhere = false;  // the wait for the lock runs out
  bool locked = false;                // a lock is held now
  bool directory_unreadable = false;  // "." cannot be opened to sync it
  unsigned umask = 022;
  // The mode each file was created with, before anything changed it.
  std::map<std::string, unsigned> created_mode;
  // The group a new file gets, before anything changed it.
  unsigned created_group = 1000;
  // The files the lock held until it was let go, by the names they had.
  std::vector<std::string> kept;
  // Only its owner writes it; nullopt as on Windows, which keeps no mode.
  std::optional<FileAttributes> directory = FileAttributes{0755, 1000, 1000};
  unsigned user = 1000;
  // Who mounted the directory, where a process serves it (FUSE).
  std::optional<unsigned> mounted_by;
  TimeOfDay time;
  Date date;
  bool console = false;
  int keys_awaited = 0;
  std::string output;
  // The watchdog as it was last armed, and what was shown while it was.
  bool watchdog_armed = false;
  std::string watchdog_report;
  int watchdog_code = 0;
  int watchdog_seconds = 0;
  std::string output_while_armed;
  int keys_awaited_while_armed = 0;

  std::unique_ptr<File> OpenFile(const std::string& name, Open how) override;
  std::unique_ptr<File> CreateFile(const std::string& name,
                                   unsigned mode) override;
  void RenameFile(const std::string& from, const std::string& to,
                  Rename how) override;
  void RemoveFile(const std::string& name) override;
  unsigned UserId() override;
  std::optional<unsigned> DirectoryMountedBy() override;
  std::unique_ptr<FileLock> LockFile(const std::string& name, unsigned mode,
                                     int seconds) override;
  TimeOfDay LocalTime() override;
  Date LocalDate() override;
  void ArmWatchdog(std::string_view report, int code, int seconds) override;
  void DisarmWatchdog() override { watchdog_armed = false; }
  bool IsConsole() override { return console; }
  void WriteOutput(std::string_view text) override;
  void WaitForKey() override;

  // Logs `call` on `name`, then raises the failure set for it, if any.
  // Returns false for a failure that the platform's contract takes quietly
  // (EACCES opening the directory, EINVAL syncing it, ENOENT removing,
  // ENODATA or ENOTSUP reading an ACL): the call then does what it says.
  bool Take(Call call, const std::string& name);
  // Returns whether the log holds `call` on `name`.
  bool Called(Call call, const std::string& name) const;
};

}  // namespace daychart

#endif  // DAYCHART_SHARED_PLATFORM_FAKE_PLATFORM_H_
