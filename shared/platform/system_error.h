// How the platform says that the system refused it something: which of its
// calls failed, and the errno behind it. What that means to the user (the
// run-time error, and the step of the run whose address the report names)
// is decided above the platform, in shared/run_time_error.h.

#ifndef DAYCHART_SHARED_PLATFORM_SYSTEM_ERROR_H_
#define DAYCHART_SHARED_PLATFORM_SYSTEM_ERROR_H_

#include <cerrno>
#include <exception>

// MinGW's C library lacks these; the Windows platform reports them for the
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
#ifndef ESTALE
#define ESTALE 1004
#endif
#ifndef EREMOTEIO
#define EREMOTEIO 1005
#endif

namespace daychart {

// Every call of the platform (platform.h), by what it does.
enum class Call {
  kOpenToRead,   // OpenFile(kToRead): looking the name up
  kOpenToWrite,  // OpenFile(kToWrite or kToReadAndWrite): the same
  kCreate,       // CreateFile()
  kStatus,       // learning what an opened name is, in any open
  kRead,
  kWrite,
  kSync,
  kAccessAcl,
  kSetAccessAcl,
  kSetAttributes,
  kClose,
  kRename,
  kRemove,
  kDirectoryMount,  // learning who mounted the current directory's file system
  kOpenDirectory,
  kSyncDirectory,
  kLock,  // opening the lock file and waiting for its lock
  kLocalTime,
  kLocalDate,
  kWatchdog,  // arming the watchdog
};

// Raised by every platform call that fails. `err` is an errno value; a
// Windows error carries the errno that stands for it (win32_codes.h).
// Besides what the system says, the platform reports:
// - ELOOP for a link, EISDIR for a directory and ENXIO for anything else
//   that is not a regular file, where a regular file must be;
// - ENOSPC for a write that stores nothing;
// - EWOULDBLOCK for a lock whose wait ran out, and EBUSY for a rename that
//   another program's handle kept refusing (Windows);
// - EOVERFLOW for a clock with no local time;
// - ENOMEM for a watchdog that found no thread to be had.
struct SystemError : std::exception {
  SystemError(Call failed, int errno_value) : call(failed), err(errno_value) {}
  const char* what() const noexcept override { return "system call failed"; }

  Call call;
  int err;
};

}  // namespace daychart

#endif  // DAYCHART_SHARED_PLATFORM_SYSTEM_ERROR_H_
