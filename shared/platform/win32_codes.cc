#include "shared/platform/win32_codes.h"

#include <cerrno>

namespace daychart {

int ErrnoForWin32Error(unsigned long error) {
  switch (error) {
    case win32::kFileNotFound:
      return ENOENT;
    // A folder on the way, a drive or a share that is not there.
    case win32::kPathNotFound:
    case win32::kInvalidDrive:
    case win32::kBadNetPath:
    case win32::kBadNetName:
    case win32::kInvalidName:
    case win32::kDirectory:
      return ENOTDIR;
    case win32::kFilenameExcedRange:
      return ENAMETOOLONG;
    case win32::kAccessDenied:
    case win32::kCantAccessFile:
    case win32::kDeletePending:
      return EACCES;
    case win32::kCantResolveFilename:  // links in a loop
      return ELOOP;
    case win32::kFileExists:
    case win32::kAlreadyExists:
      return EEXIST;
    case win32::kWriteProtect:
      return EROFS;
    // Held by another program: open without sharing, locked, mapped.
    case win32::kSharingViolation:
    case win32::kUserMappedFile:
      return EBUSY;
    case win32::kLockViolation:
      return EAGAIN;
    case win32::kHandleDiskFull:
    case win32::kDiskFull:
      return ENOSPC;
    case win32::kDiskQuotaExceeded:
      return EDQUOT;
    case win32::kTooManyOpenFiles:
      return EMFILE;
    case win32::kNotEnoughMemory:
    case win32::kOutOfMemory:
    case win32::kNoSystemResources:
      return ENOMEM;
    case win32::kCrc:
    case win32::kSeek:
    case win32::kSectorNotFound:
    case win32::kWriteFault:
    case win32::kReadFault:
    case win32::kGenFailure:
    case win32::kIoDevice:
    case win32::kFileInvalid:
    case win32::kFileCorrupt:
    case win32::kDiskCorrupt:
    case win32::kNetNameDeleted:
    case win32::kUnexpectedNetError:
      return EIO;
    case win32::kDevNotExist:
      return ENODEV;
    case win32::kNotReady:
    case win32::kNoMediaInDrive:
      return ENOMEDIUM;
    case win32::kNotDosDisk:
    case win32::kWrongDisk:
      return EMEDIUMTYPE;
    // What a system or file system that cannot do it says: a directory's
    // flush, a rename with POSIX semantics.
    case win32::kInvalidFunction:
    case win32::kInvalidParameter:
    case win32::kNotSupported:
    case win32::kCallNotImplemented:
      return EINVAL;
  }
  // Not an errno, so that it reads as "whatever else" in the table.
  return -1;
}

unsigned ModeForAttributes(unsigned long attributes) {
  return (attributes & win32::kReadOnlyAttribute) != 0 ? 0444u : 0666u;
}

Opened WhatWasOpened(unsigned long attributes, unsigned long reparse_tag) {
  constexpr unsigned long kNameSurrogateBit = 0x20000000;
  const bool reparse_point = (attributes & win32::kReparsePointAttribute) != 0;
  if (reparse_point && (reparse_tag & kNameSurrogateBit) != 0) {
    return Opened::kLink;  // to a folder too
  }
  if ((attributes & win32::kDirectoryAttribute) != 0) return Opened::kDirectory;
  if (!reparse_point) return Opened::kFile;
  switch (reparse_tag) {
    case win32::kUnixSocketTag:
    case win32::kWslFifoTag:
    case win32::kWslCharacterDeviceTag:
    case win32::kWslBlockDeviceTag:
      return Opened::kOther;
  }
  return Opened::kReparsedFile;
}

}  // namespace daychart
