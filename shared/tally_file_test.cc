#include "shared/tally_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>

#include "shared/platform/fake_platform.h"
#include "testing/test_util.h"

namespace daychart {
namespace {

class TallyFileTest : public testing::Test {
 protected:
  TallyFileTest() {
    platform_.files[kTallyFile] = FakeFile(" 1 \r\n", 0640);
    Tally().attributes.owner = 7;
    Tally().attributes.group = 8;
    lock_.emplace(platform_);
  }

  int Replace() {
    return CodeRaised([&] { ReplaceTally(*lock_, "new"); });
  }
  int ReadAndReplace() {
    return CodeRaised([&] {
      ReadTally(*lock_);
      ReplaceTally(*lock_, "new");
    });
  }
  FakeFile& Tally() { return platform_.files[kTallyFile]; }
  int Opens(Call call) {
    int opens = 0;
    for (const auto& event : platform_.log) {
      opens += event.call == call && event.name == kTallyFile;
    }
    return opens;
  }

  FakePlatform platform_;
  std::optional<TallyLock> lock_;
};

TEST_F(TallyFileTest, LockFileIsReadableByEveryNode) {
  EXPECT_EQ(0444u, platform_.files[kLockFile].attributes.mode);
}

TEST_F(TallyFileTest, ReadsAtMostTheBound) {
  static const struct {
    const char* what;
    std::string tally;
    int code;
    size_t read;
  } cases[] = {
      {"just within", std::string(kMaxTallyBytes, '7'), 0, kMaxTallyBytes},
      {"eight items, then more", "1,2,3,4,5,6,7,8," + std::string(1 << 20, 'x'),
       0, kMaxTallyBytes},
      {"digits beyond the bound", std::string(kMaxTallyBytes + 1, '7'),
       kOverflow, 0},
      {"1A within the bound", "1\x1A" + std::string(kMaxTallyBytes, '7'), 0,
       kMaxTallyBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tally().content = c.tally;
    std::string read;
    EXPECT_EQ(c.code, CodeRaised([&] { read = ReadTally(*lock_); }));
    EXPECT_EQ(c.read, read.size());
  }
}

TEST_F(TallyFileTest, ReplacesKeepingPermissionBitsOwnerGroupAndAcl) {
  platform_.user = 0;               // who may give the owner
  Tally().attributes.mode = 06775;  // set-id bits are never carried over
  Tally().acl = "raw ACL";
  platform_.files[kScratchFile].kind = FakeFile::Kind::kFifo;  // planted
  EXPECT_EQ(0, ReadAndReplace());
  EXPECT_EQ("new", Tally().content);
  EXPECT_EQ(0775u, Tally().attributes.mode);
  EXPECT_EQ(7u, Tally().attributes.owner);
  EXPECT_EQ(8u, Tally().attributes.group);
  EXPECT_EQ("raw ACL", Tally().acl);
  EXPECT_FALSE(platform_.files.contains(kScratchFile));
}

// What is read is what is judged and carried: the tally is opened once, and
// one this user may not write is read all the same and refused only as it
// is replaced.
TEST_F(TallyFileTest, ReadAndReplacedThroughOneOpen) {
  platform_.user = 0;
  Tally().acl = "raw ACL";
  EXPECT_EQ(" 1 \r\n", ReadTally(*lock_));
  Tally().attributes.owner = 9;  // a name swapped meanwhile is not judged
  EXPECT_EQ(0, Replace());
  EXPECT_EQ((std::pair{1, 0}),
            std::pair(Opens(Call::kOpenToWrite), Opens(Call::kOpenToRead)));
  EXPECT_EQ(7u, Tally().attributes.owner);
  EXPECT_EQ("raw ACL", Tally().acl);

  platform_.log.clear();
  platform_.failures = {{Call::kOpenToWrite, kTallyFile, EACCES}};
  EXPECT_EQ("new", ReadTally(*lock_));
  EXPECT_EQ(kPathFileAccessError, Replace());
  EXPECT_EQ("new", Tally().content);
  EXPECT_FALSE(platform_.Called(Call::kCreate, kScratchFile));
}

// Until its owner, group and mode are given, the new file must give no one
// more than the old one did: a descriptor opened in that moment is kept.
TEST(ScratchModeTest, NoOneGetsMoreThanTheCarriedModeGives) {
  static const struct {
    const char* what;
    unsigned directory_mode, directory_group, mode, group, created;
  } cases[] = {
      {"born in its group (setgid)", 02770, 50, 0660, 50, 0660},
      {"born in the running user's group", 0775, 50, 0660, 50, 0600},
      {"another group's", 02770, 50, 0660, 60, 0600},
      {"the group no more than everyone", 0755, 50, 0644, 8, 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakePlatform platform;
    platform.umask = 0;
    platform.directory = {c.directory_mode, 0, c.directory_group};
    platform.files[kTallyFile] = FakeFile(" 1 \r\n", c.mode);
    platform.files[kTallyFile].attributes.group = c.group;
    platform.files[kLockFile] = FakeFile("", 0444);
    platform.files[kLockFile].attributes.group = c.directory_group;
    platform.user = 1000;
    TallyLock lock(platform);
    ReadTally(lock);
    ReplaceTally(lock, "new");
    EXPECT_EQ(c.created, platform.created_mode[kScratchFile]);
    EXPECT_EQ(c.mode, platform.files[kTallyFile].attributes.mode);
    EXPECT_EQ(c.group, platform.files[kTallyFile].attributes.group);
  }
}

TEST_F(TallyFileTest, FirstTallyGetsTheDefaults) {
  platform_.files.erase(kTallyFile);
  EXPECT_EQ(0, Replace());
  EXPECT_EQ("new", Tally().content);
  EXPECT_FALSE(platform_.Called(Call::kSetAttributes, kScratchFile));
}

TEST_F(TallyFileTest, FailureLeavesTallyAndNoScratch) {
  static const struct {
    Call call;
    const char* name;
    int err, code;
  } cases[] = {
      {Call::kOpenToWrite, kTallyFile, EACCES, kPathFileAccessError},
      {Call::kAccessAcl, kTallyFile, EPERM, kPathFileAccessError},
      {Call::kCreate, kScratchFile, ENOSPC, kTooManyFiles},
      {Call::kCreate, kScratchFile, EEXIST, kPathFileAccessError},
      {Call::kSetAccessAcl, kScratchFile, EOPNOTSUPP, kPathFileAccessError},
      {Call::kSetAttributes, kScratchFile, EPERM, kPathFileAccessError},
      {Call::kWrite, kScratchFile, ENOSPC, kDiskFull},
      {Call::kWrite, kScratchFile, EIO, kDeviceIoError},
      {Call::kSync, kScratchFile, EIO, kDeviceIoError},
      {Call::kRename, kScratchFile, EACCES, kPathFileAccessError},
  };
  Tally().acl = "raw ACL";
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << static_cast<int>(c.call) << " " << c.err);
    platform_.failures = {{c.call, c.name, c.err}};
    EXPECT_EQ(c.code, ReadAndReplace());
    EXPECT_EQ(" 1 \r\n", Tally().content);
    EXPECT_FALSE(platform_.files.contains(kScratchFile));
  }
}

TEST_F(TallyFileTest, ReadOnlyTallyIsKept) {
  Tally().attributes.mode = 0444;
  EXPECT_EQ(kPathFileAccessError, ReadAndReplace());
  EXPECT_EQ(" 1 \r\n", Tally().content);
  EXPECT_FALSE(platform_.Called(Call::kCreate, kScratchFile));
}

TEST_F(TallyFileTest, ScratchThatCannotBeRemoved) {
  platform_.files[kScratchFile].kind = FakeFile::Kind::kDirectory;
  EXPECT_EQ(kPathFileAccessError, ReadAndReplace());
  EXPECT_EQ(" 1 \r\n", Tally().content);
}

// Once the new tally stands, the call is counted; a failed sync of the
// directory (or close of the new tally) is reported all the same, as a power
// cut may yet lose it. Only a file system that cannot sync a directory at
// all is no failure.
TEST_F(TallyFileTest, DirectorySyncAfterTheRename) {
  static const struct {
    int err, code;
  } cases[] = {
      {EIO, kDeviceIoError},
      {ENOSPC, kDiskFull},
      {EDQUOT, kDiskFull},
      {ESTALE, kDeviceIoError},
      {EINTR, kDeviceIoError},
      {ETIMEDOUT, kDeviceIoError},
      {EROFS, kPermissionDenied},
      {EBADF, kPathFileAccessError},
      {EINVAL, 0},
  };
  for (const auto& c : cases) {
    for (const auto& [call, name] : {std::pair{Call::kSyncDirectory, ""},
                                     std::pair{Call::kClose, kScratchFile}}) {
      if (call == Call::kClose && c.err == EINVAL) continue;  // a directory's
      SCOPED_TRACE(testing::Message() << c.err << " " << name);
      Tally().content = " 1 \r\n";
      platform_.failures = {{call, name, c.err}};
      EXPECT_EQ(c.code, ReadAndReplace());
      EXPECT_EQ("new", Tally().content);
    }
  }
  platform_.failures.clear();
  lock_.reset();
  platform_.directory_unreadable = true;  // mode 0733: cannot be synced
  lock_.emplace(platform_);
  platform_.log.clear();
  EXPECT_EQ(0, ReadAndReplace());
  EXPECT_FALSE(platform_.Called(Call::kSyncDirectory, ""));
}

// The directory is opened with the lock, before any file is touched: a run
// out of descriptors ends there.
TEST(TallyLockTest, DirectoryThatCannotBeOpenedEndsTheRunAtTheLock) {
  FakePlatform platform;
  platform.failures = {{Call::kOpenDirectory, "", EMFILE}};
  try {
    TallyLock lock(platform);
    FAIL() << "locked";
  } catch (const RunTimeError& error) {
    EXPECT_EQ((std::pair{int{kTooManyFiles}, Step::kLocking}),
              std::pair(error.code(), error.step()));
  }
  EXPECT_FALSE(platform.locked);
}

// A file system that a user mounted over the directory is used only where
// that user is root or the running user. Anyone else's ends the run before
// anything in the directory is asked for, its lock included, and so does a
// mount the system cannot tell.
TEST(TallyLockTest, UsesNoMountButRootsOrTheUsersOwn) {
  static const struct {
    std::optional<unsigned> mounted_by;
    unsigned user;
    int code;
  } cases[] = {
      {std::nullopt, 1000, 0},
      {0, 1000, 0},
      {1000, 1000, 0},
      {0, 0, 0},
      {1001, 1000, kPathFileAccessError},
      {1000, 0, kPathFileAccessError},
      {Platform::kUnknownUser, 1000, kPathFileAccessError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.mounted_by.value_or(12345) << " " << c.user);
    FakePlatform platform;
    platform.mounted_by = c.mounted_by;
    platform.user = c.user;
    try {
      TallyLock lock(platform);
      EXPECT_EQ(0, c.code);
    } catch (const RunTimeError& error) {
      EXPECT_EQ((std::pair{c.code, Step::kCheckingMount}),
                std::pair(error.code(), error.step()));
      ASSERT_EQ(1u, platform.log.size());
      EXPECT_EQ(Call::kDirectoryMount, platform.log[0].call);
    }
  }
  FakePlatform unmounted;
  unmounted.failures = {{Call::kDirectoryMount, "", ENOENT}};
  try {
    TallyLock lock(unmounted);
    FAIL() << "locked";
  } catch (const RunTimeError& error) {
    EXPECT_EQ((std::pair{int{kPathNotFound}, Step::kCheckingMount}),
              std::pair(error.code(), error.step()));
  }
  EXPECT_FALSE(unmounted.Called(Call::kOpenDirectory, ""));
}

// The chart is replaced as the tally is: never written into, so that a
// second name (the tally's, or anyone's file) keeps what it holds.
TEST(FileToReplaceTest, ReplacesWritableFilesWholeAndNothingElse) {
  FakePlatform platform;
  TallyLock lock(platform);
  const auto replace = [&](const char* name, bool replaces_non_files) {
    return CodeRaised([&] {
      FileToReplace(lock, name, kTallySteps, replaces_non_files).Replace("new");
    });
  };
  platform.files["A"] = FakeFile("old", 0640);
  EXPECT_EQ(0, replace("A", false));
  EXPECT_EQ("new", platform.files["A"].content);
  EXPECT_EQ(0640u, platform.files["A"].attributes.mode);
  // Replaced, never written into: another name may share the old file.
  EXPECT_FALSE(platform.Called(Call::kWrite, "A"));
  platform.files["B"] = FakeFile("old", 0444);
  EXPECT_EQ(kPathFileAccessError, replace("B", true));
  EXPECT_EQ("old", platform.files["B"].content);
  EXPECT_EQ(0, replace("C", false));
  EXPECT_EQ("new", platform.files["C"].content);
  EXPECT_FALSE(platform.files.contains(kScratchFile));

  // A link or a FIFO goes where it may, unread; a directory never.
  static const struct {
    FakeFile::Kind kind;
    bool replaces_non_files;
    int code;
  } cases[] = {
      {FakeFile::Kind::kLink, true, 0},
      {FakeFile::Kind::kFifo, true, 0},
      {FakeFile::Kind::kDirectory, true, kPathFileAccessError},
      {FakeFile::Kind::kLink, false, kPathFileAccessError},
      {FakeFile::Kind::kFifo, false, kPathFileAccessError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << static_cast<int>(c.kind) << " " << c.replaces_non_files);
    platform.files["D"] = FakeFile("", 0600, c.kind);
    platform.log.clear();
    EXPECT_EQ(c.code, replace("D", c.replaces_non_files));
    EXPECT_EQ(c.code == 0 ? FakeFile::Kind::kRegular : c.kind,
              platform.files["D"].kind);
    if (c.code == 0) {
      EXPECT_EQ("new", platform.files["D"].content);
      EXPECT_EQ(0644u, platform.files["D"].attributes.mode);  // a fresh one
      EXPECT_FALSE(platform.Called(Call::kRead, "D"));
    }
  }
}

// One rm of the tally or the chart must not shut the other nodes out: in a
// directory that others than its owner write, a fresh file gets the
// directory's group and read and write for it, whatever the umask; where
// this user may not give that group, the run ends before the rename.
TEST(FreshFileTest, GroupAndItsBitsWhereOthersWrite) {
  static const struct {
    const char* what;
    unsigned directory_mode, umask, user, created_group;
    int err;  // of giving the group
    unsigned mode, group;
    int code;
  } cases[] = {
      {"only its owner writes", 0755, 022, 1000, 1000, 0, 0644, 1000, 0},
      {"only its owner writes, umask 077", 0755, 077, 1000, 1000, 0, 0600, 1000,
       0},
      {"setgid group's, umask 022", 02770, 022, 1000, 50, 0, 0664, 50, 0},
      {"setgid group's, umask 077", 02770, 077, 1000, 50, 0, 0660, 50, 0},
      {"root, umask 077", 02770, 077, 0, 50, 0, 0660, 50, 0},
      {"no setgid: the group given", 0770, 022, 1000, 1000, 0, 0664, 50, 0},
      {"a group this user may not give", 0770, 022, 1000, 1000, EPERM, 0, 0,
       kPathFileAccessError},
  };
  for (const char* name : {kTallyFile, "DAYCHART.ANS"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << name << ": " << c.what);
      FakePlatform platform;
      platform.directory = {c.directory_mode, 0, 50};
      platform.umask = c.umask;
      platform.user = c.user;
      platform.created_group = c.created_group;
      platform.files[kLockFile] = FakeFile("", 0444);
      platform.files[kLockFile].attributes.group = 50;
      if (c.err)
        platform.failures = {{Call::kSetAttributes, kScratchFile, c.err}};
      TallyLock lock(platform);
      EXPECT_EQ(c.code, CodeRaised([&] {
                  if (name == std::string(kTallyFile)) {
                    ReplaceTally(lock, "new");
                  } else {
                    FileToReplace(lock, name, kTallySteps, true).Replace("new");
                  }
                }));
      if (c.code != 0) {
        EXPECT_FALSE(platform.files.contains(name));
        EXPECT_FALSE(platform.files.contains(kScratchFile));
        continue;
      }
      // Never more to anyone, meanwhile, than the file is to give.
      EXPECT_EQ(0u, platform.created_mode[kScratchFile] & ~c.mode);
      EXPECT_EQ(c.mode, platform.files[name].attributes.mode);
      EXPECT_EQ(c.group, platform.files[name].attributes.group);
      EXPECT_EQ(c.user, platform.files[name].attributes.owner);
    }
  }
}

// Root gives the new file the old one's owner; another user keeps it, as
// only root may give a file away. The group is given either way, or the
// run ends before the rename.
TEST_F(TallyFileTest, RootGivesTheOwnerOthersTheGroup) {
  for (const unsigned user : {0u, 1000u}) {
    SCOPED_TRACE(user);
    platform_.files[kTallyFile] = FakeFile(" 1 \r\n", 0660);
    Tally().attributes = {0660, 7, 8};
    lock_.reset();
    platform_.user = user;
    lock_.emplace(platform_);
    EXPECT_EQ(0, ReadAndReplace());
    EXPECT_EQ((FileAttributes{0660, user == 0 ? 7u : user, 8}),
              Tally().attributes);
  }
}

// A fresh tally is put in place only where none stands: one that appeared
// since the run found none (a spurious "missing") is never overwritten.
TEST_F(TallyFileTest, FreshTallyReplacesNothing) {
  Tally().content = "kept";
  EXPECT_EQ(kPathFileAccessError, Replace());  // no tally was read
  EXPECT_EQ("kept", Tally().content);
  EXPECT_FALSE(platform_.files.contains(kScratchFile));
}

// A member who renames a file of their own over the scratch file between
// its write and its rename makes that file the tally: the run says so
// rather than report a call counted that is not.
TEST_F(TallyFileTest, NameSwappedBeforeTheRenameIsReported) {
  platform_.meanwhile = [&](Call call, const std::string&) {
    if (call == Call::kRename) {
      platform_.files[kScratchFile] = FakeFile(" 99 \r\n", 0666);
    }
  };
  try {
    ReadTally(*lock_);
    ReplaceTally(*lock_, "new");
    FAIL() << "replaced";
  } catch (const RunTimeError& error) {
    EXPECT_EQ((std::pair{int{kPathFileAccessError}, Step::kCheckingTally}),
              std::pair(error.code(), error.step()));
  }
}

// What the run replaced is let go only with the lock: freeing a large file
// must not hold the other nodes up.
TEST_F(TallyFileTest, ReplacedTallyIsHeldUntilTheLockGoes) {
  EXPECT_EQ(0, ReadAndReplace());
  EXPECT_TRUE(platform_.kept.empty());
  lock_.reset();
  EXPECT_EQ(std::vector<std::string>{kTallyFile}, platform_.kept);
}

// In a directory that others than its owner write, only files that a member
// could have made so are used: the group may use them, or they are the
// running user's own and that user is not root.
TEST(ForeignFileTest, OnlyWhatAMemberCouldHaveMade) {
  // clang-format off
  // The kernel's raw ACL: version 2; the owner rw, the owning group r,
  // group 50 rw, the mask rw, others nothing.
  const std::string acl_for_50(
      "\x02\0\0\0"
      "\x01\0\x06\0\xFF\xFF\xFF\xFF"
      "\x04\0\x04\0\xFF\xFF\xFF\xFF"
      "\x08\0\x06\0\x32\0\0\0"
      "\x10\0\x06\0\xFF\xFF\xFF\xFF"
      "\x20\0\0\0\xFF\xFF\xFF\xFF", 44);
  // The same with the mask at r.
  std::string masked = acl_for_50;
  masked[30] = '\x04';
  // clang-format on
  static const struct {
    const char* what;
    std::optional<unsigned> directory_mode;  // none: the system keeps none
    unsigned owner, group, mode, user;
    bool with_acl, masked_acl;
    int code;
  } cases[] = {
      {"the group's, rw", 02770, 0, 50, 0660, 0, false, false, 0},
      {"the group's, r only", 02770, 0, 50, 0640, 0, false, false, 75},
      {"another group's", 02770, 0, 0, 0666, 0, false, false, 75},
      {"this user's own", 02770, 1000, 0, 0600, 1000, false, false, 0},
      {"root's own, run by root", 02770, 0, 0, 0600, 0, false, false, 75},
      {"a node user's, run by another", 02770, 1001, 0, 0600, 1000, false,
       false, 75},
      {"the group's by a named ACL entry", 02770, 0, 0, 0660, 0, true, false,
       0},
      {"a named entry under a mask of r", 02770, 0, 0, 0640, 0, true, true, 75},
      {"anything, where only the owner writes", 0755, 0, 0, 0600, 0, false,
       false, 0},
      {"anything, only the owner and root", 0700, 5, 5, 0600, 0, false, false,
       0},
      {"anything, where the directory has no mode", std::nullopt, 5, 5, 0600,
       1000, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakePlatform platform;
    platform.directory = std::nullopt;
    if (c.directory_mode) platform.directory = {*c.directory_mode, 0, 50};
    platform.user = c.user;
    FakeFile tally(" 1 \r\n", c.mode);
    tally.attributes.owner = c.owner;
    tally.attributes.group = c.group;
    if (c.with_acl) tally.acl = c.masked_acl ? masked : acl_for_50;
    platform.files[kTallyFile] = tally;
    platform.files[kLockFile] = FakeFile("", 0444);
    platform.files[kLockFile].attributes.group = 50;
    TallyLock lock(platform);
    EXPECT_EQ(c.code, CodeRaised([&] { ReadTally(lock); }));
    EXPECT_EQ(c.code, CodeRaised([&] { ReplaceTally(lock, "new"); }));
    EXPECT_EQ(c.code == 0 ? "new" : " 1 \r\n",
              platform.files[kTallyFile].content);
  }
  // The lock: the group must read it, or it is this user's own.
  FakePlatform platform;
  platform.directory = {02770, 0, 50};
  platform.user = 0;
  platform.files[kLockFile] = FakeFile("", 0600);  // root's, group 1000
  EXPECT_EQ(kPathFileAccessError,
            CodeRaised([&] { TallyLock lock(platform); }));
  EXPECT_FALSE(platform.locked);
}

// A tally found, then said to be gone (a stale handle on a network disk),
// is no missing tally: DAYCHART must not chart it as none.
TEST_F(TallyFileTest, EnoentAfterTheLookupIsNoMissingTally) {
  platform_.failures = {{Call::kStatus, kTallyFile, ENOENT}};
  try {
    ReadTally(*lock_);
    FAIL() << "read";
  } catch (const RunTimeError& error) {
    EXPECT_FALSE(IsMissing(error));
    EXPECT_EQ(kPathFileAccessError, error.code());
  }
}

// Only an open of the tally that finds no such name says there is none.
TEST(IsMissingTest, OnlyTheLookupsOwnEnoent) {
  const auto at = [](Call call, Step step) {
    return IsMissing(RunTimeError::From(SystemError(call, ENOENT), step));
  };
  EXPECT_TRUE(at(Call::kOpenToRead, Step::kOpeningTally));
  EXPECT_FALSE(at(Call::kStatus, Step::kOpeningTally));
  EXPECT_FALSE(at(Call::kRead, Step::kReadingTally));
  EXPECT_FALSE(at(Call::kClose, Step::kReadingTally));
  EXPECT_FALSE(at(Call::kOpenToWrite, Step::kCarrying));
}

}  // namespace
}  // namespace daychart
