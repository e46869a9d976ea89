#include "chart/make_chart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

#include "chart/chart.h"
#include "shared/platform/fake_platform.h"
#include "shared/tally_file.h"
#include "testing/golden.h"
#include "testing/test_util.h"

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

  // Returns where `call` on `name` stands in the log, or -1.
  std::ptrdiff_t Position(Call call, const std::string& name) {
    const auto& log = platform_.log;
    const auto at = std::find_if(log.begin(), log.end(), [&](const auto& e) {
      return e.call == call && e.name == name;
    });
    return at == log.end() ? -1 : at - log.begin();
  }
  // Returns where the last `call` on `name` stands in the log, or -1.
  std::ptrdiff_t LastPosition(Call call, const std::string& name) {
    const auto& log = platform_.log;
    const auto at = std::find_if(log.rbegin(), log.rend(), [&](const auto& e) {
      return e.call == call && e.name == name;
    });
    return at == log.rend() ? -1 : log.rend() - at - 1;
  }

  FakePlatform platform_;
};

TEST_F(MakeChartTest, ChartsThenResets) {
  EXPECT_EQ(0, Run());
  EXPECT_EQ(std::string(kGoldenFrame) + std::string(kGoldenBars), Chart());
  EXPECT_EQ(kZeros, Tally());
  EXPECT_FALSE(platform_.locked);
  EXPECT_FALSE(platform_.files.contains(kScratchFile));
  // The chart is written whole under the scratch name and renamed into
  // place, never written into; it and its directory entry are on disk
  // before the counts go.
  EXPECT_FALSE(platform_.Called(Call::kWrite, kChartFile));
  EXPECT_LT(Position(Call::kSync, kScratchFile),
            Position(Call::kRename, kScratchFile));
  EXPECT_LT(Position(Call::kRename, kScratchFile),
            Position(Call::kSyncDirectory, ""));
  EXPECT_LT(Position(Call::kSyncDirectory, ""),
            LastPosition(Call::kRename, kScratchFile));
  for (const auto& event : platform_.log) {
    if (event.name == kTallyFile || event.name == kScratchFile ||
        event.name == kChartFile) {
      EXPECT_TRUE(event.locked) << event.name;
    }
  }
}

TEST_F(MakeChartTest, UnreadableTallyLeavesTheFrameAndTheTally) {
  static const struct {
    const char* what;
    std::string tally;
    int code;
  } cases[] = {
      {"short", " 1 \r\n 2 \r\n 3 \r\n 4 \r\n 5 \r\n", kInputPastEnd},
      {"too big a count",
       " 1 \r\n 32768 \r\n 3 \r\n 4 \r\n 5 \r\n 6 \r\n 7 \r\n 8 \r\n",
       kOverflow},
      {"endless digits", std::string(kMaxTallyBytes + 1, '7'), kOverflow},
      {"endless lines", std::string(kMaxTallyBytes + 1, '\n'), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tally() = c.tally;
    EXPECT_EQ(c.code, Run());
    if (c.code == 0) continue;  // eight empty lines: all counts 0
    EXPECT_EQ(kGoldenFrame, Chart());
    EXPECT_EQ(c.tally, Tally());
  }
}

TEST_F(MakeChartTest, NoTally) {
  platform_.files.erase(kTallyFile);
  EXPECT_EQ(kFileNotFound, Run());
  EXPECT_EQ(kGoldenFrame, Chart());
  EXPECT_FALSE(platform_.files.contains(kTallyFile));
}

// Whatever stops the chart from being safe on disk keeps the counts; up to
// its rename, the old chart stays whole.
TEST_F(MakeChartTest, ChartFailuresKeepTheTally) {
  static const struct {
    Call call;
    const char* name;
    int err, code;
    bool renamed;
  } cases[] = {
      {Call::kOpenToWrite, kChartFile, EROFS, kPermissionDenied, false},
      {Call::kCreate, kScratchFile, EDQUOT, kTooManyFiles, false},
      {Call::kWrite, kScratchFile, ENOSPC, kDiskFull, false},
      {Call::kSync, kScratchFile, EIO, kDeviceIoError, false},
      {Call::kClose, kScratchFile, EDQUOT, kDiskFull, true},
      {Call::kRename, kScratchFile, EIO, kDeviceIoError, false},
      {Call::kOpenDirectory, "", EMFILE, kTooManyFiles, false},
      {Call::kLocalDate, "", EOVERFLOW, kOverflow, false},
      {Call::kSyncDirectory, "", EIO, kDeviceIoError, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.call) << c.name);
    Chart() = "old chart";
    platform_.failures = {{c.call, c.name, c.err}};
    EXPECT_EQ(c.code, Run());
    EXPECT_EQ(kCounts, Tally());
    EXPECT_EQ(c.renamed ? std::string(kGoldenChart) : "old chart", Chart());
    EXPECT_FALSE(platform_.files.contains(kScratchFile));
  }
}

// A link or a FIFO that a member put under the chart's name would show
// callers what it leads to, and shut every later chart out: it is replaced,
// never read. A directory is refused, and the tally keeps its counts.
TEST_F(MakeChartTest, ChartThatIsNoFileIsReplacedButADirectory) {
  for (const auto kind : {FakeFile::Kind::kLink, FakeFile::Kind::kFifo}) {
    SCOPED_TRACE(static_cast<int>(kind));
    platform_.files[kChartFile] = FakeFile("target", 0600, kind);
    Tally() = kCounts;
    platform_.log.clear();
    EXPECT_EQ(0, Run());
    EXPECT_EQ(kGoldenChart, Chart());
    EXPECT_EQ(0644u, platform_.files[kChartFile].attributes.mode);
    EXPECT_FALSE(platform_.Called(Call::kRead, kChartFile));
    EXPECT_EQ(kZeros, Tally());
  }
  platform_.files[kChartFile] = FakeFile("", 0755, FakeFile::Kind::kDirectory);
  Tally() = kCounts;
  EXPECT_EQ(kPathFileAccessError, Run());
  EXPECT_EQ(FakeFile::Kind::kDirectory, platform_.files[kChartFile].kind);
  EXPECT_EQ(kCounts, Tally());
}

// A chart that cannot be made fails the run before the tally is read: its
// failure is the one reported, a missing tally's included.
TEST_F(MakeChartTest, ChartIsJudgedBeforeTheTallyIsRead) {
  platform_.files[kChartFile] = FakeFile("", 0755, FakeFile::Kind::kDirectory);
  platform_.files.erase(kTallyFile);
  try {
    MakeChart(platform_);
    FAIL() << "charted";
  } catch (const RunTimeError& error) {
    EXPECT_EQ((std::pair{int{kPathFileAccessError}, Step::kOpeningChart}),
              std::pair(error.code(), error.step()));
  }
  EXPECT_FALSE(platform_.Called(Call::kOpenToRead, kTallyFile));
  EXPECT_FALSE(platform_.Called(Call::kOpenToWrite, kTallyFile));
}

TEST_F(MakeChartTest, ReadOnlyChartIsLeftAlone) {
  platform_.files[kChartFile].attributes.mode = 0444;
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
  platform_.files[kTallyFile].attributes.mode = 0444;
  EXPECT_EQ(kPathFileAccessError, Run());
  EXPECT_EQ(1422u, Chart().size());
  EXPECT_EQ(kCounts, Tally());
  EXPECT_FALSE(platform_.files.contains(kScratchFile));
}

TEST_F(MakeChartTest, DirectoryThatCannotBeSynced) {
  platform_.directory_unreadable = true;  // mode 0733
  EXPECT_EQ(0, Run());
  EXPECT_EQ(kZeros, Tally());
}

// No failure of the system escapes the steps unreported.
TEST_F(MakeChartTest, EveryFailureIsTheReportOfAStep) {
  EXPECT_EQ("", FailureNotReported(platform_, [](FakePlatform& failing) {
              MakeChart(failing);
            }));
}

}  // namespace
}  // namespace daychart
