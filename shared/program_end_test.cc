#include "shared/program_end.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <new>
#include <string>

#include "shared/platform/fake_platform.h"
#include "shared/tally_file.h"

namespace daychart {
namespace {

TEST(ProgramEndTest, ReportBytes) {
  // text() views bytes inside the temporary Report, which lives until the comparison is done. The
  // recorder's name is padded to eight characters, hence the two blanks before "at" below; that
  // report takes 89 of the 96 bytes, and FormatReport would cut a longer one short.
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
  // With a console present, the missing prompt and key wait can be due to nothing but the normal
  // end.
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
  // The first CR LF ends the report, the second opens the prompt, and the last is written after
  // the key.
  EXPECT_TRUE(
      platform.output.ends_with("\r\n\r\nHit any key to return to system\r\n"));
  EXPECT_EQ(1, platform.keys_awaited);
}

TEST(ProgramEndTest, OutOfMemoryIsARunTimeError) {
  FakePlatform platform;
  // Thrown directly, so the new handler does not run and RunProgram itself frees the reserve.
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
              // Frees the reserve, uninstalls itself and throws std::bad_alloc, which RunProgram
              // turns into status 7.
              handler();
            }));
  EXPECT_TRUE(platform.output.starts_with("\r\nOut of memory in module"));
  EXPECT_EQ(nullptr, std::get_new_handler());
}

// A call that never returns, under the lock or before it, ends the run once
// its time is up, with the watchdog's report and status, and without a key
// wait, which would keep the lock.
TEST(ProgramEndTest, WatchdogEndsAStalledRunWithItsReport) {
  static const struct {
    Call call;
    const char* name;
  } cases[] = {{Call::kRead, kTallyFile}, {Call::kLock, kLockFile}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform platform;
    platform.console = true;
    platform.files[kTallyFile] = FakeFile(" 1 \r\n");
    platform.failures = {{c.call, c.name, FakePlatform::kStalls}};
    try {
      RunProgram(platform, kRecorder, [](Platform& steps) {
        TallyLock lock(steps);
        ReadTally(lock);
      });
      ADD_FAILURE() << "not ended";
    } catch (const FakePlatform::Ended& ended) {
      EXPECT_EQ(57, ended.status);
    }
    EXPECT_EQ(
        "\r\nDevice I/O error in line No line number in module TICKLOG  at "
        "address 1000:00E0\r\n",
        platform.output);
    EXPECT_EQ(kRunSeconds, platform.watchdog_seconds);
    EXPECT_EQ(0, platform.keys_awaited);
    EXPECT_EQ(" 1 \r\n", platform.files[kTallyFile].content);
  }
}

// The watchdog is armed for the steps alone: neither the report of an error
// nor the key wait after it, which may last any time, is cut short.
TEST(ProgramEndTest, WatchdogIsDisarmedBeforeTheReportAndTheKeyWait) {
  FakePlatform platform;
  platform.console = true;
  EXPECT_EQ(61, RunProgram(platform, kChartGenerator, [](Platform& steps) {
              EXPECT_TRUE(static_cast<FakePlatform&>(steps).watchdog_armed);
              throw RunTimeError(kDiskFull, Step::kWritingScratch);
            }));
  EXPECT_EQ(1, platform.keys_awaited);
  EXPECT_EQ(0, platform.keys_awaited_while_armed);
  EXPECT_EQ("", platform.output_while_armed);
  EXPECT_FALSE(platform.watchdog_armed);

  EXPECT_EQ(0, RunProgram(platform, kRecorder, [](Platform&) {}));
  EXPECT_FALSE(platform.watchdog_armed);
}

// No run goes without its watchdog: where none can be had, the steps do not
// begin.
TEST(ProgramEndTest, NoWatchdogNoRun) {
  FakePlatform platform;
  platform.failures = {{Call::kWatchdog, "", ENOMEM}};
  EXPECT_EQ(7, RunProgram(platform, kRecorder,
                          [](Platform& steps) { steps.LocalTime(); }));
  EXPECT_FALSE(platform.Called(Call::kLocalTime, ""));
  EXPECT_EQ(
      "\r\nOut of memory in line No line number in module TICKLOG  at "
      "address 1000:00E0\r\n",
      platform.output);
}

}  // namespace
}  // namespace daychart
