// What the Windows platform does beyond the contract that every platform
// keeps (platform_contract_test.cc): other programs' open handles. Under
// Wine, as the tests run in CI, a link looks like the file it points to and
// root may write a read-only file: win32_codes_test.cc has those cases.

#include "shared/platform/windows_platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <string>
#include <thread>

#include "shared/platform/test_worlds.h"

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
  EXPECT_EQ(EBUSY, ErrnoRaised([&] {
              platform_.RenameFile("new", "old", Platform::Rename::kOver);
            }));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(2900));
  EXPECT_LT(waited, std::chrono::seconds(30));  // only a hang fails it
  EXPECT_EQ("old", world_.Content("old"));
  EXPECT_EQ("new", world_.Content("new"));

  std::thread closer([held] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::CloseHandle(held);
  });
  platform_.RenameFile("new", "old", Platform::Rename::kOver);
  closer.join();
  EXPECT_EQ("new", world_.Content("old"));
  EXPECT_FALSE(world_.Exists("new"));
}

// Armed and left, the watchdog ends the process at its time with its
// status, whatever the main thread waits for.
TEST_F(WindowsPlatformTest, WatchdogEndsTheProcess) {
  EXPECT_EXIT(
      {
        platform_.ArmWatchdog("late\r\n", 57, 1);
        ::Sleep(INFINITE);
      },
      testing::ExitedWithCode(57), "");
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
  EXPECT_NE(0, ErrnoRaised([&] {
              platform_.RenameFile("new", "lock", Platform::Rename::kOver);
            }));
  EXPECT_TRUE(world_.Exists("lock"));
}

// A read-only leftover goes like any other; the attribute is the file's, so
// a second name of it elsewhere keeps it.
TEST_F(WindowsPlatformTest, RemovesAReadOnlyFileNotItsOtherName) {
  world_.Put("leftover", "old", 0444);
  platform_.RemoveFile("leftover");
  EXPECT_FALSE(world_.Exists("leftover"));

  world_.Put("elsewhere", "kept", 0444);
  world_.PutHardLink("leftover", "elsewhere");
  const int err = ErrnoRaised([&] { platform_.RemoveFile("leftover"); });
  EXPECT_TRUE(err == 0 || err == EACCES) << err;
  EXPECT_EQ(0444u, world_.Mode("elsewhere"));
  EXPECT_EQ("kept", world_.Content("elsewhere"));
}

// Another program that holds the folder keeps no call from being counted:
// the flush waits for it a while, and is then left out.
TEST_F(WindowsPlatformTest, FolderHeldByAnotherProgram) {
  // Others may read it, not write it.
  constexpr DWORD kHoldersShare = FILE_SHARE_READ | FILE_SHARE_DELETE;
  const HANDLE held =
      ::CreateFileW(L".", GENERIC_READ, kHoldersShare, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, held);
  std::thread closer([held] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::CloseHandle(held);
  });
  // The lock takes the folder with it, waiting while it is held: neither
  // the lock nor the sync fails for it.
  EXPECT_EQ(0, ErrnoRaised([&] {
              platform_.LockFile("lock", 0444, 3)->SyncDirectory();
            }));
  closer.join();

  const HANDLE kept =
      ::CreateFileW(L".", GENERIC_READ, kHoldersShare, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(0, ErrnoRaised([&] {
              platform_.LockFile("lock", 0444, 3)->SyncDirectory();
            }));
  const auto waited = std::chrono::steady_clock::now() - start;
  ::CloseHandle(kept);
  // Held all along, it is given up after its wait, unless Wine shares a
  // folder whatever its holder asked; only a hang fails the upper bound.
  EXPECT_LT(waited, std::chrono::seconds(30));
}

// A run started as services and "run whether the user is logged on or
// not" tasks start programs has a console nobody sees: it must not ask for
// a key there. This test starts itself so, and the child answers by its
// exit code.
TEST(WindowsConsoleTest, ConsoleWithNoWindowIsNoneToAskAt) {
  if (std::getenv("DAYCHART_CONSOLE_CHILD") != nullptr) {
    WindowsPlatform platform;
    std::exit(platform.IsConsole() ? 10 : 11);
  }
  wchar_t self[MAX_PATH];
  ASSERT_NE(0u, ::GetModuleFileNameW(nullptr, self, MAX_PATH));
  std::wstring command =
      std::wstring(L"\"") + self + L"\" --gtest_filter=WindowsConsoleTest.*";
  ASSERT_TRUE(::SetEnvironmentVariableW(L"DAYCHART_CONSOLE_CHILD", L"1"));
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child = {};
  const BOOL started =
      ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE,
                       CREATE_NO_WINDOW, nullptr, nullptr, &startup, &child);
  ::SetEnvironmentVariableW(L"DAYCHART_CONSOLE_CHILD", nullptr);
  ASSERT_TRUE(started);
  ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(child.hProcess, 30'000));
  DWORD status = 0;
  ::GetExitCodeProcess(child.hProcess, &status);
  ::CloseHandle(child.hThread);
  ::CloseHandle(child.hProcess);
  EXPECT_EQ(11u, status) << "10: it would ask for a key";
}

// A console window that a launcher hid is asked nothing; a terminal's
// pseudoconsole, whose window is a hidden stand-in, is asked until a key
// comes; Wine's, hidden on a terminal and hidden by a launcher alike, for a
// while. Wine shows no console window hidden by a launcher, so the choice
// is tested on its inputs.
TEST(WindowsConsoleTest, HiddenWindowAsksForAKeyOnlyWhereSomebodyIs) {
  const struct {
    bool visible;
    const wchar_t* window_class;
    KeyWait wait;
  } cases[] = {
      {true, L"ConsoleWindowClass", KeyWait::kUntilKey},
      {false, L"ConsoleWindowClass", KeyWait::kNone},
      {false, L"PseudoConsoleWindow", KeyWait::kUntilKey},
      {true, L"PseudoConsoleWindow", KeyWait::kUntilKey},
      {false, L"WineConsoleClass", KeyWait::kBounded},
      {true, L"WineConsoleClass", KeyWait::kUntilKey},
      {false, L"", KeyWait::kNone},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].wait,
              KeyWaitFor(cases[i].visible, cases[i].window_class))
        << "case " << i;
  }
}

}  // namespace
}  // namespace daychart
