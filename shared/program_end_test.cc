#include "shared/program_end.h"

#include <gtest/gtest.h>

#include <new>

#include "shared/fake_platform.h"

namespace daychart {
namespace {

TEST(ProgramEndTest, ReportBytes) {
  const RunTimeError error(kFileNotFound);
  const std::string at =
      " at address " + std::string(error.location()) + "\r\n";
  EXPECT_EQ("\r\nFile not found in module DAYCHART" + at,
            FormatReport(kChartGenerator, error).text());
  // The longest report there is fits whole.
  const RunTimeError longest(kPathFileAccessError);
  EXPECT_EQ(
      "\r\nPath/File access error in line No line number in module TICKLOG "
      " at address " +
          std::string(longest.location()) + "\r\n",
      FormatReport(kRecorder, longest).text());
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
  EXPECT_EQ(61, RunProgram(platform, kChartGenerator,
                           [](Platform&) { throw RunTimeError(kDiskFull); }));
  EXPECT_TRUE(platform.output.starts_with("\r\nDisk full in module DAYCHART"));
  EXPECT_TRUE(platform.output.ends_with("\r\n"));
  EXPECT_EQ(0, platform.keys_awaited);  // not a console: no key wait
}

TEST(ProgramEndTest, ConsoleWaitsForAKey) {
  FakePlatform platform;
  platform.console = true;
  RunProgram(platform, kChartGenerator,
             [](Platform&) { throw RunTimeError(kOverflow); });
  EXPECT_TRUE(
      platform.output.ends_with("\r\n\r\nHit any key to return to system\r\n"));
  EXPECT_EQ(1, platform.keys_awaited);
}

TEST(ProgramEndTest, OutOfMemoryIsARunTimeError) {
  FakePlatform platform;
  EXPECT_EQ(7, RunProgram(platform, kRecorder,
                          [](Platform&) { throw std::bad_alloc(); }));
  EXPECT_TRUE(platform.output.starts_with("\r\nOut of memory in line"));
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
