// What the programs take from the system: files in the current directory,
// the tally lock, the clock and the console. Abstract so that tests can swap
// in FakePlatform; PosixPlatform is the real one. main() owns the platform
// and passes it down.
//
// Every method raises RunTimeError on failure, with the code that the errno
// table in run_time_error.h gives for what it was doing.

#ifndef DAYCHART_SHARED_PLATFORM_H_
#define DAYCHART_SHARED_PLATFORM_H_

#include <memory>
#include <string>
#include <string_view>

namespace daychart {

struct TimeOfDay {
  int hours = 0;  // 0 to 23
  int minutes = 0;
  int seconds = 0;
  int hundredths = 0;
};

struct Date {
  int month = 1;  // 1 to 12
  int day = 1;
  int year = 2000;
};

// A file open for writing. Writes are not buffered: what Append() returned
// from is with the system, so nothing is left to flush when a run fails.
class WritableFile {
 public:
  WritableFile() = default;
  WritableFile(const WritableFile&) = delete;
  WritableFile& operator=(const WritableFile&) = delete;
  // Closes the file if Close() was not reached, ignoring any failure.
  virtual ~WritableFile() = default;

  // Writes all of `data`; a write that stores less raises "Disk full".
  virtual void Append(std::string_view data) = 0;
  // Returns once the content is on the disk.
  virtual void Sync() = 0;
  virtual void Close() = 0;
};

// Held while it lives; destroying it releases the lock.
class FileLock {
 public:
  FileLock() = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  virtual ~FileLock() = default;
};

class Platform {
 public:
  Platform() = default;
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;
  virtual ~Platform() = default;

  // Returns the whole content of the existing file `name`. A missing file
  // raises "File not found" with sys_errno() ENOENT.
  virtual std::string ReadFile(const std::string& name) = 0;

  // Opens `name` for writing with its content dropped, creating it with mode
  // 0666 less the umask if missing. A file with no write permission bit is
  // read-only for every user, root included: "Path/File access error".
  virtual std::unique_ptr<WritableFile> OpenForWrite(
      const std::string& name) = 0;

  // Creates the new file `scratch` to be renamed over `target` later: with
  // the permission bits of `target` (and its owner and group where this user
  // may set them), or 0666 less the umask if there is no `target`. A `target`
  // with no write permission bit, or that this user may not write, is
  // read-only: "Path/File access error", and no `scratch` is made.
  virtual std::unique_ptr<WritableFile> CreateReplacement(
      const std::string& scratch, const std::string& target) = 0;

  // Renames `from` over `to`, atomically.
  virtual void RenameFile(const std::string& from, const std::string& to) = 0;

  // Removes `name`; a missing file is not an error.
  virtual void RemoveFile(const std::string& name) = 0;

  // Makes the renames done so far in the current directory durable. A file
  // system that cannot sync a directory is not an error.
  virtual void SyncDirectory() = 0;

  // Takes an exclusive lock on `name`, creating it if missing, waiting at
  // most `seconds`. Raises "Permission denied" when the wait runs out.
  virtual std::unique_ptr<FileLock> LockFile(const std::string& name,
                                             int seconds) = 0;

  virtual TimeOfDay LocalTime() = 0;
  virtual Date LocalDate() = 0;

  // Returns true if neither standard input nor standard output is
  // redirected away from a terminal.
  virtual bool IsConsole() = 0;
  // Writes `text` to standard output, as far as it will go.
  virtual void WriteOutput(std::string_view text) = 0;
  // Pauses briefly, discards keys typed ahead, then waits for one key press
  // without echo (Ctrl-C included) and restores the terminal.
  virtual void WaitForKey() = 0;
};

}  // namespace daychart

#endif  // DAYCHART_SHARED_PLATFORM_H_
