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
#include <string>
#include <thread>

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

}  // namespace
}  // namespace daychart
