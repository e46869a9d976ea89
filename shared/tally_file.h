// The tally file "DAYCHART.DAT" in the current directory, and the rules for
// the files beside it: how the tally is locked, read and safely replaced
// while other nodes record calls, and how the chart is replaced.
//
// The directory is shared by the node users, so whatever stands under these
// names may have been put there by any of them. Nothing here reads or writes
// through a link or anything but a regular file (the platform refuses those),
// and no run gives a file more than the permission bits of the one it
// replaces.

#ifndef DAYCHART_SHARED_TALLY_FILE_H_
#define DAYCHART_SHARED_TALLY_FILE_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shared/platform/platform.h"
#include "shared/run_time_error.h"

namespace daychart {

inline constexpr char kTallyFile[] = "DAYCHART.DAT";
// Every read-and-replace of the tally holds this lock; other programs may
// take it too (flock(1); LockFileEx() on Windows). It is never removed or
// renamed.
inline constexpr char kLockFile[] = "DAYCHART.LCK";
// A lock file holds nothing and flock() needs no more than reading it: one
// that a run creates is readable by every node, whatever its umask.
inline constexpr unsigned kLockFileMode = 0444;
// A new tally or chart, until it is renamed over the old one.
inline constexpr char kScratchFile[] = "DAYCHART.TMP";
// How long a run waits for the lock before it gives up.
inline constexpr int kLockWaitSeconds = 3;
// The most of the tally that is read: far more than any tally these programs
// or a person write, and little enough to read at once under the lock.
inline constexpr size_t kMaxTallyBytes = 64 * 1024;

// Each function raises the run-time errors of the steps it names
// (run_time_error.h).

// The steps of one file's replacement, whose addresses a failure reports.
struct ReplaceSteps {
  Step remove;  // a leftover scratch file removed
  Step carry;   // what the new file keeps of the old one learnt
  Step write;   // the scratch file written and synced
  Step rename;  // renamed over the file
  Step check;   // the name found to hold the file written
  Step sync;    // the directory synced
};
inline constexpr ReplaceSteps kTallySteps = {
    Step::kRemovingScratch, Step::kCarrying,      Step::kWritingScratch,
    Step::kReplacingTally,  Step::kCheckingTally, Step::kSyncingDirectory};

// What a new tally or chart keeps of the file it replaces.
struct Carried {
  FileAttributes attributes;
  std::optional<std::string> acl;
};

// The lock on the tally, held for the whole run, and what the run learns of
// the directory under it once: the directory's attributes, the running user,
// the tally as it was read. Every later step works from it.
class TallyLock {
 public:
  // Takes the lock (Step::kLocking). Raises "Permission denied" when it is
  // not had within kLockWaitSeconds, and before it, "Path/File access
  // error" where the directory is on a file system that a user other than
  // root or the running user mounted (Step::kCheckingMount).
  explicit TallyLock(Platform& platform);
  TallyLock(const TallyLock&) = delete;
  TallyLock& operator=(const TallyLock&) = delete;
  ~TallyLock();

  Platform& platform() const { return platform_; }
  const std::optional<FileAttributes>& directory() const {
    return lock_->directory();
  }
  // The user this run acts as, asked of the system once, when first needed.
  unsigned user();
  // Makes the directory's entries durable, where it can be synced at all.
  void SyncDirectory() { lock_->SyncDirectory(); }
  // Holds `file`, whose name the run replaces, until the lock is let go.
  void Keep(std::unique_ptr<File> file) { lock_->Keep(std::move(file)); }

 private:
  friend std::string ReadTally(TallyLock& lock);
  friend void ReplaceTally(TallyLock& lock, std::string_view content);

  Platform& platform_;
  std::unique_ptr<FileLock> lock_;
  std::optional<unsigned> user_;
  // The tally ReadTally() read, open until its replacement carries what it
  // keeps of it; its ACL; and why it could not be opened to write, if it
  // could not.
  std::unique_ptr<File> tally_;
  std::optional<std::string> tally_acl_;
  std::optional<SystemError> tally_unwritable_;
};

// Returns the bytes of the tally that are read (Step::kOpeningTally, then
// Step::kReadingTally), and keeps the tally open for ReplaceTally(). Raises
// "File not found" if there is none (IsMissing()), "Overflow" when the file
// goes on past kMaxTallyBytes and its eighth item has not ended within them.
std::string ReadTally(TallyLock& lock);

// Returns whether `error` says that there is no tally: its open found no such
// name. A failure after the tally was found never says so.
bool IsMissing(const RunTimeError& error);

// Replaces the tally with `content`, as FileToReplace does; what the new one
// keeps is taken from the tally ReadTally() read. Where there was none, the
// new tally is fresh, and replaces nothing that stands there meanwhile.
void ReplaceTally(TallyLock& lock, std::string_view content);

// A file that the run replaces whole (the chart), judged once, as the run
// found it: what the new file keeps of it is what that one open showed.
//
// The replacement never writes into a file that is there: it writes the
// content to the scratch file, syncs it, renames it over the name, checks
// that the name holds what it wrote, and syncs the directory. The new file
// keeps the old one's access ACL, group, and owner where the run is root's,
// and its permission bits, never a setuid, setgid or sticky bit; where this
// user may not give them, the run ends before the rename. A fresh file (no
// file there before) gets the mode 0666 less the umask, and, in a directory
// that others than its owner may write, the directory's group and read and
// write for that group: no node is shut out by another's umask. A failure up
// to the rename leaves the old file as it was and no scratch file; one after
// it leaves the new file in place, not yet known to be on the disk.
class FileToReplace {
 public:
  // What stands under `name` now is judged (steps.carry): an old file with
  // no write permission bit is read-only for every user, root included, and
  // raises "Path/File access error", as one this user may not write or
  // that the directory's rules refuse. A directory is refused, and so is
  // a link, FIFO, socket or device, unless `replaces_non_files`: then it is
  // replaced by a fresh file, neither read nor carried from.
  FileToReplace(TallyLock& lock, std::string name, const ReplaceSteps& steps,
                bool replaces_non_files);
  FileToReplace(const FileToReplace&) = delete;
  FileToReplace& operator=(const FileToReplace&) = delete;

  void Replace(std::string_view content);

 private:
  TallyLock& lock_;
  std::string name_;
  ReplaceSteps steps_;
  std::optional<Carried> carried_;  // nothing for a fresh file
  bool replaces_ = false;           // something stands under the name
};

}  // namespace daychart

#endif  // DAYCHART_SHARED_TALLY_FILE_H_
