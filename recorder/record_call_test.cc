#include "recorder/record_call.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "shared/fake_platform.h"
#include "shared/run_time_error.h"
#include "shared/tally.h"
#include "shared/test_util.h"

namespace daychart {
namespace {

TEST(SlotTest, EveryBoundary) {
  static const struct {
    TimeOfDay time;
    int slot;
  } cases[] = {
      {{0, 0, 0, 0}, 1},     {{2, 59, 59, 99}, 1},  {{3, 0, 0, 0}, 2},
      {{5, 59, 59, 99}, 2},  {{6, 0, 0, 0}, 3},     {{8, 59, 59, 99}, 3},
      {{9, 0, 0, 0}, 4},     {{11, 59, 59, 99}, 4}, {{12, 0, 0, 0}, 5},
      {{13, 5, 0, 0}, 5},    {{14, 59, 59, 99}, 5}, {{15, 0, 0, 0}, 6},
      {{17, 59, 59, 99}, 6}, {{18, 0, 0, 0}, 7},    {{20, 59, 59, 99}, 7},
      {{21, 0, 0, 0}, 8},    {{23, 59, 59, 99}, 8},
  };
  for (const auto& c : cases) {
    const TimeOfDay& t = c.time;
    EXPECT_EQ(c.slot, SlotAt(ClockReading(t)))
        << t.hours << ":" << t.minutes << ":" << t.seconds << "."
        << t.hundredths;
  }
  EXPECT_EQ(10799.99f, ClockReading({2, 59, 59, 99}));
  EXPECT_EQ(0, SlotAt(-1));
}

class RecordCallTest : public testing::Test {
 protected:
  RecordCallTest() { platform_.time = {13, 5, 0, 0}; }  // slot 5

  // Returns the code the run raises, 0 if none.
  int Run() {
    return CodeRaised([this] { RecordCall(platform_); });
  }
  std::string& Tally() { return platform_.files[kTallyFile].content; }

  FakePlatform platform_;
};

TEST_F(RecordCallTest, FirstCallCreatesTheTally) {
  EXPECT_EQ(0, Run());
  EXPECT_EQ(" 0 \r\n 0 \r\n 0 \r\n 0 \r\n 1 \r\n 0 \r\n 0 \r\n 0 \r\n",
            Tally());
  EXPECT_EQ(0, Run());
  EXPECT_EQ(" 0 \r\n 0 \r\n 0 \r\n 0 \r\n 2 \r\n 0 \r\n 0 \r\n 0 \r\n",
            Tally());
  EXPECT_FALSE(platform_.locked);
}

TEST_F(RecordCallTest, ShortTallyIsRepaired) {
  for (const std::string_view before : {"", " 3 \n 4 \n", " 3 \r\n 4 \r\n"}) {
    Tally() = before;
    EXPECT_EQ(0, Run());
    EXPECT_EQ(before.empty()
                  ? " 0 \r\n 0 \r\n 0 \r\n 0 \r\n 1 \r\n 0 \r\n 0 \r\n 0 \r\n"
                  : " 3 \r\n 4 \r\n 0 \r\n 0 \r\n 1 \r\n 0 \r\n 0 \r\n 0 \r\n",
              Tally())
        << testing::PrintToString(before);
  }
}

TEST_F(RecordCallTest, CountThatNoLongerGrows) {
  Tally() = "0\r\n0\r\n0\r\n0\r\n16777216\r\n0\r\n0\r\n0\r\n";
  EXPECT_EQ(0, Run());
  EXPECT_EQ(
      " 0 \r\n 0 \r\n 0 \r\n 0 \r\n 1.677722E+07 \r\n 0 \r\n 0 \r\n 0 \r\n",
      Tally());
}

// Only a missing tally starts afresh: any other failure to read it must
// leave it alone, and a call is never counted twice.
TEST_F(RecordCallTest, FailuresLeaveTheTally) {
  static const struct {
    const char* what;
    std::string failure;
    int err;
    std::string tally;
    int code;
  } cases[] = {
      {"unreadable", "open-read DAYCHART.DAT", EACCES, " 1 \r\n", 75},
      {"no handle free", "open-read DAYCHART.DAT", EMFILE, " 1 \r\n", 53},
      {"read fails", "read DAYCHART.DAT", EIO, " 1 \r\n", 57},
      {"beyond single precision", "", 0, " 1 \r\n 4E38 \r\n", 6},
      {"lock file", "lock DAYCHART.LCK", EACCES, " 1 \r\n", 75},
      {"disk full", "write DAYCHART.TMP", ENOSPC, " 1 \r\n", 61},
      {"rename", "rename DAYCHART.TMP", EIO, " 1 \r\n", 57},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform_.files = {{kTallyFile, {c.tally}}};
    platform_.failures = {{c.failure, c.err}};
    EXPECT_EQ(c.code, Run());
    EXPECT_EQ(c.tally, Tally());
    EXPECT_FALSE(platform_.files.contains(kScratchFile));
  }
}

TEST_F(RecordCallTest, LockNotHadInTime) {
  platform_.lock_taken_elsewhere = true;
  EXPECT_EQ(kPermissionDenied, Run());
  EXPECT_FALSE(platform_.files.contains(kTallyFile));
}

TEST_F(RecordCallTest, ReadOnlyTallyIsKept) {
  platform_.files[kTallyFile] = {" 1 \r\n", true};
  EXPECT_EQ(kPathFileAccessError, Run());
  EXPECT_EQ(" 1 \r\n", Tally());
}

}  // namespace
}  // namespace daychart
