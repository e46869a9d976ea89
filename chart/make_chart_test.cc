#include "chart/make_chart.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "chart/chart.h"
#include "shared/fake_platform.h"
#include "shared/run_time_error.h"
#include "shared/tally.h"
#include "shared/test_util.h"

namespace daychart {
namespace {

const std::string kZeros =
    " 0 \r\n 0 \r\n 0 \r\n 0 \r\n 0 \r\n 0 \r\n 0 \r\n 0 \r\n";
const std::string kCounts =
    " 0 \r\n 1 \r\n 2 \r\n 12 \r\n 3 \r\n 0 \r\n 5 \r\n 1 \r\n";

class MakeChartTest : public testing::Test {
 protected:
  MakeChartTest() {
    platform_.date = {2, 1, 2027};
    platform_.files[kTallyFile].content = kCounts;
    platform_.files[kChartFile].content = "old chart";
  }

  // Returns the code the run raises, 0 if none.
  int Run() {
    return CodeRaised([this] { MakeChart(platform_); });
  }
  std::string& Chart() { return platform_.files[kChartFile].content; }
  std::string& Tally() { return platform_.files[kTallyFile].content; }

  const std::string frame_ = RenderFrame({2, 1, 2027});
  FakePlatform platform_;
};

TEST_F(MakeChartTest, ChartsThenResets) {
  EXPECT_EQ(0, Run());
  EXPECT_EQ(frame_ + RenderBars({0, 1, 2, 12, 3, 0, 5, 1}), Chart());
  EXPECT_EQ(1422u, Chart().size());
  EXPECT_EQ(kZeros, Tally());
  EXPECT_FALSE(platform_.locked);
}

TEST_F(MakeChartTest, BadTallyLeavesTheFrameAndTheTally) {
  static const struct {
    const char* tally;
    int code;
  } cases[] = {
      {" 1 \r\n 2 \r\n 3 \r\n 4 \r\n 5 \r\n", kInputPastEnd},
      {" 1 \r\n 32768 \r\n 3 \r\n 4 \r\n 5 \r\n 6 \r\n 7 \r\n 8 \r\n",
       kOverflow},
  };
  for (const auto& c : cases) {
    Tally() = c.tally;
    EXPECT_EQ(c.code, Run());
    EXPECT_EQ(frame_, Chart());
    EXPECT_EQ(c.tally, Tally());
  }
}

TEST_F(MakeChartTest, NoTally) {
  platform_.files.erase(kTallyFile);
  EXPECT_EQ(kFileNotFound, Run());
  EXPECT_EQ(frame_, Chart());
  EXPECT_FALSE(platform_.files.contains(kTallyFile));
}

// Whatever stops the chart from being safe on disk keeps the counts.
TEST_F(MakeChartTest, ChartFailuresKeepTheTally) {
  static const struct {
    std::string failure;
    int err, code;
  } cases[] = {
      {"open-write DAYCHART.ANS", EROFS, kPermissionDenied},
      {"write DAYCHART.ANS", ENOSPC, kDiskFull},
      {"sync DAYCHART.ANS", EIO, kDeviceIoError},
      {"close DAYCHART.ANS", EDQUOT, kDiskFull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    platform_.failures = {{c.failure, c.err}};
    EXPECT_EQ(c.code, Run());
    EXPECT_EQ(kCounts, Tally());
  }
}

TEST_F(MakeChartTest, ReadOnlyChartIsLeftAlone) {
  platform_.files[kChartFile].read_only = true;
  EXPECT_EQ(kPathFileAccessError, Run());
  EXPECT_EQ("old chart", Chart());
  EXPECT_EQ(kCounts, Tally());
}

TEST_F(MakeChartTest, LockNotHadInTime) {
  platform_.lock_taken_elsewhere = true;
  EXPECT_EQ(kPermissionDenied, Run());
  EXPECT_EQ("old chart", Chart());
  EXPECT_EQ(kCounts, Tally());
}

TEST_F(MakeChartTest, ReadOnlyTallyKeepsItsCounts) {
  platform_.files[kTallyFile].read_only = true;
  EXPECT_EQ(kPathFileAccessError, Run());
  EXPECT_EQ(1422u, Chart().size());
  EXPECT_EQ(kCounts, Tally());
  EXPECT_FALSE(platform_.files.contains(kScratchFile));
}

}  // namespace
}  // namespace daychart
