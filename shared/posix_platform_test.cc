// The real platform on a real disk, in a scratch directory of its own.

#include "shared/posix_platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "shared/test_util.h"

namespace daychart {
namespace {

// Works inside a directory made fresh for the test, so the tests can use short relative names. The
// current directory belongs to the whole process, so two of these tests cannot run side by side in
// one process.
class PosixPlatformTest : public testing::Test {
 protected:
  void SetUp() override {
    // TMPDIR keeps a package build's scratch files inside its build tree.
    const char* top = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. The string must be writable, since mkdtemp() replaces the
    // six X's in place.
    std::string name =
        std::string(top && *top ? top : "/tmp") + "/posix_platform_test.XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(name.data()));
    dir_ = name;
    ASSERT_EQ(0, ::chdir(name.c_str()));
  }
  void TearDown() override {
    // Steps out first, so that the process is not left standing in a directory that no longer
    // exists.
    ASSERT_EQ(0, ::chdir("/"));
    std::filesystem::remove_all(dir_);
  }

  static void Write(const char* name, const std::string& content) {
    // The temporary stream closes at the end of this statement, so the content is in the file when
    // Write returns.
    std::ofstream(name, std::ios::binary) << content;
  }
  static std::string Content(const char* name) {
    std::ifstream in(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Uses lstat(), so a symbolic link would report itself and not its target. The mask drops the
  // file type and keeps the permission, set-id and sticky bits.
  static unsigned Mode(const char* name) {
    struct stat status;
    EXPECT_EQ(0, ::lstat(name, &status));
    return status.st_mode & 07777;
  }

  std::string dir_;
  PosixPlatform platform_;
};

// A link is refused even where its target is a regular file. The fifo has no process at its other
// end, so a plain blocking open() of it would hang the test instead of failing it.
TEST_F(PosixPlatformTest, OpensOnlyRegularFiles) {
  Write("victim", "victim");
  ASSERT_EQ(0, ::symlink("victim", "link"));
  ASSERT_EQ(0, ::symlink("nowhere", "dead"));
  ASSERT_EQ(0, ::mkfifo("fifo", 0666));
  ASSERT_EQ(0, ::mkdir("dir", 0777));
  for (const char* name : {"link", "dead", "fifo", "dir"}) {
    for (const auto how : {Platform::Open::kToRead, Platform::Open::kToWrite,
                           Platform::Open::kToWriteOrCreate}) {
      EXPECT_EQ(kPathFileAccessError,
                CodeRaised([&] { platform_.OpenFile(name, how); }))
          << name << " " << static_cast<int>(how);
    }
    EXPECT_EQ(kPathFileAccessError,
              CodeRaised([&] { platform_.LockFile(name, 0444, 1); }))
        << name;
  }
  // An error code alone would not show that nothing happened on the way: the link's target must be
  // unchanged, and opening the dangling link to create must not have made its target.
  EXPECT_EQ("victim", Content("victim"));
  EXPECT_FALSE(std::filesystem::exists("nowhere"));
}

TEST_F(PosixPlatformTest, ReportsWhatItOpenedAndLeavesItsContent) {
  Write("file", "content");
  // Sets the mode outright, because the one Write leaves depends on the umask.
  ASSERT_EQ(0, ::chmod("file", 0640));
  const auto file = platform_.OpenFile("file", Platform::Open::kToWrite);
  EXPECT_EQ(0640u, file->attributes().mode);
  EXPECT_EQ(::getuid(), file->attributes().owner);
  EXPECT_EQ(::getgid(), file->attributes().group);
  file->Close();
  EXPECT_EQ("content", Content("file"));

  // Seven bytes read in steps: four, then the three that are left although 100 were asked for,
  // then an empty string at the end of the file.
  const auto reader = platform_.OpenFile("file", Platform::Open::kToRead);
  EXPECT_EQ("cont", reader->Read(4));
  EXPECT_EQ("ent", reader->Read(100));
  EXPECT_EQ("", reader->Read(100));
  EXPECT_EQ(kFileNotFound, CodeRaised([&] {
              platform_.OpenFile("missing", Platform::Open::kToRead);
            }));
}

TEST_F(PosixPlatformTest, CreatesOnlyWhatIsNotThere) {
  Write("victim", "victim");
  Write("stale", "stale");
  ASSERT_EQ(0, ::symlink("victim", "link"));
  ASSERT_EQ(0, ::symlink("nowhere", "dead"));
  // A name is taken whether a file, a link or a dangling link stands there; the last would let a
  // create that follows links make "nowhere".
  for (const char* name : {"stale", "link", "dead"}) {
    EXPECT_EQ(kPathFileAccessError,
              CodeRaised([&] { platform_.CreateFile(name); }))
        << name;
  }
  EXPECT_EQ("victim", Content("victim"));
  EXPECT_FALSE(std::filesystem::exists("nowhere"));

  const auto file = platform_.CreateFile("new");
  // 0751 has execute bits, which a file created with 0666 lacks, so the mode checked below must
  // come from this call.
  file->SetAttributes({0751, ::getuid(), ::getgid()});
  file->Append("bytes");
  file->Sync();
  file->Close();
  EXPECT_EQ(0751u, Mode("new"));
  EXPECT_EQ("bytes", Content("new"));
}

TEST_F(PosixPlatformTest, RemovesWhateverStandsButADirectory) {
  ASSERT_EQ(0, ::symlink("nowhere", "dead"));
  ASSERT_EQ(0, ::mkfifo("fifo", 0666));
  ASSERT_EQ(0, ::mkdir("dir", 0777));
  platform_.RemoveFile("dead");
  platform_.RemoveFile("fifo");
  platform_.RemoveFile("missing");
  // exists() on the plain name would follow the dangling link and say false even if the link were
  // still there, so the link's own status is asked for.
  EXPECT_FALSE(
      std::filesystem::exists(std::filesystem::symlink_status("dead")));
  EXPECT_FALSE(std::filesystem::exists("fifo"));
  EXPECT_EQ(kPathFileAccessError,
            CodeRaised([&] { platform_.RemoveFile("dir"); }));
}

TEST_F(PosixPlatformTest, LockFileIsMadeWithItsModeWhateverTheUmask) {
  // This umask would cut 0444 down to 0400. It holds for the whole process, so the old one is put
  // back before anything else is created.
  const mode_t old_umask = ::umask(077);
  // The returned lock is dropped at the end of the statement, which frees it; otherwise the second
  // LockFile below would wait for it in vain.
  platform_.LockFile("lock", 0444, 1);
  ::umask(old_umask);
  EXPECT_EQ(0444u, Mode("lock"));
  ASSERT_EQ(0, ::chmod("lock", 0640));
  platform_.LockFile("lock", 0444, 1);
  EXPECT_EQ(0640u, Mode("lock"));  // an existing lock keeps its mode
}

TEST_F(PosixPlatformTest, LockWaitIsBounded) {
  Write("lock", "");
  // A flock belongs to the open file description, so this separate open() competes with LockFile's
  // own although both are in one process.
  const int held = ::open("lock", O_RDONLY);
  ASSERT_EQ(0, ::flock(held, LOCK_EX));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(kPermissionDenied,
            CodeRaised([&] { platform_.LockFile("lock", 0444, 1); }));
  const auto waited = std::chrono::steady_clock::now() - start;
  // The limit asked for is one second: the lower bound leaves 100 ms for timer slack, the upper
  // one leaves room for a loaded machine.
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::seconds(3));
  ::close(held);
  EXPECT_EQ(0, CodeRaised([&] { platform_.LockFile("lock", 0444, 1); }));
}

// A lock on a file that was replaced while we waited guards nothing: the
// one taken must be on the file the name stands for.
TEST_F(PosixPlatformTest, LockFollowsAReplacedFile) {
  Write("lock", "");
  const int held = ::open("lock", O_RDONLY);
  ASSERT_EQ(0, ::flock(held, LOCK_EX));
  // The rename must come before the close. The other way round, the waiter could get the old
  // file's lock while the name still stood for that file, and rightly keep it.
  std::thread replacer([held] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Write("new", "");
    ::rename("new", "lock");
    ::close(held);  // frees the old file's lock
  });
  const auto lock = platform_.LockFile("lock", 0444, 3);
  replacer.join();
  struct stat named;
  ASSERT_EQ(0, ::stat("lock", &named));
  // Opens the new file by name. Had LockFile kept the lock on the old file, this attempt would
  // succeed.
  const int other = ::open("lock", O_RDONLY);
  EXPECT_NE(0, ::flock(other, LOCK_EX | LOCK_NB));  // ours holds it
  ::close(other);
}

TEST_F(PosixPlatformTest, ReportsTheNamesAFileHas) {
  Write("file", "");
  EXPECT_EQ(
      1u,
      platform_.OpenFile("file", Platform::Open::kToRead)->attributes().links);
  // Both names now stand for one inode, so opening it by the second must report two links.
  ASSERT_EQ(0, ::link("file", "second"));
  EXPECT_EQ(2u, platform_.OpenFile("second", Platform::Open::kToWrite)
                    ->attributes()
                    .links);
}

TEST_F(PosixPlatformTest, GivesOwnerAndGroupWhereItMay) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root gives a file away";
  const auto file = platform_.CreateFile("file");
  // The test runs as root, so an owner or group left unchanged would not show up as 65534.
  file->SetAttributes({0640, 65534, 65534, 1});
  struct stat status;
  ASSERT_EQ(0, ::stat("file", &status));
  EXPECT_EQ(65534u, status.st_uid);
  EXPECT_EQ(65534u, status.st_gid);
  EXPECT_EQ(0640u, status.st_mode & 07777);
}

TEST_F(PosixPlatformTest, AclSurvivesAsRawBytesWhereKept) {
  const auto file = platform_.CreateFile("file");
  // A file with none has no attribute to copy.
  EXPECT_FALSE(file->AccessAcl().has_value());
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
  const int code = CodeRaised([&] { file->SetAccessAcl(acl); });
  if (code != 0) GTEST_SKIP() << "this file system keeps no ACL";
  // All 44 bytes must come back, zeros included: 4 of header and five entries of 8. An empty
  // result would compare unequal too.
  EXPECT_EQ(acl, file->AccessAcl());
}

}  // namespace
}  // namespace daychart
