#include "shared/run_time_error.h"

#include <cerrno>
#include <cstdint>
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
    case kFileAlreadyOpen:
      return "File already open";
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

int CodeForErrno(int err, FileOperation operation) {
  const bool open_to_read = operation == FileOperation::kPathToRead;
  const bool open_to_write = operation == FileOperation::kPathToWrite;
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
      return kDeviceIoError;
    case ENOMEM:
      return kOutOfMemory;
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

namespace {

// The file part of the location: a 16-bit hash of the source file's base name,
// so that it stays the same wherever the project is built.
unsigned FileNumber(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  uint32_t hash = 2166136261u;  // FNV-1a
  for (const char c : path) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  }
  return (hash >> 16) ^ (hash & 0xFFFFu);
}

}  // namespace

RunTimeError::RunTimeError(int code, int sys_errno, const char* file, int line)
    : code_(code), sys_errno_(sys_errno) {
  std::snprintf(location_, sizeof location_, "%04X:%04X", FileNumber(file),
                static_cast<unsigned>(line) & 0xFFFFu);
}

const char* RunTimeError::what() const noexcept { return MessageFor(code_); }

RunTimeError RunTimeError::FromErrno(int err, FileOperation operation,
                                     const char* file, int line) {
  return RunTimeError(CodeForErrno(err, operation), err, file, line);
}

}  // namespace daychart
