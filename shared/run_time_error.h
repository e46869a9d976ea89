// The one error type of both programs. Every failing file, number or console
// operation raises a RunTimeError; nothing reports failure through a return
// value. Uncaught, it reaches the program end (program_end.h), which prints
// the run-time error report and exits with the error's code.

#ifndef DAYCHART_SHARED_RUN_TIME_ERROR_H_
#define DAYCHART_SHARED_RUN_TIME_ERROR_H_

#include <cerrno>
#include <exception>
#include <string_view>

// MinGW's C library lacks these; the Windows platform raises them for the
// Win32 errors that mean the same. Beyond every errno it has.
#ifndef EDQUOT
#define EDQUOT 1001
#endif
#ifndef ENOMEDIUM
#define ENOMEDIUM 1002
#endif
#ifndef EMEDIUMTYPE
#define EMEDIUMTYPE 1003
#endif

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
  kPathToRead,   // opening an existing file to read it
  kPathToWrite,  // opening to write, creating, renaming or removing a name
  kOpenFile,     // anything done with an open file: read, write, sync,
                 // close, lock, change of its mode or owner
};

// Returns the error code that `err` (an errno value) means for `operation`.
int CodeForErrno(int err, FileOperation operation);

// Holds no memory of its own, so that it can still be raised and reported
// when there is none left.
class RunTimeError : public std::exception {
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

  // Returns the error's message text.
  const char* what() const noexcept override;
  int code() const { return code_; }
  int sys_errno() const { return sys_errno_; }

  // Returns the place of the raising statement as "XXXX:YYYY" in upper-case
  // hex: a number for the source file, then its line.
  std::string_view location() const { return location_; }

 private:
  int code_;
  int sys_errno_;
  char location_[10];
};

}  // namespace daychart

#endif  // DAYCHART_SHARED_RUN_TIME_ERROR_H_
