#include "shared/platform/win32_codes.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace daychart {
namespace {

// The errno values the rules above the platform read.
TEST(Win32CodesTest, ErrorTable) {
  static const struct {
    unsigned long error;
    int err;
  } cases[] = {
      {2, ENOENT},          // ERROR_FILE_NOT_FOUND
      {3, ENOTDIR},         // ERROR_PATH_NOT_FOUND: no missing tally
      {15, ENOTDIR},        // ERROR_INVALID_DRIVE
      {53, ENOTDIR},        // ERROR_BAD_NETPATH
      {67, ENOTDIR},        // ERROR_BAD_NET_NAME
      {123, ENOTDIR},       // ERROR_INVALID_NAME
      {206, ENAMETOOLONG},  // ERROR_FILENAME_EXCED_RANGE
      {5, EACCES},          // ERROR_ACCESS_DENIED
      {1920, EACCES},       // ERROR_CANT_ACCESS_FILE
      {303, EACCES},        // ERROR_DELETE_PENDING
      {1921, ELOOP},        // ERROR_CANT_RESOLVE_FILENAME
      {80, EEXIST},         // ERROR_FILE_EXISTS
      {183, EEXIST},        // ERROR_ALREADY_EXISTS
      {19, EROFS},          // ERROR_WRITE_PROTECT
      {32, EBUSY},          // ERROR_SHARING_VIOLATION
      {1224, EBUSY},        // ERROR_USER_MAPPED_FILE
      {33, EAGAIN},         // ERROR_LOCK_VIOLATION
      {39, ENOSPC},         // ERROR_HANDLE_DISK_FULL
      {112, ENOSPC},        // ERROR_DISK_FULL
      {1295, EDQUOT},       // ERROR_DISK_QUOTA_EXCEEDED
      {4, EMFILE},          // ERROR_TOO_MANY_OPEN_FILES
      {8, ENOMEM},          // ERROR_NOT_ENOUGH_MEMORY
      {14, ENOMEM},         // ERROR_OUTOFMEMORY
      {1450, ENOMEM},       // ERROR_NO_SYSTEM_RESOURCES
      {23, EIO},            // ERROR_CRC
      {29, EIO},            // ERROR_WRITE_FAULT
      {30, EIO},            // ERROR_READ_FAULT
      {31, EIO},            // ERROR_GEN_FAILURE
      {1117, EIO},          // ERROR_IO_DEVICE
      {64, EIO},            // ERROR_NETNAME_DELETED
      {55, ENODEV},         // ERROR_DEV_NOT_EXIST
      {21, ENOMEDIUM},      // ERROR_NOT_READY
      {1112, ENOMEDIUM},    // ERROR_NO_MEDIA_IN_DRIVE
      {34, EMEDIUMTYPE},    // ERROR_WRONG_DISK
      {26, EMEDIUMTYPE},    // ERROR_NOT_DOS_DISK
      // A file system that cannot flush a folder or rename as POSIX does.
      {1, EINVAL},    // ERROR_INVALID_FUNCTION
      {87, EINVAL},   // ERROR_INVALID_PARAMETER
      {50, EINVAL},   // ERROR_NOT_SUPPORTED
      {120, EINVAL},  // ERROR_CALL_NOT_IMPLEMENTED
      {6, -1},        // ERROR_INVALID_HANDLE: whatever else
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err, ErrnoForWin32Error(c.error)) << "Win32 error " << c.error;
  }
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
      {"directory", 0x10, 0, Opened::kDirectory},
      {"symbolic link to a file", 0x420, 0xA000000C, Opened::kLink},
      {"symbolic link to a folder", 0x410, 0xA000000C, Opened::kLink},
      {"junction", 0x410, 0xA0000003, Opened::kLink},
      {"WSL symbolic link", 0x420, 0xA000001D, Opened::kLink},
      {"Unix socket", 0x420, 0x80000023, Opened::kOther},
      {"WSL FIFO", 0x420, 0x80000024, Opened::kOther},
      {"WSL character device", 0x420, 0x80000025, Opened::kOther},
      {"WSL block device", 0x420, 0x80000026, Opened::kOther},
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
