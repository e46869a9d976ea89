// The one error type of both programs. Every failing file, number or console
// operation raises a RunTimeError; nothing reports failure through a return
// value. Uncaught, it reaches the program end (program_end.h), which prints
// the run-time error report and exits with the error's code.

#ifndef DAYCHART_SHARED_RUN_TIME_ERROR_H_
#define DAYCHART_SHARED_RUN_TIME_ERROR_H_

#include <exception>
#include <string_view>

#include "shared/platform/system_error.h"

namespace daychart {

// The codes the programs can raise; MessageFor() gives their texts.
enum ErrorCode : int {
  kOverflow = 6,
  kOutOfMemory = 7,
  kFileNotFound = 53,
  kDeviceIoError = 57,
  kDiskFull = 61,
  kInputPastEnd = 62,
  kTooManyFiles = 67,
  kDeviceUnavailable = 68,
  kPermissionDenied = 70,
  kDiskNotReady = 71,
  kDiskMediaError = 72,
  kPathFileAccessError = 75,
  kPathNotFound = 76,
};

// Returns the message text of `code`, e.g. "Disk full" for 61.
const char* MessageFor(int code);

// What a failing platform call was doing, which decides how its errno reads.
enum class Operation {
  kFindingToRead,  // opening an existing file to read it
  kNaming,         // opening to write, creating, renaming or removing a name,
                   // learning what the directory is mounted from, opening
                   // it or the lock file
  kUsingOpenFile,  // anything done with an open file: its status, read,
                   // write, sync, close, change of its mode, owner or ACL
};

// Returns the operation that `call` performs.
Operation OperationOf(Call call);

// Returns the error code that `err` (an errno value) means for `operation`.
int CodeForErrno(int err, Operation operation);

// The steps a run can fail in, each with its own address in the report: the
// same in every build and on every system, whichever call of the step failed.
// The value is the address's offset.
// clang-format off
enum class Step : unsigned {
  kReadingClock     = 0x0010,  // TICKLOG: the time of day
  kCheckingMount    = 0x0018,  // who mounted the current directory
  kLocking          = 0x0020,  // waiting for and taking DAYCHART.LCK
  kReadingDate      = 0x0030,  // DAYCHART: the date of the title
  kOpeningChart     = 0x0040,  // DAYCHART.ANS, opened to be written anew
  kWritingChart     = 0x0048,
  kSavingChart      = 0x0050,  // its bytes and its name on the disk
  kCheckingChart    = 0x0058,  // DAYCHART.ANS found to be the chart written
  kOpeningTally     = 0x0060,  // looking DAYCHART.DAT up to read it
  kReadingTally     = 0x0068,  // its bytes and its eight counts
  kRemovingScratch  = 0x0070,  // a DAYCHART.TMP left over
  kCarrying         = 0x0078,  // what the new tally keeps of the old one
  kWritingScratch   = 0x0080,  // the new tally, as DAYCHART.TMP
  kReplacingTally   = 0x0088,  // renaming it over DAYCHART.DAT
  kCheckingTally    = 0x008C,  // DAYCHART.DAT found to be the tally written
  kSyncingDirectory = 0x0090,  // the new name on the disk
  kOutlasted        = 0x00E0,  // the run outlasted its time, wherever it was
  kAnywhere         = 0x00F0,  // no memory left, wherever it ran out
};
// clang-format on

// Holds no memory of its own, so that it can still be raised and reported
// when there is none left.
class RunTimeError : public std::exception {
 public:
  // `sys_errno` is the errno behind the error, 0 when no system call failed.
  RunTimeError(int code, Step step, int sys_errno = 0);

  // Returns the error that `failure` of the platform means in `step`.
  static RunTimeError From(const SystemError& failure, Step step);

  // Returns the error's message text.
  const char* what() const noexcept override;
  int code() const { return code_; }
  Step step() const { return step_; }
  int sys_errno() const { return sys_errno_; }

  // Returns the place of the step in the report, "XXXX:YYYY" in upper-case
  // hex.
  std::string_view location() const { return location_; }

 private:
  int code_;
  Step step_;
  int sys_errno_;
  char location_[10];
};

// Runs `action`, which calls the platform, and returns what it returns; a
// failure of the system in it is raised as the run-time error of `step`.
template <typename Action>
decltype(auto) AtStep(Step step, Action&& action) {
  try {
    return action();
  } catch (const SystemError& failure) {
    throw RunTimeError::From(failure, step);
  }
}

}  // namespace daychart

#endif  // DAYCHART_SHARED_RUN_TIME_ERROR_H_
