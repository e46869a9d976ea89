// An in-memory platform for unit tests. Tests set its public state (files,
// clock, console, failures) and read back what a run left.

#ifndef DAYCHART_SHARED_FAKE_PLATFORM_H_
#define DAYCHART_SHARED_FAKE_PLATFORM_H_

#include <map>
#include <string>

#include "shared/platform.h"
#include "shared/run_time_error.h"

namespace daychart {

struct FakeFile {
  std::string content;
  bool read_only = false;  // no write permission bit
  unsigned mode = 0644;
};

class FakePlatform final : public Platform {
 public:
  std::map<std::string, FakeFile> files;
  // Operations that fail with the errno given, keyed by the operation and
  // the file name: "open-read", "read", "open-write", "create", "write",
  // "sync", "close", "rename" (by the old name), "remove", "lock";
  // "sync-dir" alone.
  std::map<std::string, int> failures;
  bool lock_taken_elsewhere = false;  // the wait for the lock runs out
  bool locked = false;                // a lock is held now
  TimeOfDay time;
  Date date;
  bool console = false;
  int keys_awaited = 0;
  std::string output;

  std::string ReadFile(const std::string& name) override;
  std::unique_ptr<WritableFile> OpenForWrite(const std::string& name) override;
  std::unique_ptr<WritableFile> CreateReplacement(
      const std::string& scratch, const std::string& target) override;
  void RenameFile(const std::string& from, const std::string& to) override;
  void RemoveFile(const std::string& name) override;
  void SyncDirectory() override;
  std::unique_ptr<FileLock> LockFile(const std::string& name,
                                     int seconds) override;
  TimeOfDay LocalTime() override { return time; }
  Date LocalDate() override { return date; }
  bool IsConsole() override { return console; }
  void WriteOutput(std::string_view text) override { output += text; }
  void WaitForKey() override { ++keys_awaited; }

  // Raises the error set in `failures` for `operation` on `name`, if any.
  void MaybeFail(const std::string& operation, const std::string& name);
};

}  // namespace daychart

#endif  // DAYCHART_SHARED_FAKE_PLATFORM_H_
