#include "recorder/record_call.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "shared/platform/fake_platform.h"
#include "shared/tally_file.h"
#include "testing/test_util.h"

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

TEST_F(RecordCallTest, ClockFirstThenAllUnderTheLock) {
  platform_.files[kTallyFile].content = " 1 \r\n";
  EXPECT_EQ(0, Run());
  const auto& log = platform_.log;
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(Call::kLocalTime, log[0].call);
  EXPECT_EQ(Call::kDirectoryMount, log[1].call);
  EXPECT_EQ(Call::kOpenDirectory, log[2].call);
  EXPECT_EQ(Call::kLock, log[3].call);
  for (const auto& event : log) {
    if (event.name == kTallyFile || event.name == kScratchFile) {
      EXPECT_TRUE(event.locked) << static_cast<int>(event.call);
    }
  }
  EXPECT_TRUE(platform_.Called(Call::kRename, kScratchFile));
}

// Only a missing tally starts afresh: any other failure to read it must
// leave it alone, and a call is never counted twice.
TEST_F(RecordCallTest, FailuresLeaveTheTally) {
  static const struct {
    const char* what;
    Call call;
    const char* name;
    int err;
    std::string tally;
    int code;
  } cases[] = {
      {"unreadable", Call::kOpenToRead, kTallyFile, EACCES, " 1 \r\n", 75},
      {"no handle free", Call::kOpenToRead, kTallyFile, EMFILE, " 1 \r\n", 53},
      {"read fails", Call::kRead, kTallyFile, EIO, " 1 \r\n", 57},
      // Only the lookup's own ENOENT is a missing tally.
      {"ENOENT after the lookup", Call::kStatus, kTallyFile, ENOENT, " 1 \r\n",
       75},
      {"ENOENT reading", Call::kRead, kTallyFile, ENOENT, " 1 \r\n", 75},
      {"beyond single precision", Call::kRead, "", 0, " 1 \r\n 4E38 \r\n", 6},
      {"endless", Call::kRead, "", 0, std::string(70000, '1'), 6},
      {"lock file", Call::kLock, kLockFile, EACCES, " 1 \r\n", 75},
      {"not this user's to write", Call::kOpenToWrite, kTallyFile, EACCES,
       " 1 \r\n", 75},
      {"ACL unreadable", Call::kAccessAcl, kTallyFile, EACCES, " 1 \r\n", 75},
      {"disk full", Call::kWrite, kScratchFile, ENOSPC, " 1 \r\n", 61},
      {"rename", Call::kRename, kScratchFile, EIO, " 1 \r\n", 57},
      {"no descriptor for the directory", Call::kOpenDirectory, "", EMFILE,
       " 1 \r\n", 67},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform_.files = {{kTallyFile, FakeFile(c.tally)}};
    platform_.failures.clear();
    if (c.err != 0) platform_.failures.push_back({c.call, c.name, c.err});
    // The tally is opened to read only where it cannot be opened to write
    // too: a tally that cannot be read fails both.
    if (c.call == Call::kOpenToRead) {
      platform_.failures.push_back({Call::kOpenToWrite, c.name, c.err});
    }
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
  platform_.files[kTallyFile] = FakeFile(" 1 \r\n", 0444);
  EXPECT_EQ(kPathFileAccessError, Run());
  EXPECT_EQ(" 1 \r\n", Tally());
}

TEST_F(RecordCallTest, TallyThatIsNoFileIsLeftAlone) {
  for (const auto kind : {FakeFile::Kind::kLink, FakeFile::Kind::kFifo,
                          FakeFile::Kind::kDirectory}) {
    platform_.files = {{kTallyFile, FakeFile("target", 0644, kind)}};
    EXPECT_EQ(kPathFileAccessError, Run());
    EXPECT_EQ("target", Tally());
    EXPECT_FALSE(platform_.files.contains(kScratchFile));
  }
}

// No failure of the system escapes the steps unreported.
TEST_F(RecordCallTest, EveryFailureIsTheReportOfAStep) {
  EXPECT_EQ("", FailureNotReported(platform_, [](FakePlatform& failing) {
              RecordCall(failing);
            }));
}

}  // namespace
}  // namespace daychart
