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
      {ENOENT, 53, 76, 75},        {EACCES, 75, 75, 75},
      {EPERM, 75, 75, 75},         {EISDIR, 75, 75, 75},
      {ELOOP, 75, 75, 75},         {EROFS, 70, 70, 70},
      {ETXTBSY, 70, 70, 70},       {EMFILE, 53, 67, 75},
      {ENFILE, 53, 67, 75},        {ENOSPC, 53, 67, 61},
      {EDQUOT, 53, 67, 61},        {EFBIG, 53, 67, 61},
      {EIO, 57, 57, 57},           {ENOMEM, 7, 7, 7},
      {ENOTDIR, 76, 76, 75},       {ENAMETOOLONG, 76, 76, 75},
      {ENXIO, 68, 68, 68},         {ENODEV, 68, 68, 68},
      {ENOMEDIUM, 71, 71, 71},     {EMEDIUMTYPE, 72, 72, 72},
      {EINVAL, 53, 67, 75},        {EXDEV, 53, 67, 75},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "errno " << c.err);
    EXPECT_EQ(c.open_to_read, CodeForErrno(c.err, FileOperation::kOpenToRead));
    EXPECT_EQ(c.open_to_write,
              CodeForErrno(c.err, FileOperation::kOpenToWrite));
    EXPECT_EQ(c.transfer, CodeForErrno(c.err, FileOperation::kTransfer));
  }
}

TEST(RunTimeErrorTest, CarriesCodeMessageAndErrno) {
  const RunTimeError error =
      RunTimeError::FromErrno(ENOSPC, FileOperation::kTransfer);
  EXPECT_EQ(61, error.code());
  EXPECT_STREQ("Disk full", error.what());
  EXPECT_EQ(ENOSPC, error.sys_errno());
  EXPECT_STREQ("Path/File access error", MessageFor(75));
  EXPECT_STREQ("Input past end of file", MessageFor(62));
}

TEST(RunTimeErrorTest, LocationNamesThePlace) {
  const RunTimeError first(kOverflow);
  const RunTimeError second(kOverflow);
  const std::regex form("[0-9A-F]{4}:[0-9A-F]{4}");
  EXPECT_TRUE(std::regex_match(first.location(), form)) << first.location();
  EXPECT_NE(first.location(), second.location());
  EXPECT_EQ(first.location().substr(0, 4), second.location().substr(0, 4));
}

}  // namespace
}  // namespace daychart
