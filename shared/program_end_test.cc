#include "shared/program_end.h"

#include <gtest/gtest.h>

#include <new>

#include "shared/platform/fake_platform.h"

namespace daychart {
namespace {

TEST(ProgramEndTest, ReportBytes) {
  EXPECT_EQ("\r\nFile not found in module DAYCHART at address 1000:0060\r\n",
            FormatReport(kChartGenerator,
                         RunTimeError(kFileNotFound, Step::kOpeningTally))
                .text());
  // The longest report there is fits whole.
  EXPECT_EQ(
      "\r\nPath/File access error in line No line number in module TICKLOG "
      " at address 1000:0078\r\n",
      FormatReport(kRecorder,
                   RunTimeError(kPathFileAccessError, Step::kCarrying))
          .text());
}

TEST(ProgramEndTest, NormalEndIsSilentAndZero) {
  FakePlatform platform;
  platform.console = true;
  EXPECT_EQ(0, RunProgram(platform, kRecorder, [](Platform&) {}));
  EXPECT_EQ("", platform.output);
  EXPECT_EQ(0, platform.keys_awaited);
}

TEST(ProgramEndTest, ErrorEndsWithReportAndItsCode) {
  FakePlatform platform;
  EXPECT_EQ(61, RunProgram(platform, kChartGenerator, [](Platform&) {
              throw RunTimeError(kDiskFull, Step::kWritingScratch);
            }));
  EXPECT_TRUE(platform.output.starts_with("\r\nDisk full in module DAYCHART"));
  EXPECT_TRUE(platform.output.ends_with("\r\n"));
  EXPECT_EQ(0, platform.keys_awaited);  // not a console: no key wait
}

TEST(ProgramEndTest, ConsoleWaitsForAKey) {
  FakePlatform platform;
  platform.console = true;
  RunProgram(platform, kChartGenerator, [](Platform&) {
    throw RunTimeError(kOverflow, Step::kReadingTally);
  });
  EXPECT_TRUE(
      platform.output.ends_with("\r\n\r\nHit any key to return to system\r\n"));
  EXPECT_EQ(1, platform.keys_awaited);
}

TEST(ProgramEndTest, OutOfMemoryIsARunTimeError) {
  FakePlatform platform;
  EXPECT_EQ(7, RunProgram(platform, kRecorder,
                          [](Platform&) { throw std::bad_alloc(); }));
  EXPECT_EQ(
      "\r\nOut of memory in line No line number in module TICKLOG  at "
      "address 1000:00F0\r\n",
      platform.output);
}

TEST(ProgramEndTest, FailedAllocationReportsOutOfMemory) {
  FakePlatform platform;
  EXPECT_EQ(7, RunProgram(platform, kChartGenerator, [](Platform&) {
              // What operator new does when malloc() fails.
              const std::new_handler handler = std::get_new_handler();
              ASSERT_NE(nullptr, handler);
              handler();
            }));
  EXPECT_TRUE(platform.output.starts_with("\r\nOut of memory in module"));
  EXPECT_EQ(nullptr, std::get_new_handler());
}

}  // namespace
}  // namespace daychart
