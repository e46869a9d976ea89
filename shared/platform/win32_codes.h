// What the Windows platform reads from the numbers that Win32 gives it: the
// run-time error of a Win32 error code, the mode of a file's attributes, and
// whether a name opened without following reparse points is a file to use.
// Plain numbers in, so that these tables are built and tested on every
// system; windows_platform.cc checks the numbers against <windows.h>.

#ifndef DAYCHART_SHARED_PLATFORM_WIN32_CODES_H_
#define DAYCHART_SHARED_PLATFORM_WIN32_CODES_H_

#include "shared/platform/system_error.h"

namespace daychart {

namespace win32 {

// Win32 error codes (GetLastError()).
inline constexpr unsigned long kInvalidFunction = 1;
inline constexpr unsigned long kFileNotFound = 2;
inline constexpr unsigned long kPathNotFound = 3;
inline constexpr unsigned long kTooManyOpenFiles = 4;
inline constexpr unsigned long kAccessDenied = 5;
inline constexpr unsigned long kNotEnoughMemory = 8;
inline constexpr unsigned long kOutOfMemory = 14;
inline constexpr unsigned long kInvalidDrive = 15;
inline constexpr unsigned long kWriteProtect = 19;
inline constexpr unsigned long kNotReady = 21;
inline constexpr unsigned long kCrc = 23;
inline constexpr unsigned long kSeek = 25;
inline constexpr unsigned long kNotDosDisk = 26;
inline constexpr unsigned long kSectorNotFound = 27;
inline constexpr unsigned long kWriteFault = 29;
inline constexpr unsigned long kReadFault = 30;
inline constexpr unsigned long kGenFailure = 31;
inline constexpr unsigned long kSharingViolation = 32;
inline constexpr unsigned long kLockViolation = 33;
inline constexpr unsigned long kWrongDisk = 34;
inline constexpr unsigned long kHandleDiskFull = 39;
inline constexpr unsigned long kNotSupported = 50;
inline constexpr unsigned long kBadNetPath = 53;
inline constexpr unsigned long kDevNotExist = 55;
inline constexpr unsigned long kUnexpectedNetError = 59;
inline constexpr unsigned long kNetNameDeleted = 64;
inline constexpr unsigned long kBadNetName = 67;
inline constexpr unsigned long kFileExists = 80;
inline constexpr unsigned long kInvalidParameter = 87;
inline constexpr unsigned long kDiskFull = 112;
inline constexpr unsigned long kCallNotImplemented = 120;
inline constexpr unsigned long kInvalidName = 123;
inline constexpr unsigned long kAlreadyExists = 183;
inline constexpr unsigned long kFilenameExcedRange = 206;
inline constexpr unsigned long kDirectory = 267;
inline constexpr unsigned long kDeletePending = 303;
inline constexpr unsigned long kFileInvalid = 1006;
inline constexpr unsigned long kNoMediaInDrive = 1112;
inline constexpr unsigned long kIoDevice = 1117;
inline constexpr unsigned long kUserMappedFile = 1224;
inline constexpr unsigned long kDiskQuotaExceeded = 1295;
inline constexpr unsigned long kFileCorrupt = 1392;
inline constexpr unsigned long kDiskCorrupt = 1393;
inline constexpr unsigned long kNoSystemResources = 1450;
inline constexpr unsigned long kCantAccessFile = 1920;
inline constexpr unsigned long kCantResolveFilename = 1921;

// File attributes.
inline constexpr unsigned long kReadOnlyAttribute = 0x1;
inline constexpr unsigned long kDirectoryAttribute = 0x10;
inline constexpr unsigned long kReparsePointAttribute = 0x400;

// Reparse tags.
inline constexpr unsigned long kSymlinkTag = 0xA000000C;
inline constexpr unsigned long kMountPointTag = 0xA0000003;  // a junction
inline constexpr unsigned long kUnixSocketTag = 0x80000023;
inline constexpr unsigned long kWslFifoTag = 0x80000024;
inline constexpr unsigned long kWslCharacterDeviceTag = 0x80000025;
inline constexpr unsigned long kWslBlockDeviceTag = 0x80000026;

}  // namespace win32

// Returns the errno that stands for the Win32 error `error`: the rules above
// the platform read errno values (ENOENT for a missing file), so a Windows
// failure carries the one that a POSIX system would give for it, and -1,
// which is none, for an error that means nothing more to them.
int ErrnoForWin32Error(unsigned long error);

// Returns the mode that stands for a file's `attributes`: no write bits with
// the read-only attribute, all of them without.
unsigned ModeForAttributes(unsigned long attributes);

// What a name opened without following reparse points turned out to be.
enum class Opened {
  kFile,          // a file to use through this handle
  kReparsedFile,  // a file that a filter serves (a cloud placeholder, a
                  // deduplicated file): to be opened again as usual
  kDirectory,
  kLink,   // a link or a junction, whatever it points to
  kOther,  // a socket, a FIFO or a device of WSL
};

// Returns what a name with `attributes` and, for a reparse point,
// `reparse_tag` is. A name surrogate of any kind is a link: it stands for
// another file.
Opened WhatWasOpened(unsigned long attributes, unsigned long reparse_tag);

}  // namespace daychart

#endif  // DAYCHART_SHARED_PLATFORM_WIN32_CODES_H_
