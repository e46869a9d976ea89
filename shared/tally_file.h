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

// Returns the lock on the tally, held until it is destroyed (Step::kLocking).
// Raises "Permission denied" when it is not had within kLockWaitSeconds.
std::unique_ptr<FileLock> LockTally(Platform& platform);

// Returns the bytes of the tally that are read (Step::kOpeningTally, then
// Step::kReadingTally). Raises "File not found" if there is none
// (IsMissing()), "Overflow" when the file goes on past kMaxTallyBytes and its
// eighth item has not ended within them.
std::string ReadTally(Platform& platform, const FileLock& lock);

// Returns whether `error` says that there is no tally: its open found no such
// name. A failure after the tally was found never says so.
bool IsMissing(const RunTimeError& error);

// The steps of one file's replacement, whose addresses a failure reports.
struct ReplaceSteps {
  Step remove;  // a leftover scratch file removed
  Step carry;   // what the new file keeps of the old one learnt
  Step write;   // the scratch file written and synced
  Step rename;  // renamed over the file
  Step sync;    // the directory synced
};
inline constexpr ReplaceSteps kTallySteps = {
    Step::kRemovingScratch, Step::kCarrying, Step::kWritingScratch,
    Step::kReplacingTally, Step::kSyncingDirectory};
inline constexpr ReplaceSteps kChartSteps = {
    Step::kRemovingScratch, Step::kOpeningChart, Step::kWritingChart,
    Step::kSavingChart, Step::kSavingChart};

// Replaces `name` with `content` whole, so that nothing is ever written into
// a file that is there: writes it to the scratch file, syncs it, renames it
// over `name` and syncs the directory. The new file keeps the old one's
// access ACL, owner and group where this user may give them, and its
// permission bits, never a setuid, setgid or sticky bit. An old file with no
// write permission bit is read-only for every user, root included: it raises
// "Path/File access error" and stays. A failure up to the rename leaves the
// file as it was and no scratch file; one as the directory is synced after it
// leaves the new file in place, not yet known to be on the disk.
void ReplaceFile(Platform& platform, const FileLock& lock,
                 const std::string& name, std::string_view content,
                 const ReplaceSteps& steps);

// Replaces the tally with `content`, as ReplaceFile() does.
void ReplaceTally(Platform& platform, const FileLock& lock,
                  std::string_view content);

}  // namespace daychart

#endif  // DAYCHART_SHARED_TALLY_FILE_H_
