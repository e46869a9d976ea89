// What the Windows platform does beyond the contract that every platform
// keeps (platform_contract_test.cc): other programs' open handles. Under
// Wine, as the tests run in CI, a link looks like the file it points to and
// root may write a read-only file: win32_codes_test.cc has those cases.

#include "shared/platform/windows_platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "shared/platform/test_worlds.h"
#include "testing/test_util.h"

namespace daychart {
namespace {

class WindowsPlatformTest : public testing::Test {
 protected:
  // Opens `name` as another program would, sharing it as `share` says.
  static HANDLE Hold(const wchar_t* name, DWORD share) {
    const HANDLE handle =
        ::CreateFileW(name, GENERIC_READ, share, nullptr, OPEN_EXISTING,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(INVALID_HANDLE_VALUE, handle);
    return handle;
  }

  SystemWorld world_;
  Platform& platform_ = world_.platform();
};

// Another program that holds the target open may let go in time; if not,
// the rename gives up after three seconds and leaves both files.
TEST_F(WindowsPlatformTest, RenameWaitsForAnOpenTarget) {
  world_.Put("old", "old");
  world_.Put("new", "new");
  const HANDLE held = Hold(L"old", FILE_SHARE_READ | FILE_SHARE_WRITE);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(EBUSY, ErrnoRaised([&] { platform_.RenameFile("new", "old"); }));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(2900));
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_EQ("old", world_.Content("old"));
  EXPECT_EQ("new", world_.Content("new"));

  std::thread closer([held] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::CloseHandle(held);
  });
  platform_.RenameFile("new", "old");
  closer.join();
  EXPECT_EQ("new", world_.Content("old"));
  EXPECT_FALSE(world_.Exists("new"));
}

TEST_F(WindowsPlatformTest, LockWaitEndsWhenTheHolderLetsGo) {
  world_.HoldLock("lock");
  std::thread releaser([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    world_.ReleaseLock();
  });
  EXPECT_EQ(0, ErrnoRaised([&] { platform_.LockFile("lock", 0444, 3); }));
  releaser.join();
}

// Held, the lock file can be neither removed nor replaced.
TEST_F(WindowsPlatformTest, HeldLockFileStays) {
  const auto lock = platform_.LockFile("lock", 0444, 1);
  EXPECT_NE(0, ErrnoRaised([&] { platform_.RemoveFile("lock"); }));
  world_.Put("new", "");
  EXPECT_NE(0, ErrnoRaised([&] { platform_.RenameFile("new", "lock"); }));
  EXPECT_TRUE(world_.Exists("lock"));
}

}  // namespace
}  // namespace daychart
