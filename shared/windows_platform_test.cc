// The real platform on a real disk, in a scratch folder of its own. Under
// Wine, as the tests run in CI, a link looks like the file it points to and
// root may write a read-only file: win32_codes_test.cc has those cases.

#include "shared/windows_platform.h"

#include <gtest/gtest.h>
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#undef CreateFile  // the platform's own

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "shared/test_util.h"

namespace daychart {
namespace {

class WindowsPlatformTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("windows_platform_test." + std::to_string(::GetCurrentProcessId()));
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(dir_.parent_path());
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      ::SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    std::filesystem::remove_all(dir_);
  }

  static void Write(const char* name, const std::string& content) {
    std::ofstream(name, std::ios::binary) << content;
  }
  static std::string Content(const char* name) {
    std::ifstream in(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static DWORD Attributes(const wchar_t* name) {
    return ::GetFileAttributesW(name);
  }
  // Opens `name` as another program would, sharing it as `share` says.
  static HANDLE Hold(const wchar_t* name, DWORD share) {
    const HANDLE handle =
        ::CreateFileW(name, GENERIC_READ, share, nullptr, OPEN_EXISTING,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(INVALID_HANDLE_VALUE, handle);
    return handle;
  }

  std::filesystem::path dir_;
  WindowsPlatform platform_;
};

TEST_F(WindowsPlatformTest, OpensOnlyDiskFiles) {
  ASSERT_TRUE(::CreateDirectoryW(L"dir", nullptr));
  for (const char* name : {"dir", "NUL"}) {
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
}

TEST_F(WindowsPlatformTest, ReportsWhatItOpenedAndLeavesItsContent) {
  Write("file", "content");
  {
    const auto file = platform_.OpenFile("file", Platform::Open::kToWrite);
    EXPECT_EQ(0666u, file->attributes().mode);
    file->Close();
  }
  EXPECT_EQ("content", Content("file"));

  ASSERT_TRUE(::SetFileAttributesW(L"file", FILE_ATTRIBUTE_READONLY));
  const auto reader = platform_.OpenFile("file", Platform::Open::kToRead);
  EXPECT_EQ(0444u, reader->attributes().mode);
  EXPECT_EQ("cont", reader->Read(4));
  EXPECT_EQ("ent", reader->Read(100));
  EXPECT_EQ("", reader->Read(100));

  // The tally rules start a fresh tally only for ENOENT.
  try {
    platform_.OpenFile("missing", Platform::Open::kToRead);
    ADD_FAILURE() << "opened a missing file";
  } catch (const RunTimeError& error) {
    EXPECT_EQ(kFileNotFound, error.code());
    EXPECT_EQ(ENOENT, error.sys_errno());
  }
}

TEST_F(WindowsPlatformTest, WritesBytesAsTheyAre) {
  const std::string bytes = "a\r\nb\nc\x1A\r\x1B[0m\xDB\n";
  {
    const auto file = platform_.CreateFile("new");
    file->Append(bytes);
    file->Sync();
    file->Close();
  }
  EXPECT_EQ(bytes, Content("new"));
  EXPECT_EQ(bytes,
            platform_.OpenFile("new", Platform::Open::kToRead)->Read(100));

  const auto file = platform_.OpenFile("new", Platform::Open::kToWriteOrCreate);
  file->Truncate();
  file->Append("short");
  file->Close();
  EXPECT_EQ("short", Content("new"));
  platform_.OpenFile("made", Platform::Open::kToWriteOrCreate)->Close();
  EXPECT_EQ("", Content("made"));
}

TEST_F(WindowsPlatformTest, CreatesOnlyWhatIsNotThere) {
  Write("stale", "stale");
  ASSERT_TRUE(::CreateDirectoryW(L"dir", nullptr));
  for (const char* name : {"stale", "dir", "NUL"}) {
    EXPECT_EQ(kPathFileAccessError,
              CodeRaised([&] { platform_.CreateFile(name); }))
        << name;
  }
  EXPECT_EQ("stale", Content("stale"));

  const auto file = platform_.CreateFile("new");
  file->SetAttributes({0644, 0, 0, 1});
  file->Append("bytes");
  file->SetAttributes({0444, 0, 0, 1});
  file->Close();
  EXPECT_NE(0u, Attributes(L"new") & FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ("bytes", Content("new"));
}

TEST_F(WindowsPlatformTest, RemovesWhateverStandsButADirectory) {
  Write("file", "");
  ASSERT_TRUE(::CreateDirectoryW(L"dir", nullptr));
  platform_.RemoveFile("file");
  platform_.RemoveFile("missing");
  EXPECT_FALSE(std::filesystem::exists("file"));
  EXPECT_EQ(kPathFileAccessError,
            CodeRaised([&] { platform_.RemoveFile("dir"); }));
}

TEST_F(WindowsPlatformTest, RenameReplaces) {
  Write("old", "old");
  Write("new", "new");
  platform_.RenameFile("new", "old");
  EXPECT_EQ("new", Content("old"));
  EXPECT_FALSE(std::filesystem::exists("new"));
  Write("new", "newer");
  platform_.RenameFile("new", "fresh");
  EXPECT_EQ("newer", Content("fresh"));
}

// Another program that holds the target open may let go in time; if not,
// the rename gives up after three seconds and leaves both files.
TEST_F(WindowsPlatformTest, RenameWaitsForAnOpenTarget) {
  Write("old", "old");
  Write("new", "new");
  const HANDLE held = Hold(L"old", FILE_SHARE_READ | FILE_SHARE_WRITE);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(kPermissionDenied,
            CodeRaised([&] { platform_.RenameFile("new", "old"); }));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(2900));
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_EQ("old", Content("old"));
  EXPECT_EQ("new", Content("new"));

  std::thread closer([held] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::CloseHandle(held);
  });
  platform_.RenameFile("new", "old");
  closer.join();
  EXPECT_EQ("new", Content("old"));
  EXPECT_FALSE(std::filesystem::exists("new"));
}

TEST_F(WindowsPlatformTest, LockFileIsMadeWithItsMode) {
  platform_.LockFile("lock", 0444, 1);
  EXPECT_NE(0u, Attributes(L"lock") & FILE_ATTRIBUTE_READONLY);
  platform_.LockFile("other", 0644, 1);
  EXPECT_EQ(0u, Attributes(L"other") & FILE_ATTRIBUTE_READONLY);
  ASSERT_TRUE(::SetFileAttributesW(L"lock", FILE_ATTRIBUTE_NORMAL));
  platform_.LockFile("lock", 0444, 1);
  // An existing lock keeps its attributes.
  EXPECT_EQ(0u, Attributes(L"lock") & FILE_ATTRIBUTE_READONLY);
}

TEST_F(WindowsPlatformTest, LockWaitIsBounded) {
  Write("lock", "");
  const HANDLE held = Hold(L"lock", FILE_SHARE_READ | FILE_SHARE_WRITE);
  OVERLAPPED at_start = {};
  ASSERT_TRUE(::LockFileEx(held, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at_start));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(kPermissionDenied,
            CodeRaised([&] { platform_.LockFile("lock", 0444, 1); }));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::seconds(3));

  std::thread releaser([held] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::CloseHandle(held);
  });
  EXPECT_EQ(0, CodeRaised([&] { platform_.LockFile("lock", 0444, 3); }));
  releaser.join();
}

TEST_F(WindowsPlatformTest, LockIsHeldUntilDestroyed) {
  const auto lock = platform_.LockFile("lock", 0444, 1);
  const HANDLE other = Hold(L"lock", FILE_SHARE_READ | FILE_SHARE_WRITE);
  OVERLAPPED at_start = {};
  EXPECT_FALSE(::LockFileEx(other,
                            LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY,
                            0, 1, 0, &at_start));
  // Held, the lock file can be neither removed nor replaced.
  EXPECT_NE(0, CodeRaised([&] { platform_.RemoveFile("lock"); }));
  Write("new", "");
  EXPECT_NE(0, CodeRaised([&] { platform_.RenameFile("new", "lock"); }));
  EXPECT_TRUE(std::filesystem::exists("lock"));
  ::CloseHandle(other);
}

TEST_F(WindowsPlatformTest, DirectorySyncs) {
  Write("file", "");
  const auto directory = platform_.OpenDirectory();
  ASSERT_NE(nullptr, directory);
  directory->Sync();
}

}  // namespace
}  // namespace daychart
