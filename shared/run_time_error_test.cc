/*
 * Checks how a failed system call becomes a run-time error, in the two stages the conversion
 * takes: the call selects an operation, and the operation with the errno selects a code. Tables
 * pin each stage by itself, and one test then runs both through RunTimeError::From(). The
 * remaining tables pin what a report shows, the step's address and the code's message. Expected
 * codes, addresses and texts are written as literals, so a changed enumerator value fails here
 * instead of passing unnoticed.
 */
#include "shared/run_time_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace daychart {
namespace {

// The last three rows, like EMFILE and ENFILE, have no case of their own in CodeForErrno() and
// take its final fallback; -1 stands for a value that is no errno at all.
TEST(RunTimeErrorTest, ErrnoTable) {
  static const struct {
    int err;
    // The codes expected for kFindingToRead, kNaming and kUsingOpenFile, in that order: ENOSPC
    // gives 53, 67 and 61.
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
      {EOVERFLOW, 6, 6, 6},    {ESTALE, 57, 57, 57},
      {EREMOTEIO, 57, 57, 57}, {ETIMEDOUT, 57, 57, 57},
      {ENOTCONN, 57, 57, 57},  {EINTR, 57, 57, 57},
      {EINVAL, 53, 67, 75},    {EXDEV, 53, 67, 75},
      {-1, 53, 67, 75},
  };
  for (const auto& c : cases) {
    // Names the errno in a failure of any of the three checks below, which otherwise show only the
    // codes.
    SCOPED_TRACE(testing::Message() << "errno " << c.err);
    EXPECT_EQ(c.open_to_read, CodeForErrno(c.err, Operation::kFindingToRead));
    EXPECT_EQ(c.open_to_write, CodeForErrno(c.err, Operation::kNaming));
    EXPECT_EQ(c.transfer, CodeForErrno(c.err, Operation::kUsingOpenFile));
  }
}

// Which column of the table each platform call reads.
TEST(RunTimeErrorTest, OperationOfEachCall) {
  static const struct {
    Call call;
    Operation operation;
  } cases[] = {
      {Call::kOpenToRead, Operation::kFindingToRead},
      {Call::kOpenToWrite, Operation::kNaming},
      {Call::kCreate, Operation::kNaming},
      {Call::kRename, Operation::kNaming},
      {Call::kRemove, Operation::kNaming},
      {Call::kDirectoryMount, Operation::kNaming},
      {Call::kOpenDirectory, Operation::kNaming},
      {Call::kLock, Operation::kNaming},
      {Call::kStatus, Operation::kUsingOpenFile},
      {Call::kRead, Operation::kUsingOpenFile},
      {Call::kWrite, Operation::kUsingOpenFile},
      {Call::kSync, Operation::kUsingOpenFile},
      {Call::kAccessAcl, Operation::kUsingOpenFile},
      {Call::kSetAccessAcl, Operation::kUsingOpenFile},
      {Call::kSetAttributes, Operation::kUsingOpenFile},
      {Call::kClose, Operation::kUsingOpenFile},
      {Call::kSyncDirectory, Operation::kUsingOpenFile},
      {Call::kLocalTime, Operation::kUsingOpenFile},
      {Call::kLocalDate, Operation::kUsingOpenFile},
      {Call::kWatchdog, Operation::kUsingOpenFile},
  };
  for (const auto& c : cases) {
    // The cast prints the call's number, which tells the failing row.
    EXPECT_EQ(c.operation, OperationOf(c.call)) << static_cast<int>(c.call);
  }
}

// ENOSPC from a write reads as 61 because kWrite maps to kUsingOpenFile; from kCreate the same
// errno would give 67.
TEST(RunTimeErrorTest, CarriesCodeMessageStepAndErrno) {
  const RunTimeError error = RunTimeError::From(
      SystemError(Call::kWrite, ENOSPC), Step::kWritingScratch);
  EXPECT_EQ(61, error.code());
  EXPECT_STREQ("Disk full", error.what());
  EXPECT_EQ(Step::kWritingScratch, error.step());
  // The errno must survive the conversion: several errnos share code 53 when opening to read, and
  // IsMissing() tells an absent tally from those by ENOENT.
  EXPECT_EQ(ENOSPC, error.sys_errno());
  // A missing name reads by the call that looked it up.
  EXPECT_EQ(53, RunTimeError::From(SystemError(Call::kOpenToRead, ENOENT),
                                   Step::kOpeningTally)
                    .code());
  // The same errno and step from a status call give 75, so IsMissing() does not take a failure
  // after the lookup for an absent tally.
  EXPECT_EQ(75, RunTimeError::From(SystemError(Call::kStatus, ENOENT),
                                   Step::kOpeningTally)
                    .code());
}

// The addresses that reports show and the manual pages list: one per step,
// whatever call of the step failed, in every build and on every system.
TEST(RunTimeErrorTest, AddressOfEachStep) {
  static const struct {
    Step step;
    const char* address;
  } cases[] = {
      {Step::kReadingClock, "1000:0010"},
      {Step::kLocking, "1000:0020"},
      {Step::kReadingDate, "1000:0030"},
      {Step::kOpeningChart, "1000:0040"},
      {Step::kWritingChart, "1000:0048"},
      {Step::kSavingChart, "1000:0050"},
      {Step::kOpeningTally, "1000:0060"},
      {Step::kReadingTally, "1000:0068"},
      {Step::kRemovingScratch, "1000:0070"},
      {Step::kCarrying, "1000:0078"},
      {Step::kWritingScratch, "1000:0080"},
      {Step::kReplacingTally, "1000:0088"},
      {Step::kSyncingDirectory, "1000:0090"},
      {Step::kAnywhere, "1000:00F0"},
  };
  for (const auto& c : cases) {
    // location() returns a string_view, so this compares characters, not pointers.
    EXPECT_EQ(c.address, RunTimeError(kDiskFull, c.step).location());
    // Another code and a nonzero errno must leave the address unchanged, as it is formatted from
    // the step alone.
    EXPECT_EQ(c.address, RunTimeError(kOverflow, c.step, EIO).location());
  }
}

TEST(RunTimeErrorTest, EveryCodeHasItsMessage) {
  static const struct {
    int code;
    const char* message;
  } cases[] = {
      {6, "Overflow"},           {7, "Out of memory"},
      {53, "File not found"},    {57, "Device I/O error"},
      {61, "Disk full"},         {62, "Input past end of file"},
      {67, "Too many files"},    {68, "Device unavailable"},
      {70, "Permission denied"}, {71, "Disk not ready"},
      {72, "Disk-media error"},  {75, "Path/File access error"},
      {76, "Path not found"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(c.message, MessageFor(c.code)) << c.code;
    // what() looks the text up from the stored code, so it must agree with MessageFor(); the step
    // plays no part.
    EXPECT_STREQ(c.message, RunTimeError(c.code, Step::kLocking).what())
        << c.code;
  }
}

}  // namespace
}  // namespace daychart
