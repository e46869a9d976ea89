#include "shared/run_time_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <regex>

namespace daychart {
namespace {

TEST(RunTimeErrorTest, ErrnoTable) {
  static const struct {
    int err;
    int open_to_read, open_to_write, transfer;
  } cases[] = {
      {ENOENT, 53, 76, 75},    {EACCES, 75, 75, 75},
      {EPERM, 75, 75, 75},     {EISDIR, 75, 75, 75},
      {ELOOP, 75, 75, 75},     {EROFS, 70, 70, 70},
      {ETXTBSY, 70, 70, 70},   {EMFILE, 53, 67, 75},
      {ENFILE, 53, 67, 75},    {ENOSPC, 53, 67, 61},
      {EDQUOT, 53, 67, 61},    {EFBIG, 53, 67, 61},
      {EIO, 57, 57, 57},       {ENOMEM, 7, 7, 7},
      {ENOTDIR, 76, 76, 75},   {ENAMETOOLONG, 76, 76, 75},
      {ENXIO, 75, 75, 68},     {ENODEV, 75, 75, 68},
      {EEXIST, 75, 75, 75},    {EWOULDBLOCK, 70, 70, 70},
      {ENOMEDIUM, 71, 71, 71}, {EMEDIUMTYPE, 72, 72, 72},
      {EINVAL, 53, 67, 75},    {EXDEV, 53, 67, 75},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "errno " << c.err);
    EXPECT_EQ(c.open_to_read, CodeForErrno(c.err, FileOperation::kPathToRead));
    EXPECT_EQ(c.open_to_write,
              CodeForErrno(c.err, FileOperation::kPathToWrite));
    EXPECT_EQ(c.transfer, CodeForErrno(c.err, FileOperation::kOpenFile));
  }
}

TEST(RunTimeErrorTest, CarriesCodeMessageAndErrno) {
  const RunTimeError error =
      RunTimeError::FromErrno(ENOSPC, FileOperation::kOpenFile);
  EXPECT_EQ(61, error.code());
  EXPECT_STREQ("Disk full", error.what());
  EXPECT_EQ(ENOSPC, error.sys_errno());
}

TEST(RunTimeErrorTest, EveryCodeHasItsMessage) {
  static const struct {
    int code;
    const char* message;
  } cases[] = {
      {6, "Overflow"},
      {7, "Out of memory"},
      {53, "File not found"},
      {55, "File already open"},
      {57, "Device I/O error"},
      {61, "Disk full"},
      {62, "Input past end of file"},
      {67, "Too many files"},
      {68, "Device unavailable"},
      {70, "Permission denied"},
      {71, "Disk not ready"},
      {72, "Disk-media error"},
      {75, "Path/File access error"},
      {76, "Path not found"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(c.message, MessageFor(c.code)) << c.code;
    EXPECT_STREQ(c.message, RunTimeError(c.code).what()) << c.code;
  }
}

TEST(RunTimeErrorTest, LocationNamesThePlace) {
  const RunTimeError first(kOverflow);
  const RunTimeError second(kOverflow);
  const std::regex form("[0-9A-F]{4}:[0-9A-F]{4}");
  const std::string location(first.location());
  EXPECT_TRUE(std::regex_match(location, form)) << location;
  EXPECT_NE(first.location(), second.location());
  EXPECT_EQ(first.location().substr(0, 4), second.location().substr(0, 4));
}

}  // namespace
}  // namespace daychart
