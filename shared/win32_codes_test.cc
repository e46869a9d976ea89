#include "shared/win32_codes.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace daychart {
namespace {

TEST(Win32CodesTest, ErrorTable) {
  static const struct {
    unsigned long error;
    int open_to_read, open_to_write, transfer;
  } cases[] = {
      {2, 53, 76, 75},     // ERROR_FILE_NOT_FOUND
      {3, 76, 76, 75},     // ERROR_PATH_NOT_FOUND
      {15, 76, 76, 75},    // ERROR_INVALID_DRIVE
      {53, 76, 76, 75},    // ERROR_BAD_NETPATH
      {67, 76, 76, 75},    // ERROR_BAD_NET_NAME
      {123, 76, 76, 75},   // ERROR_INVALID_NAME
      {206, 76, 76, 75},   // ERROR_FILENAME_EXCED_RANGE
      {5, 75, 75, 75},     // ERROR_ACCESS_DENIED
      {1920, 75, 75, 75},  // ERROR_CANT_ACCESS_FILE
      {1921, 75, 75, 75},  // ERROR_CANT_RESOLVE_FILENAME
      {303, 75, 75, 75},   // ERROR_DELETE_PENDING
      {80, 75, 75, 75},    // ERROR_FILE_EXISTS
      {183, 75, 75, 75},   // ERROR_ALREADY_EXISTS
      {19, 70, 70, 70},    // ERROR_WRITE_PROTECT
      {32, 70, 70, 70},    // ERROR_SHARING_VIOLATION
      {33, 70, 70, 70},    // ERROR_LOCK_VIOLATION
      {1224, 70, 70, 70},  // ERROR_USER_MAPPED_FILE
      {39, 53, 67, 61},    // ERROR_HANDLE_DISK_FULL
      {112, 53, 67, 61},   // ERROR_DISK_FULL
      {1295, 53, 67, 61},  // ERROR_DISK_QUOTA_EXCEEDED
      {4, 53, 67, 75},     // ERROR_TOO_MANY_OPEN_FILES
      {8, 7, 7, 7},        // ERROR_NOT_ENOUGH_MEMORY
      {14, 7, 7, 7},       // ERROR_OUTOFMEMORY
      {1450, 7, 7, 7},     // ERROR_NO_SYSTEM_RESOURCES
      {23, 57, 57, 57},    // ERROR_CRC
      {29, 57, 57, 57},    // ERROR_WRITE_FAULT
      {30, 57, 57, 57},    // ERROR_READ_FAULT
      {31, 57, 57, 57},    // ERROR_GEN_FAILURE
      {1117, 57, 57, 57},  // ERROR_IO_DEVICE
      {64, 57, 57, 57},    // ERROR_NETNAME_DELETED
      {55, 75, 75, 68},    // ERROR_DEV_NOT_EXIST
      {21, 71, 71, 71},    // ERROR_NOT_READY
      {1112, 71, 71, 71},  // ERROR_NO_MEDIA_IN_DRIVE
      {34, 72, 72, 72},    // ERROR_WRONG_DISK
      {26, 72, 72, 72},    // ERROR_NOT_DOS_DISK
      {50, 53, 67, 75},    // ERROR_NOT_SUPPORTED
      {6, 53, 67, 75},     // ERROR_INVALID_HANDLE: whatever else
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "Win32 error " << c.error);
    EXPECT_EQ(c.open_to_read,
              CodeForWin32Error(c.error, FileOperation::kPathToRead));
    EXPECT_EQ(c.open_to_write,
              CodeForWin32Error(c.error, FileOperation::kPathToWrite));
    EXPECT_EQ(c.transfer, CodeForWin32Error(c.error, FileOperation::kOpenFile));
  }
}

// The rules above the platform read these errno values.
TEST(Win32CodesTest, CarriesTheErrnoTheRulesRead) {
  const RunTimeError missing =
      FromWin32Error(win32::kFileNotFound, FileOperation::kPathToRead);
  EXPECT_EQ(kFileNotFound, missing.code());
  EXPECT_EQ(ENOENT, missing.sys_errno());
  // A missing folder on the way is no missing tally.
  EXPECT_NE(ENOENT, ErrnoForWin32Error(win32::kPathNotFound));
  // Only these fail a run whose new tally stands.
  EXPECT_EQ(EIO, ErrnoForWin32Error(win32::kWriteFault));
  EXPECT_EQ(ENOSPC, ErrnoForWin32Error(win32::kDiskFull));
  EXPECT_EQ(EDQUOT, ErrnoForWin32Error(win32::kDiskQuotaExceeded));
  // A file system that cannot flush a directory says so.
  for (const unsigned long error :
       {win32::kInvalidFunction, win32::kInvalidParameter, win32::kNotSupported,
        win32::kCallNotImplemented}) {
    EXPECT_EQ(EINVAL, ErrnoForWin32Error(error)) << error;
  }
  EXPECT_EQ(EEXIST, ErrnoForWin32Error(win32::kFileExists));
  EXPECT_EQ(EACCES, ErrnoForWin32Error(win32::kAccessDenied));
}

TEST(Win32CodesTest, ReadOnlyAttributeIsAModeWithoutWriteBits) {
  EXPECT_EQ(0666u, ModeForAttributes(0x20));  // archive
  EXPECT_EQ(0666u, ModeForAttributes(0x80));  // normal
  EXPECT_EQ(0444u, ModeForAttributes(0x21));
  EXPECT_EQ(0444u, ModeForAttributes(0x01));
}

TEST(Win32CodesTest, WhatWasOpened) {
  static const struct {
    const char* what;
    unsigned long attributes, tag;
    Opened opened;
  } cases[] = {
      {"plain file", 0x20, 0, Opened::kFile},
      {"read-only file", 0x21, 0, Opened::kFile},
      {"tag without the attribute", 0x20, 0xA000000C, Opened::kFile},
      {"directory", 0x10, 0, Opened::kRefused},
      {"symbolic link to a file", 0x420, 0xA000000C, Opened::kRefused},
      {"symbolic link to a folder", 0x410, 0xA000000C, Opened::kRefused},
      {"junction", 0x410, 0xA0000003, Opened::kRefused},
      {"WSL symbolic link", 0x420, 0xA000001D, Opened::kRefused},
      {"Unix socket", 0x420, 0x80000023, Opened::kRefused},
      {"WSL FIFO", 0x420, 0x80000024, Opened::kRefused},
      {"WSL character device", 0x420, 0x80000025, Opened::kRefused},
      {"WSL block device", 0x420, 0x80000026, Opened::kRefused},
      {"cloud placeholder", 0x420, 0x9000001A, Opened::kReparsedFile},
      {"deduplicated file", 0x420, 0x80000013, Opened::kReparsedFile},
      {"hierarchical storage", 0x420, 0xC0000004, Opened::kReparsedFile},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.opened, WhatWasOpened(c.attributes, c.tag)) << c.what;
  }
}

}  // namespace
}  // namespace daychart
