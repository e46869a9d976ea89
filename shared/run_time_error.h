// The one error type of both programs. Every failing file, number or console
// operation raises a RunTimeError; nothing reports failure through a return
// value. Uncaught, it reaches the program end (program_end.h), which prints
// the run-time error report and exits with the error's code.

#ifndef DAYCHART_SHARED_RUN_TIME_ERROR_H_
#define DAYCHART_SHARED_RUN_TIME_ERROR_H_

#include <stdexcept>
#include <string>

namespace daychart {

// The codes the programs can raise; MessageFor() gives their texts.
enum ErrorCode : int {
  kOverflow = 6,
  kOutOfMemory = 7,
  kFileNotFound = 53,
  kFileAlreadyOpen = 55,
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

// What a failing system call was doing, which decides how its errno reads.
enum class FileOperation {
  kOpenToRead,
  kOpenToWrite,  // also creating, renaming and removing a directory entry
  kTransfer,     // read, write, sync or close of an open file
};

// Returns the error code that `err` (an errno value) means for `operation`.
int CodeForErrno(int err, FileOperation operation);

class RunTimeError : public std::runtime_error {
 public:
  // `sys_errno` is the errno behind the error, 0 when no system call failed.
  // `file` and `line` name the raising statement in the report.
  explicit RunTimeError(int code, int sys_errno = 0,
                        const char* file = __builtin_FILE(),
                        int line = __builtin_LINE());

  // Returns the error for a system call that failed with `err`.
  static RunTimeError FromErrno(int err, FileOperation operation,
                                const char* file = __builtin_FILE(),
                                int line = __builtin_LINE());

  int code() const { return code_; }
  int sys_errno() const { return sys_errno_; }

  // Returns the place of the raising statement as "XXXX:YYYY" in upper-case
  // hex: a number for the source file, then its line.
  const std::string& location() const { return location_; }

 private:
  int code_;
  int sys_errno_;
  std::string location_;
};

}  // namespace daychart

#endif  // DAYCHART_SHARED_RUN_TIME_ERROR_H_
