// What platform.h promises, as one table of tests that runs unchanged on the
// platform of this system on a real disk and on the fake: a fake that is
// kinder than the system would hide faults in the tests that use it.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include "shared/platform/test_worlds.h"

namespace daychart {
namespace {

template <typename World>
class PlatformContractTest : public testing::Test {
 protected:
  // Returns the call that failed in `steps`, which must fail.
  template <typename Steps>
  static Call CallFailed(Steps steps) {
    try {
      steps();
    } catch (const SystemError& failure) {
      return failure.call;
    }
    ADD_FAILURE() << "nothing failed";
    return Call::kLocalDate;
  }

  std::string ReadAll(const char* name) {
    return platform().OpenFile(name, Platform::Open::kToRead)->Read(1 << 20);
  }

  Platform& platform() { return world_.platform(); }

  World world_;
};

using Worlds = testing::Types<SystemWorld, FakeWorld>;
TYPED_TEST_SUITE(PlatformContractTest, Worlds);

constexpr Platform::Open kEveryOpen[] = {Platform::Open::kToRead,
                                         Platform::Open::kToWrite,
                                         Platform::Open::kToReadAndWrite};

TYPED_TEST(PlatformContractTest, OpensNothingButARegularFile) {
  auto& world = this->world_;
  world.Put("victim", "victim");
  world.PutDirectory("dir");
  struct {
    const char* name;
    int err;
  } cases[] = {{"dir", EISDIR},
               {world.PutOther(), ENXIO},
               // refused for its mode (but to root) before what it is
               {world.PutOther("closed", 0), ENXIO},
               {"link", ELOOP},
               {"dead", ELOOP}};
  if (TypeParam::kSymlinks) {
    world.PutSymlink("link", "victim");
    world.PutSymlink("dead", "nowhere");
  }
  for (const auto& c : cases) {
    if (!world.Exists(c.name)) continue;  // no links here
    for (const auto how : kEveryOpen) {
      EXPECT_EQ(c.err,
                ErrnoRaised([&] { this->platform().OpenFile(c.name, how); }))
          << c.name << " " << static_cast<int>(how);
    }
    EXPECT_EQ(c.err,
              ErrnoRaised([&] { this->platform().LockFile(c.name, 0444, 1); }))
        << c.name;
  }
  EXPECT_EQ("victim", world.Content("victim"));
  EXPECT_FALSE(world.Exists("nowhere"));
}

TYPED_TEST(PlatformContractTest, MissingFileIsTheOpensOwnFailure) {
  EXPECT_EQ(ENOENT, ErrnoRaised([&] {
              this->platform().OpenFile("missing", Platform::Open::kToRead);
            }));
  EXPECT_EQ(Call::kOpenToRead, this->CallFailed([&] {
    this->platform().OpenFile("missing", Platform::Open::kToRead);
  }));
  EXPECT_EQ(Call::kOpenToWrite, this->CallFailed([&] {
    this->platform().OpenFile("missing", Platform::Open::kToWrite);
  }));
  EXPECT_EQ(Call::kOpenToWrite, this->CallFailed([&] {
    this->platform().OpenFile("missing", Platform::Open::kToReadAndWrite);
  }));
  EXPECT_FALSE(this->world_.Exists("missing"));
}

TYPED_TEST(PlatformContractTest, OpenReportsTheFileAndLeavesItsContent) {
  auto& world = this->world_;
  world.Put("file", "content", 0640);
  for (const auto how : kEveryOpen) {
    const auto file = this->platform().OpenFile("file", how);
    EXPECT_EQ(TypeParam::Shown(0640), file->attributes().mode);
    EXPECT_EQ(world.Attributes("file"), file->attributes());
    file->Close();
  }
  EXPECT_EQ("content", world.Content("file"));
}

TYPED_TEST(PlatformContractTest, ReadsUpToItsBound) {
  this->world_.Put("file", "content");
  const auto file = this->platform().OpenFile("file", Platform::Open::kToRead);
  EXPECT_EQ("cont", file->Read(4));
  EXPECT_EQ("ent", file->Read(100));
  EXPECT_EQ("", file->Read(100));

  const std::string big(100'000, '7');
  this->world_.Put("big", big);
  const auto reader = this->platform().OpenFile("big", Platform::Open::kToRead);
  EXPECT_EQ(big.substr(0, 65'537), reader->Read(65'537));
  EXPECT_EQ(big.size() - 65'537, reader->Read(1 << 20).size());
}

TYPED_TEST(PlatformContractTest, AppendWritesAtTheEndAsItIs) {
  auto& world = this->world_;
  const std::string bytes = "a\r\nb\nc\x1A\r\x1B[0m\xDB\n";
  world.Put("file", "old");
  {
    const auto file =
        this->platform().OpenFile("file", Platform::Open::kToWrite);
    file->Append("ab");
    file->Close();
  }
  EXPECT_EQ("oldab", world.Content("file"));
  {
    const auto file =
        this->platform().OpenFile("file", Platform::Open::kToReadAndWrite);
    EXPECT_EQ("ol", file->Read(2));
    file->Append(bytes);  // at the end, not where the read left off
    file->Sync();
    file->Close();
  }
  EXPECT_EQ("oldab" + bytes, world.Content("file"));
  EXPECT_EQ("oldab" + bytes, this->ReadAll("file"));
}

TYPED_TEST(PlatformContractTest, CreatesOnlyWhatIsNotThere) {
  auto& world = this->world_;
  world.Put("victim", "victim");
  world.Put("stale", "stale");
  if (TypeParam::kSymlinks) {
    world.PutSymlink("link", "victim");
    world.PutSymlink("dead", "nowhere");
  }
  const char* other = TypeParam::kOtherHere ? world.PutOther() : "stale";
  for (const char* name : {"stale", "link", "dead", other}) {
    if (!world.Exists(name)) continue;
    EXPECT_EQ(EEXIST,
              ErrnoRaised([&] { this->platform().CreateFile(name, 0666); }))
        << name;
    EXPECT_EQ(Call::kCreate, this->CallFailed([&] {
      this->platform().CreateFile(name, 0666);
    }));
  }
  world.PutDirectory("dir");
  EXPECT_EQ(EEXIST,
            ErrnoRaised([&] { this->platform().CreateFile("dir", 0666); }));
  EXPECT_EQ("victim", world.Content("victim"));
  EXPECT_EQ("stale", world.Content("stale"));
  EXPECT_FALSE(world.Exists("nowhere"));

  const auto narrow = this->platform().CreateFile("narrow", 0640);
  EXPECT_EQ(TypeParam::Shown(TypeParam::NewFileMode(0640)),
            world.Mode("narrow"));
  narrow->Close();
  const auto file = this->platform().CreateFile("new", 0666);
  EXPECT_EQ(TypeParam::Shown(TypeParam::NewFileMode(0666)), world.Mode("new"));
  EXPECT_EQ(world.Attributes("new"), file->attributes());
  file->Append("bytes");
  file->Sync();
  file->Close();
  EXPECT_EQ("bytes", world.Content("new"));
}

TYPED_TEST(PlatformContractTest, GivesTheModeItIsGiven) {
  auto& world = this->world_;
  const auto file = this->platform().CreateFile("new", 0666);
  FileAttributes given = world.Attributes("new");
  given.mode = 0751;
  file->SetAttributes(given);
  EXPECT_EQ(TypeParam::Shown(0751), world.Mode("new"));
  given.mode = 0444;
  file->SetAttributes(given);
  file->Close();
  EXPECT_EQ(0444u, world.Mode("new"));
  EXPECT_EQ(0444u, this->platform()
                       .OpenFile("new", Platform::Open::kToRead)
                       ->attributes()
                       .mode);
}

// Root gives a file away; another user may not, and is told so: a file left
// with the wrong owner or group could shut other users out. Where the system
// keeps no owner, the mode is given all the same.
TYPED_TEST(PlatformContractTest, GivesTheOwnerOrRaises) {
  auto& world = this->world_;
  const auto file = this->platform().CreateFile("new", 0666);
  const FileAttributes made = world.Attributes("new");
  // Nobody's: no user of the machine runs as these.
  const FileAttributes nobodys = {0640, 65533, 65533};
  const int err = ErrnoRaised([&] { file->SetAttributes(nobodys); });
  file->Close();
  if (TypeParam::GivesAway()) {
    EXPECT_EQ(0, err);
    EXPECT_EQ(nobodys, world.Attributes("new"));
  } else if (TypeParam::kOwners) {
    EXPECT_EQ(EPERM, err);
    EXPECT_EQ(made, world.Attributes("new"));
  } else {
    EXPECT_EQ(0, err);
    EXPECT_EQ(TypeParam::Shown(0640), world.Mode("new"));
  }
}

// The check that a rename put the file written where it was meant to go:
// another file renamed over it, or a link to it, is not it.
TYPED_TEST(PlatformContractTest, KnowsWhetherANameHoldsIt) {
  auto& world = this->world_;
  const auto file = this->platform().CreateFile("new", 0666);
  EXPECT_TRUE(file->IsNamed("new"));
  world.Put("other", "other");
  EXPECT_FALSE(file->IsNamed("other"));
  this->platform().RenameFile("new", "moved", Platform::Rename::kOver);
  EXPECT_TRUE(file->IsNamed("moved"));
  EXPECT_FALSE(file->IsNamed("new"));
  if (TypeParam::kSymlinks) {
    world.PutSymlink("link", "moved");
    EXPECT_FALSE(file->IsNamed("link"));
  }
  file->Close();
}

// The access ACL goes from file to file as the bytes AccessAcl() gave, where
// the file system keeps one; a file with none says so.
TYPED_TEST(PlatformContractTest, AclGoesAsItCame) {
  const auto file = this->platform().CreateFile("new", 0666);
  EXPECT_EQ(std::nullopt, file->AccessAcl());
  // The kernel's form: version 2, then (tag, permissions, id) entries in
  // tag order: the owner rw, user 65534 rw, the group r, the mask rw, others.
  // clang-format off
  const std::string acl(
      "\x02\0\0\0"
      "\x01\0\x06\0\xFF\xFF\xFF\xFF"
      "\x02\0\x06\0\xFE\xFF\0\0"
      "\x04\0\x04\0\xFF\xFF\xFF\xFF"
      "\x10\0\x06\0\xFF\xFF\xFF\xFF"
      "\x20\0\x04\0\xFF\xFF\xFF\xFF", 44);
  // clang-format on
  const int err = ErrnoRaised([&] { file->SetAccessAcl(acl); });
  if (err == ENOTSUP) GTEST_SKIP() << "the file system here keeps no ACL";
  EXPECT_EQ(0, err);
  EXPECT_EQ(TypeParam::kAcls ? std::optional(acl) : std::nullopt,
            file->AccessAcl());
}

TYPED_TEST(PlatformContractTest, RenameReplacesTheTarget) {
  auto& world = this->world_;
  world.Put("old", "old");
  world.Put("new", "new");
  this->platform().RenameFile("new", "old", Platform::Rename::kOver);
  EXPECT_EQ("new", world.Content("old"));
  EXPECT_FALSE(world.Exists("new"));
  if (TypeParam::kSymlinks) {
    world.Put("victim", "victim");
    world.PutSymlink("link", "victim");
    this->platform().RenameFile("old", "link", Platform::Rename::kOver);
    EXPECT_EQ("new", world.Content("link"));  // the link, not followed
    EXPECT_EQ("victim", world.Content("victim"));
  }
  EXPECT_EQ(ENOENT, ErrnoRaised([&] {
              this->platform().RenameFile("missing", "other",
                                          Platform::Rename::kOver);
            }));
  // A directory is never replaced, and is no file held open for a while.
  world.Put("file", "file");
  world.PutDirectory("dir");
  EXPECT_EQ(EISDIR, ErrnoRaised([&] {
              this->platform().RenameFile("file", "dir",
                                          Platform::Rename::kOver);
            }));
  EXPECT_EQ("file", world.Content("file"));
}

// A fresh file replaces nothing, not even a dead link.
TYPED_TEST(PlatformContractTest, RenameToANewNameReplacesNothing) {
  auto& world = this->world_;
  world.Put("old", "old");
  world.Put("new", "new");
  const auto rename = [&](const char* to) {
    return ErrnoRaised([&] {
      this->platform().RenameFile("new", to, Platform::Rename::kToNewName);
    });
  };
  EXPECT_EQ(EEXIST, rename("old"));
  EXPECT_EQ("old", world.Content("old"));
  if (TypeParam::kSymlinks) {
    world.PutSymlink("dead", "nowhere");
    EXPECT_EQ(EEXIST, rename("dead"));
    EXPECT_FALSE(world.Exists("nowhere"));
  }
  EXPECT_EQ("new", world.Content("new"));
  EXPECT_EQ(0, rename("fresh"));
  EXPECT_EQ("new", world.Content("fresh"));
  EXPECT_FALSE(world.Exists("new"));
}

TYPED_TEST(PlatformContractTest, RemovesWhateverStandsButADirectory) {
  auto& world = this->world_;
  world.Put("file", "");
  world.Put("read-only", "", 0444);
  const char* other = world.PutOther();
  if (TypeParam::kSymlinks) world.PutSymlink("dead", "nowhere");
  world.PutDirectory("dir");
  for (const char* name : {"file", "read-only", "dead", "missing"}) {
    this->platform().RemoveFile(name);
    EXPECT_FALSE(world.Exists(name)) << name;
  }
  if (std::string(other) != "NUL") {
    this->platform().RemoveFile(other);
    EXPECT_FALSE(world.Exists(other));
  }
  EXPECT_EQ(EISDIR, ErrnoRaised([&] { this->platform().RemoveFile("dir"); }));
  EXPECT_TRUE(world.Exists("dir"));
}

// What the lock tells of its file and of the directory is what stands there;
// where the system keeps no mode for a directory it says so, so that no rule
// reads a mode of 0 as "only the owner writes it".
TYPED_TEST(PlatformContractTest, LockReportsItsFileAndTheDirectory) {
  auto& world = this->world_;
  world.Put("kept", "", 0640);
  for (const char* name : {"kept", "new"}) {
    const auto lock = this->platform().LockFile(name, 0444, 1);
    EXPECT_EQ(world.Attributes(name), lock->attributes()) << name;
    EXPECT_EQ(world.Directory(), lock->directory()) << name;
  }
}

TYPED_TEST(PlatformContractTest, LockHoldsTheDirectoryAndSyncsIt) {
  const auto lock = this->platform().LockFile("lock", 0444, 1);
  lock->SyncDirectory();
  this->world_.Put("made", "");
  lock->SyncDirectory();
}

TYPED_TEST(PlatformContractTest, LockFileIsMadeWithItsModeAndKeptAsItIs) {
  auto& world = this->world_;
  this->platform().LockFile("lock", 0444, 1);
  EXPECT_EQ(0444u, world.Mode("lock"));
  this->platform().LockFile("other", 0644, 1);
  EXPECT_EQ(TypeParam::Shown(0644), world.Mode("other"));
  world.Put("kept", "", 0640);
  this->platform().LockFile("kept", 0444, 1);
  EXPECT_EQ(TypeParam::Shown(0640), world.Mode("kept"));
}

TYPED_TEST(PlatformContractTest, LockIsHeldAndItsWaitBounded) {
  auto& world = this->world_;
  {
    const auto lock = this->platform().LockFile("lock", 0444, 1);
    EXPECT_FALSE(world.LockIsFree("lock"));
  }
  EXPECT_TRUE(world.LockIsFree("lock"));

  world.HoldLock("lock");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(EWOULDBLOCK,
            ErrnoRaised([&] { this->platform().LockFile("lock", 0444, 1); }));
  const auto waited = std::chrono::steady_clock::now() - start;
  if (TypeParam::kWaits) {
    EXPECT_GE(waited, std::chrono::milliseconds(900));
  }
  // Only a hang fails it: the wait ends at its deadline, or never.
  EXPECT_LT(waited, std::chrono::seconds(10));
  world.ReleaseLock();
  EXPECT_EQ(0,
            ErrnoRaised([&] { this->platform().LockFile("lock", 0444, 1); }));
}

TYPED_TEST(PlatformContractTest, LockHoldsWhateverBecomesOfItsFile) {
  auto& world = this->world_;
  const auto lock = this->platform().LockFile("lock", 0444, 1);
  // A member's rm, or the set-up run again: a run that made and locked a new
  // file would be in beside this one. Where a held file cannot be removed,
  // the lock keeps it.
  EXPECT_EQ(!TypeParam::kHeldLockStays, world.TryRemove("lock"));
  EXPECT_EQ(EWOULDBLOCK,
            ErrnoRaised([&] { this->platform().LockFile("lock", 0444, 1); }));
  if (TypeParam::kHeldLockStays) return;
  world.Put("lock", "", 0444);
  EXPECT_EQ(EWOULDBLOCK,
            ErrnoRaised([&] { this->platform().LockFile("lock", 0444, 1); }));
}

// A test's directory is on the system's own file system, or the fake's, which
// no user mounted. (A user's mount is the end-to-end tests': it takes root.)
TYPED_TEST(PlatformContractTest, DirectoryOfTheTestIsMountedByNoUser) {
  EXPECT_EQ(std::nullopt, this->platform().DirectoryMountedBy());
}

// Disarmed, the watchdog lets the run be past its time, armed once or again:
// one that went off would end this test's process. (Going off is each
// platform's own test: it ends the process.)
TYPED_TEST(PlatformContractTest, DisarmedWatchdogLetsTheRunBe) {
  for (int armed = 0; armed < 2; ++armed) {
    this->platform().ArmWatchdog("late\r\n", 57, 1);
    this->platform().DisarmWatchdog();
  }
  this->world_.Outwait(std::chrono::milliseconds(1500));
  this->platform().DisarmWatchdog();  // disarmed again, it still returns
}

// The user is the one the files made here belong to: root is 0, which the
// rules tell apart, and where the system has no such number it is 1.
TYPED_TEST(PlatformContractTest, UserIsTheOwnerOfWhatItMakes) {
  EXPECT_EQ(this->world_.User(), this->platform().UserId());
}

// A clock with no local time (EOVERFLOW) takes a clock set past 2038, which
// the end-to-end tests set with faketime.
TYPED_TEST(PlatformContractTest, ClockReadsAsATimeAndADate) {
  const TimeOfDay time = this->platform().LocalTime();
  EXPECT_TRUE(time.hours >= 0 && time.hours <= 23) << time.hours;
  EXPECT_TRUE(time.minutes >= 0 && time.minutes <= 59) << time.minutes;
  EXPECT_TRUE(time.seconds >= 0 && time.seconds <= 60) << time.seconds;  // leap
  EXPECT_TRUE(time.hundredths >= 0 && time.hundredths <= 99) << time.hundredths;
  const Date date = this->platform().LocalDate();
  EXPECT_TRUE(date.month >= 1 && date.month <= 12) << date.month;
  EXPECT_TRUE(date.day >= 1 && date.day <= 31) << date.day;
  EXPECT_TRUE(date.year >= 1980 && date.year <= 9999) << date.year;
}

// Only a run in the foreground of the terminal on both streams may ask for a
// key; a terminal that is not the run's own has no foreground for it. The
// console where it may ask, and WaitForKey(), which needs one, are the
// end-to-end console tests': a unit test has no terminal of its own to give.
TYPED_TEST(PlatformContractTest, NoConsoleButTheRunsOwnTerminal) {
  static const struct {
    Stream in, out;
  } cases[] = {
      {Stream::kNull, Stream::kNull},
      {Stream::kNull, Stream::kTerminal},
      {Stream::kTerminal, Stream::kNull},
      {Stream::kTerminal, Stream::kTerminal},
      {Stream::kClosed, Stream::kClosed},
  };
  for (const auto& c : cases) {
    if (!TypeParam::kTerminals &&
        (c.in == Stream::kTerminal || c.out == Stream::kTerminal)) {
      continue;
    }
    EXPECT_FALSE(this->world_.WithStreams(
        c.in, c.out, [&] { return this->platform().IsConsole(); }))
        << static_cast<int>(c.in) << " " << static_cast<int>(c.out);
  }
}

// The report goes out whole where it can, and nowhere else it neither
// raises nor ends the run (a pipe nobody reads would, by SIGPIPE).
TYPED_TEST(PlatformContractTest, OutputGoesOutOrNowhereQuietly) {
  auto& world = this->world_;
  const std::string report = "Disk full in 1000:0080\r\n";
  const auto written = [&](Stream out) {
    return world.WithStreams(Stream::kNull, out, [&] {
      try {
        this->platform().WriteOutput(report);
        return true;
      } catch (...) {
        return false;
      }
    });
  };
  EXPECT_TRUE(written(Stream::kFile));
  EXPECT_EQ(report, world.Written());
  for (const Stream out :
       {Stream::kBrokenPipe, Stream::kRefusing, Stream::kClosed}) {
    EXPECT_TRUE(written(out)) << static_cast<int>(out);
  }
}

}  // namespace
}  // namespace daychart
