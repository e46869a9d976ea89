// What the POSIX platform does beyond the contract that every platform keeps
// (platform_contract_test.cc): the umask, a replaced lock file and a name
// that comes and goes, on a real disk.

#include "shared/platform/posix_platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "shared/platform/test_worlds.h"

namespace daychart {
namespace {

class PosixPlatformTest : public testing::Test {
 protected:
  SystemWorld world_;
  Platform& platform_ = world_.platform();
};

TEST_F(PosixPlatformTest, LockFileIsMadeWithItsModeWhateverTheUmask) {
  const mode_t old_umask = ::umask(077);
  platform_.LockFile("lock", 0444, 1);
  ::umask(old_umask);
  EXPECT_EQ(0444u, world_.Mode("lock"));
}

// A lock on a file that was replaced while we waited guards nothing: the
// one taken must be on the file the name stands for.
TEST_F(PosixPlatformTest, LockFollowsAReplacedFile) {
  world_.HoldLock("lock");
  std::thread replacer([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    world_.Put("new", "");
    ::rename("new", "lock");
    world_.ReleaseLock();  // frees the old file's lock
  });
  const auto lock = platform_.LockFile("lock", 0444, 3);
  replacer.join();
  EXPECT_FALSE(world_.LockIsFree("lock"));  // ours holds it
}

// A name that keeps failing both opens (a pty multiplexer outside devpts:
// the create finds it there, the open finds none) is given up within the
// wait, as a name that a member keeps replacing would be.
TEST_F(PosixPlatformTest, LockOnANameThatComesAndGoesEndsInTime) {
  if (::mknod("lock", S_IFCHR | 0644, ::makedev(5, 2)) != 0) {
    GTEST_SKIP() << "only root makes a device node";
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(EWOULDBLOCK,
            ErrnoRaised([&] { platform_.LockFile("lock", 0444, 1); }));
  const auto waited = std::chrono::steady_clock::now() - start;
  // Only a hang fails it: the wait ends at its deadline, or never.
  EXPECT_LT(waited, std::chrono::seconds(10));
}

// Armed and left, the watchdog ends the process at its time with its report
// and its status, whatever the main thread waits for, the lock taken.
TEST_F(PosixPlatformTest, WatchdogEndsTheProcessWithItsReport) {
#ifdef DAYCHART_UNDER_QEMU
  GTEST_SKIP() << "qemu-user fails a thread made in a child forked from a "
                  "process with threads, as this death test's child is";
#endif
  testing::FLAGS_gtest_death_test_style = "fast";  // in this directory
  EXPECT_EXIT(world_.WithStreams(Stream::kNull, Stream::kFile,
                                 [&] {
                                   const auto lock =
                                       platform_.LockFile("lock", 0444, 1);
                                   platform_.ArmWatchdog("late\r\n", 57, 1);
                                   for (;;) ::pause();
                                 }),
              testing::ExitedWithCode(57), "");
  EXPECT_EQ("late\r\n", world_.Written());
  EXPECT_TRUE(world_.LockIsFree("lock"));
}

// The mount table's lines, as the kernel writes them: who mounted a FUSE
// file system is in its super block's options, whatever names its user gave
// the mount point, the subtype and the source.
TEST(MountLineTest, ReadsTheFuseMountsUser) {
  static const struct {
    const char* line;
    unsigned long long id;
    unsigned major, minor;
    std::optional<unsigned> fuse_user;
  } cases[] = {
      {"29 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw", 29, 254, 0,
       std::nullopt},
      {"50 32 0:44 / /srv/bbs/stats rw,nosuid,nodev,relatime shared:7 - "
       "fuse.sshfs host:/x rw,user_id=1001,group_id=1001,allow_other",
       50, 0, 44, 1001},
      {"36 35 8:17 / /mnt rw master:1 shared:2 - fuseblk /dev/sdb1 "
       "rw,user_id=0,group_id=0,allow_other,blksize=4096",
       36, 8, 17, 0},
      {"51 32 0:45 / /srv/a\\040-\\040fuse rw - tmpfs user_id=0 rw", 51, 0, 45,
       std::nullopt},
      {"52 32 0:46 / /m rw - fuse.x\\040-\\040tmpfs user_id=0 "
       "rw,user_id=7,group_id=7",
       52, 0, 46, 7},
      {"53 32 0:47 / /m rw - fuse dev rw", 53, 0, 47, Platform::kUnknownUser},
      {"54 32 0:48 / /m rw - fuse dev rw,user_id=x", 54, 0, 48,
       Platform::kUnknownUser},
      {"25 30 0:23 / /sys/fs/fuse/connections rw - fusectl fusectl rw", 25, 0,
       23, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<MountLine> mount = ReadMountLine(c.line);
    ASSERT_TRUE(mount) << c.line;
    EXPECT_EQ(c.id, mount->id) << c.line;
    EXPECT_EQ(std::pair(c.major, c.minor),
              std::pair(mount->major, mount->minor))
        << c.line;
    EXPECT_EQ(c.fuse_user, mount->fuse_user) << c.line;
  }
  for (const char* line : {"", "x 1 0:1", "1 1 0", "1 1 0:1 / /m rw"}) {
    EXPECT_EQ(std::nullopt, ReadMountLine(line)) << line;
  }
}

// A directory on no disk is looked up in the mount table, and what it finds
// there for a file system of the kernel's is no user's.
TEST(MountLineTest, KernelsFileSystemsAreNoUsers) {
  const std::filesystem::path back = std::filesystem::current_path();
  for (const char* directory : {"/proc", "/sys", "/dev/shm"}) {
    if (::chdir(directory) != 0) continue;
    EXPECT_EQ(std::nullopt, PosixPlatform().DirectoryMountedBy()) << directory;
  }
  std::filesystem::current_path(back);
}

}  // namespace
}  // namespace daychart
