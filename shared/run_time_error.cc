#include "shared/run_time_error.h"

#include <cerrno>
#include <cstdio>

namespace daychart {

const char* MessageFor(int code) {
  switch (code) {
    case kOverflow:
      return "Overflow";
    case kOutOfMemory:
      return "Out of memory";
    case kFileNotFound:
      return "File not found";
    case kDeviceIoError:
      return "Device I/O error";
    case kDiskFull:
      return "Disk full";
    case kInputPastEnd:
      return "Input past end of file";
    case kTooManyFiles:
      return "Too many files";
    case kDeviceUnavailable:
      return "Device unavailable";
    case kPermissionDenied:
      return "Permission denied";
    case kDiskNotReady:
      return "Disk not ready";
    case kDiskMediaError:
      return "Disk-media error";
    case kPathFileAccessError:
      return "Path/File access error";
    case kPathNotFound:
      return "Path not found";
  }
  return "Unprintable error";
}

Operation OperationOf(Call call) {
  switch (call) {
    case Call::kOpenToRead:
      return Operation::kFindingToRead;
    case Call::kOpenToWrite:
    case Call::kCreate:
    case Call::kRename:
    case Call::kRemove:
    case Call::kDirectoryMount:
    case Call::kOpenDirectory:
    case Call::kLock:
      return Operation::kNaming;
    case Call::kStatus:
    case Call::kRead:
    case Call::kWrite:
    case Call::kSync:
    case Call::kAccessAcl:
    case Call::kSetAccessAcl:
    case Call::kSetAttributes:
    case Call::kClose:
    case Call::kSyncDirectory:
    case Call::kLocalTime:
    case Call::kLocalDate:
    case Call::kWatchdog:
      break;
  }
  return Operation::kUsingOpenFile;
}

int CodeForErrno(int err, Operation operation) {
  const bool open_to_read = operation == Operation::kFindingToRead;
  const bool open_to_write = operation == Operation::kNaming;
  switch (err) {
    case ENOENT:
      return open_to_read    ? kFileNotFound
             : open_to_write ? kPathNotFound
                             : kPathFileAccessError;
    case ENOTDIR:
    case ENAMETOOLONG:
      return open_to_read || open_to_write ? kPathNotFound
                                           : kPathFileAccessError;
    case EACCES:
    case EPERM:
    case EISDIR:
    case ELOOP:   // a link where a file must be
    case EEXIST:  // something already under a name that must be new
      return kPathFileAccessError;
    // A read-only disk, or a file some other process holds.
    case EROFS:
    case ETXTBSY:
    case EBUSY:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN  // as on Windows
    case EWOULDBLOCK:
#endif
      return kPermissionDenied;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return open_to_read    ? kFileNotFound
             : open_to_write ? kTooManyFiles
                             : kDiskFull;
    case EIO:
    // What network and FUSE file systems say of a call that may not have
    // reached the disk.
    case ESTALE:
    case EREMOTEIO:
    case ETIMEDOUT:
    case ENOTCONN:
    case EINTR:
      return kDeviceIoError;
    case ENOMEM:
      return kOutOfMemory;
    case EOVERFLOW:  // a clock with no local time, a file past any size
      return kOverflow;
    // Opening a FIFO nobody reads, or a device, where a file must be.
    case ENXIO:
    case ENODEV:
      return open_to_read || open_to_write ? kPathFileAccessError
                                           : kDeviceUnavailable;
    case ENOMEDIUM:
      return kDiskNotReady;
    case EMEDIUMTYPE:
      return kDiskMediaError;
  }
  // EMFILE, ENFILE and whatever else: no handle, or no entry to be had.
  return open_to_read    ? kFileNotFound
         : open_to_write ? kTooManyFiles
                         : kPathFileAccessError;
}

RunTimeError::RunTimeError(int code, Step step, int sys_errno)
    : code_(code), step_(step), sys_errno_(sys_errno) {
  // One segment for the whole program, as a small one has.
  std::snprintf(location_, sizeof location_, "1000:%04X",
                static_cast<unsigned>(step));
}

const char* RunTimeError::what() const noexcept { return MessageFor(code_); }

RunTimeError RunTimeError::From(const SystemError& failure, Step step) {
  return RunTimeError(CodeForErrno(failure.err, OperationOf(failure.call)),
                      step, failure.err);
}

}  // namespace daychart
