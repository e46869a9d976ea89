#include "shared/platform/windows_platform.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// Our own CreateFile() is not the system's.
#undef CreateFile

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "shared/platform/win32_codes.h"

namespace daychart {

namespace {

static_assert(win32::kInvalidFunction == ERROR_INVALID_FUNCTION);
static_assert(win32::kFileNotFound == ERROR_FILE_NOT_FOUND);
static_assert(win32::kPathNotFound == ERROR_PATH_NOT_FOUND);
static_assert(win32::kTooManyOpenFiles == ERROR_TOO_MANY_OPEN_FILES);
static_assert(win32::kAccessDenied == ERROR_ACCESS_DENIED);
static_assert(win32::kNotEnoughMemory == ERROR_NOT_ENOUGH_MEMORY);
static_assert(win32::kOutOfMemory == ERROR_OUTOFMEMORY);
static_assert(win32::kInvalidDrive == ERROR_INVALID_DRIVE);
static_assert(win32::kWriteProtect == ERROR_WRITE_PROTECT);
static_assert(win32::kNotReady == ERROR_NOT_READY);
static_assert(win32::kCrc == ERROR_CRC);
static_assert(win32::kSeek == ERROR_SEEK);
static_assert(win32::kNotDosDisk == ERROR_NOT_DOS_DISK);
static_assert(win32::kSectorNotFound == ERROR_SECTOR_NOT_FOUND);
static_assert(win32::kWriteFault == ERROR_WRITE_FAULT);
static_assert(win32::kReadFault == ERROR_READ_FAULT);
static_assert(win32::kGenFailure == ERROR_GEN_FAILURE);
static_assert(win32::kSharingViolation == ERROR_SHARING_VIOLATION);
static_assert(win32::kLockViolation == ERROR_LOCK_VIOLATION);
static_assert(win32::kWrongDisk == ERROR_WRONG_DISK);
static_assert(win32::kHandleDiskFull == ERROR_HANDLE_DISK_FULL);
static_assert(win32::kNotSupported == ERROR_NOT_SUPPORTED);
static_assert(win32::kBadNetPath == ERROR_BAD_NETPATH);
static_assert(win32::kDevNotExist == ERROR_DEV_NOT_EXIST);
static_assert(win32::kUnexpectedNetError == ERROR_UNEXP_NET_ERR);
static_assert(win32::kNetNameDeleted == ERROR_NETNAME_DELETED);
static_assert(win32::kBadNetName == ERROR_BAD_NET_NAME);
static_assert(win32::kFileExists == ERROR_FILE_EXISTS);
static_assert(win32::kInvalidParameter == ERROR_INVALID_PARAMETER);
static_assert(win32::kCallNotImplemented == ERROR_CALL_NOT_IMPLEMENTED);
static_assert(win32::kDiskFull == ERROR_DISK_FULL);
static_assert(win32::kInvalidName == ERROR_INVALID_NAME);
static_assert(win32::kAlreadyExists == ERROR_ALREADY_EXISTS);
static_assert(win32::kFilenameExcedRange == ERROR_FILENAME_EXCED_RANGE);
static_assert(win32::kDirectory == ERROR_DIRECTORY);
static_assert(win32::kDeletePending == ERROR_DELETE_PENDING);
static_assert(win32::kFileInvalid == ERROR_FILE_INVALID);
static_assert(win32::kNoMediaInDrive == ERROR_NO_MEDIA_IN_DRIVE);
static_assert(win32::kIoDevice == ERROR_IO_DEVICE);
static_assert(win32::kUserMappedFile == ERROR_USER_MAPPED_FILE);
static_assert(win32::kFileCorrupt == ERROR_FILE_CORRUPT);
static_assert(win32::kDiskCorrupt == ERROR_DISK_CORRUPT);
static_assert(win32::kNoSystemResources == ERROR_NO_SYSTEM_RESOURCES);
static_assert(win32::kCantAccessFile == ERROR_CANT_ACCESS_FILE);
static_assert(win32::kCantResolveFilename == ERROR_CANT_RESOLVE_FILENAME);
static_assert(win32::kReadOnlyAttribute == FILE_ATTRIBUTE_READONLY);
static_assert(win32::kDirectoryAttribute == FILE_ATTRIBUTE_DIRECTORY);
static_assert(win32::kReparsePointAttribute == FILE_ATTRIBUTE_REPARSE_POINT);
static_assert(win32::kSymlinkTag == IO_REPARSE_TAG_SYMLINK);
static_assert(win32::kMountPointTag == IO_REPARSE_TAG_MOUNT_POINT);

// Other programs may read, write, rename over and remove the files we hold
// open, as they may on POSIX systems; the lock alone keeps our runs apart.
constexpr DWORD kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// How long a rename that another program's open handle refuses is tried
// again: as long as a run waits for the lock.
constexpr ULONGLONG kRenameWaitMilliseconds = 3000;
// How long an open, a create or a removal that another program's sharing
// refuses is tried again, each on its own: as long again.
constexpr ULONGLONG kSharingWaitMilliseconds = 3000;
// Windows 10's rename with flags; MinGW's headers leave it out.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
// Windows 10's delete with flags, from 1809 on; MinGW's headers leave it out.
constexpr auto kFileDispositionInfoEx =
    static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
struct DispositionInfoEx {
  DWORD flags;
};
constexpr DWORD kDispositionDelete = 0x1;
constexpr DWORD kDispositionPosixSemantics = 0x2;
constexpr DWORD kDispositionIgnoreReadOnly = 0x10;

// How long a folder that another program holds is asked again for the
// handle that flushes it: as long as a run waits for the lock.
constexpr ULONGLONG kFolderWaitMilliseconds = 3000;

// How much more of a file each read asks for.
constexpr size_t kReadStep = 4096;

// The pause between two tries of the lock or of a refused rename.
constexpr DWORD kRetryMilliseconds = 5;

// Closes the handle when the scope ends, unless it was handed on.
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(Handle&& other) : handle_(other.release()) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) ::CloseHandle(handle_);
  }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  HANDLE release() {
    const HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return handle;
  }

 private:
  HANDLE handle_;
};

// Calls `attempt`, a Win32 call that returns whether it succeeded, again
// while another program's open handle refuses it by its sharing (a viewer
// or a backup that lets others only read) or by a lock on a part of the
// file, until GetTickCount64() reaches `deadline`; returns what the last
// call returned, GetLastError() as it left it.
template <typename Attempt>
bool WhileShared(ULONGLONG deadline, Attempt&& attempt) {
  for (;;) {
    if (attempt()) return true;
    const DWORD error = ::GetLastError();
    if ((error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION) ||
        ::GetTickCount64() >= deadline) {
      ::SetLastError(error);
      return false;
    }
    ::Sleep(kRetryMilliseconds);
  }
}

// The deadline of a wait for another program's sharing that starts now.
ULONGLONG SharingDeadline() {
  return ::GetTickCount64() + kSharingWaitMilliseconds;
}

// Opens `name` as CreateFileW() does, again while another program's sharing
// refuses it, until `deadline`.
HANDLE CreateFileShared(const std::wstring& name, DWORD access, DWORD share,
                        DWORD disposition, DWORD flags, ULONGLONG deadline) {
  HANDLE handle = INVALID_HANDLE_VALUE;
  WhileShared(deadline, [&] {
    handle = ::CreateFileW(name.c_str(), access, share, nullptr, disposition,
                           flags, nullptr);
    return handle != INVALID_HANDLE_VALUE;
  });
  return handle;
}

// The failure of `call` that GetLastError() tells of.
SystemError Failure(Call call) {
  return SystemError(call, ErrnoForWin32Error(::GetLastError()));
}

// Returns `name` in UTF-16; one that cannot be is a failure of `call`.
std::wstring Wide(const std::string& name, Call call) {
  std::wstring wide(name.size(), L'\0');
  const int size = ::MultiByteToWideChar(
      CP_UTF8, 0, name.data(), static_cast<int>(name.size()), wide.data(),
      static_cast<int>(wide.size()));
  if (size <= 0 && !name.empty()) throw Failure(call);
  wide.resize(static_cast<size_t>(size));
  return wide;
}

// Returns what stands under `name`, nullopt where nothing can be found. For
// an open that Windows refused with ERROR_ACCESS_DENIED: it refuses so a
// folder, or a link to one, to every open that is not a backup's, as it does
// a file this user may not use, and the two must not read alike.
std::optional<Opened> WhatStands(const std::wstring& name) {
  // No wildcard gets this far: a name with one is refused as invalid.
  WIN32_FIND_DATAW found;
  const HANDLE search = ::FindFirstFileW(name.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return std::nullopt;
  ::FindClose(search);
  // The reparse tag of a reparse point, as FindFirstFileW() gives it.
  return WhatWasOpened(found.dwFileAttributes, found.dwReserved0);
}

// Returns the failure of `call` on `name` that GetLastError() tells of, with
// a refusal of what is no file told as what it is.
SystemError OpenFailure(const std::wstring& name, Call call) {
  const DWORD error = ::GetLastError();
  if (error == ERROR_ACCESS_DENIED) {
    switch (WhatStands(name).value_or(Opened::kFile)) {
      case Opened::kDirectory:
        return SystemError(call, EISDIR);
      case Opened::kLink:
        return SystemError(call, ELOOP);
      case Opened::kFile:
      case Opened::kReparsedFile:
      case Opened::kOther:
        break;
    }
  }
  return SystemError(call, ErrnoForWin32Error(error));
}

// Returns how many names the file on `handle` has.
unsigned LinksOf(HANDLE handle) {
  FILE_STANDARD_INFO standard;
  if (!::GetFileInformationByHandleEx(handle, FileStandardInfo, &standard,
                                      sizeof standard)) {
    throw Failure(Call::kStatus);
  }
  return standard.NumberOfLinks;
}

// The volume and the file's number on it.
struct FileId {
  DWORD volume = 0;
  DWORD high = 0;
  DWORD low = 0;
  bool operator==(const FileId&) const = default;
};

FileId IdOf(const Handle& handle) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(handle.get(), &info)) {
    throw Failure(Call::kStatus);
  }
  return {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

class WindowsFile final : public File {
 public:
  WindowsFile(Handle handle, DWORD attributes)
      : handle_(std::move(handle)),
        system_attributes_(attributes),
        attributes_{ModeForAttributes(attributes), 0, 0},
        id_(IdOf(handle_)) {}

  const FileAttributes& attributes() const override { return attributes_; }

  std::string Read(size_t max_bytes) override {
    // The buffer grows a page at a time: a tally is a few dozen bytes, and
    // a buffer of the whole bound would touch every page of it.
    std::string bytes;
    while (bytes.size() < max_bytes) {
      const size_t got = bytes.size();
      const size_t step = std::min<size_t>(max_bytes - got, kReadStep);
      bytes.resize(got + step);
      DWORD n = 0;
      const BOOL read = ::ReadFile(handle_.get(), bytes.data() + got,
                                   static_cast<DWORD>(step), &n, nullptr);
      bytes.resize(got + n);
      if (!read) throw Failure(Call::kRead);
      if (n == 0) break;
    }
    return bytes;
  }

  void Append(std::string_view data) override {
    while (!data.empty()) {
      DWORD written = 0;
      // An offset of all ones writes at the end of the file, wherever its
      // pointer stands, as FILE_APPEND_DATA would.
      OVERLAPPED at_end = {};
      at_end.Offset = MAXDWORD;
      at_end.OffsetHigh = MAXDWORD;
      if (!::WriteFile(handle_.get(), data.data(),
                       static_cast<DWORD>(data.size()), &written, &at_end)) {
        throw Failure(Call::kWrite);
      }
      if (written == 0) throw SystemError(Call::kWrite, ENOSPC);
      data.remove_prefix(written);
    }
  }

  void Sync() override {
    if (!::FlushFileBuffers(handle_.get())) {
      throw Failure(Call::kSync);
    }
  }

  // Who may use a file is its ACL, which it inherits from its folder: a new
  // tally has the one that the old had, unless someone gave that its own.
  std::optional<std::string> AccessAcl() override { return std::nullopt; }
  void SetAccessAcl(std::string_view) override {}

  // The file keeps its owner, as Windows gives it to whoever made it; of
  // the mode only the write bits count, as the read-only attribute.
  void SetAttributes(const FileAttributes& attributes) override {
    DWORD wanted = system_attributes_ & ~DWORD{FILE_ATTRIBUTE_READONLY};
    if ((attributes.mode & 0222) == 0) wanted |= FILE_ATTRIBUTE_READONLY;
    if (wanted == system_attributes_) return;
    FILE_BASIC_INFO info = {};  // times of 0 stay as they are
    info.FileAttributes = wanted != 0 ? wanted : FILE_ATTRIBUTE_NORMAL;
    if (!::SetFileInformationByHandle(handle_.get(), FileBasicInfo, &info,
                                      sizeof info)) {
      throw Failure(Call::kSetAttributes);
    }
    system_attributes_ = wanted;
  }

  bool IsNamed(const std::string& name) override {
    // A handle that may only read attributes is refused by no program's
    // sharing.
    Handle named(::CreateFileW(
        Wide(name, Call::kStatus).c_str(), FILE_READ_ATTRIBUTES, kShareAll,
        nullptr, OPEN_EXISTING,
        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!named.valid()) {
      const int err = ErrnoForWin32Error(::GetLastError());
      if (err == ENOENT) return false;
      throw SystemError(Call::kStatus, err);
    }
    return IdOf(named) == id_;
  }

  void Close() override {
    if (!::CloseHandle(handle_.release())) {
      throw Failure(Call::kClose);
    }
  }

 private:
  Handle handle_;
  DWORD system_attributes_;
  FileAttributes attributes_;
  // Read as it was opened: Wine tells the volume of a handle by its name,
  // and no longer knows it once the file is renamed.
  FileId id_;
};

// An open of `name` that returns it once it is known to be a file on a disk,
// never through a link or a junction, with its attributes.
struct Opening {
  DWORD access;
  DWORD share;
  DWORD disposition;
  DWORD new_attributes;  // of a file that the open creates
  Call call;             // the platform call that opens
};

// Another program's sharing that refuses it is waited for until `deadline`.
Handle OpenDiskFile(const std::wstring& name, const Opening& how,
                    ULONGLONG deadline, DWORD& attributes) {
  // The attributes are read from every handle, so it may always read them.
  const DWORD access = how.access | FILE_READ_ATTRIBUTES;
  Handle handle(CreateFileShared(
      name, access, how.share, how.disposition,
      how.new_attributes | FILE_FLAG_OPEN_REPARSE_POINT, deadline));
  if (!handle.valid()) throw OpenFailure(name, how.call);
  if (::GetFileType(handle.get()) != FILE_TYPE_DISK) {
    throw SystemError(how.call, ENXIO);
  }
  FILE_ATTRIBUTE_TAG_INFO tag;
  if (!::GetFileInformationByHandleEx(handle.get(), FileAttributeTagInfo, &tag,
                                      sizeof tag)) {
    throw Failure(Call::kStatus);
  }
  attributes = tag.FileAttributes;
  switch (WhatWasOpened(tag.FileAttributes, tag.ReparseTag)) {
    case Opened::kFile:
      return handle;
    case Opened::kDirectory:
      throw SystemError(how.call, EISDIR);
    case Opened::kLink:
      throw SystemError(how.call, ELOOP);
    case Opened::kOther:
      throw SystemError(how.call, ENXIO);
    case Opened::kReparsedFile:
      break;
  }
  // Its filter serves the content only to an open that follows reparse
  // points. Ours is held meanwhile, so the name still stands for this file
  // if the new handle is on the same one.
  Handle served(CreateFileShared(name, access, how.share, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, deadline));
  if (!served.valid()) throw Failure(how.call);
  if (!(IdOf(served) == IdOf(handle))) throw SystemError(how.call, ENXIO);
  return served;
}

std::unique_ptr<File> OpenAsFile(const std::string& name, const Opening& how) {
  DWORD attributes = 0;
  Handle handle =
      OpenDiskFile(Wide(name, how.call), how, SharingDeadline(), attributes);
  return std::make_unique<WindowsFile>(std::move(handle), attributes);
}

// Returns the current folder open so that it can be flushed, which takes a
// handle that may write it; an invalid handle where it cannot be had.
// Another program may hold the folder so that it cannot be had (cmd does,
// for a moment, as it starts a program there): asked again for a while, and
// then the flush is done without, as where this user may not have it at
// all, rather than a call lost to it.
Handle FolderToFlush() {
  ULONGLONG deadline = 0;
  for (;;) {
    Handle handle(::CreateFileW(L".", GENERIC_READ | GENERIC_WRITE, kShareAll,
                                nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (handle.valid()) return handle;
    const DWORD error = ::GetLastError();
    if (error == ERROR_ACCESS_DENIED) return handle;
    if (error != ERROR_SHARING_VIOLATION) {
      throw SystemError(Call::kOpenDirectory, ErrnoForWin32Error(error));
    }
    const ULONGLONG now = ::GetTickCount64();
    if (deadline == 0) deadline = now + kFolderWaitMilliseconds;
    if (now >= deadline) return handle;
    ::Sleep(kRetryMilliseconds);
  }
}

// Unlocked before it is closed: the system frees the lock of a closed
// handle only some time later. Who may write a folder is its ACL, not a
// mode, so the folder has no attributes to report.
class WindowsFileLock final : public FileLock {
 public:
  WindowsFileLock(Handle handle, DWORD attributes, Handle folder)
      : FileLock({ModeForAttributes(attributes), 0, 0}, std::nullopt),
        handle_(std::move(handle)),
        folder_(std::move(folder)) {}
  ~WindowsFileLock() override {
    OVERLAPPED start = {};
    ::UnlockFileEx(handle_.get(), 0, MAXDWORD, MAXDWORD, &start);
  }

  void SyncDirectory() override {
    if (folder_.valid() && !::FlushFileBuffers(folder_.get()) &&
        ErrnoForWin32Error(::GetLastError()) != EINVAL) {
      throw Failure(Call::kSyncDirectory);
    }
  }

  // Closed now: a rename may not replace an open file on every Windows
  // file system, and the space of a file is freed at its last handle's
  // close, whoever holds it.
  void Keep(std::unique_ptr<File>) override {}

 private:
  Handle handle_;
  Handle folder_;  // not open where it could not be had
};

// Opens the lock file, creating it with the attributes of `mode` if missing,
// else for reading or, failing that, writing: LockFileEx() needs either. It
// is not shared for removal or renaming, so that while we hold it open the
// name stands for the file we lock. A name that keeps coming and going, or
// another program's sharing that refuses it, is given up at `deadline`
// (GetTickCount64()): the lock's own wait.
Handle OpenLockFile(const std::wstring& name, unsigned mode, ULONGLONG deadline,
                    DWORD& attributes) {
  constexpr DWORD kShareReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;
  const DWORD new_attributes =
      (mode & 0222) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
  for (;;) {
    try {
      return OpenDiskFile(name,
                          {GENERIC_READ, kShareReadWrite, CREATE_NEW,
                           new_attributes, Call::kLock},
                          deadline, attributes);
    } catch (const SystemError& failure) {
      if (failure.call != Call::kLock || failure.err != EEXIST) throw;
    }
    try {
      return OpenDiskFile(
          name, {GENERIC_READ, kShareReadWrite, OPEN_EXISTING, 0, Call::kLock},
          deadline, attributes);
    } catch (const SystemError& failure) {
      if (failure.call == Call::kLock && failure.err == EACCES) {
        return OpenDiskFile(
            name,
            {GENERIC_WRITE, kShareReadWrite, OPEN_EXISTING, 0, Call::kLock},
            deadline, attributes);
      }
      if (failure.call != Call::kLock || failure.err != ENOENT) throw;
      // Removed since: make it anew.
    }
    if (::GetTickCount64() >= deadline) {
      throw SystemError(Call::kLock, EWOULDBLOCK);
    }
  }
}

SYSTEMTIME LocalNow() {
  SYSTEMTIME now;
  ::GetLocalTime(&now);
  return now;
}

// Puts the console's input into raw mode for one key and puts it back when
// the scope ends.
class RawConsole {
 public:
  explicit RawConsole(HANDLE input)
      : input_(input), saved_ok_(::GetConsoleMode(input, &saved_) != 0) {
    if (!saved_ok_) return;
    // Without processed input Ctrl-C is a key, not the end of the run.
    ::SetConsoleMode(input,
                     saved_ & ~DWORD{ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT |
                                     ENABLE_PROCESSED_INPUT});
    // A console that makes it a signal all the same (Wine's on a terminal)
    // must not end the run with another exit status.
    ::SetConsoleCtrlHandler(nullptr, TRUE);
  }
  RawConsole(const RawConsole&) = delete;
  RawConsole& operator=(const RawConsole&) = delete;
  ~RawConsole() {
    if (!saved_ok_) return;
    ::SetConsoleCtrlHandler(nullptr, FALSE);
    ::SetConsoleMode(input_, saved_);
  }

 private:
  HANDLE input_;
  DWORD saved_ = 0;
  bool saved_ok_;
};

// How long a console that somebody may or may not be at waits for a key.
constexpr ULONGLONG kBoundedKeyWaitMilliseconds = 60'000;

// How this run's console is to be asked for a key. The window's state is
// asked of user32.dll, loaded only here: a run that reports nothing never
// loads it. Where it cannot be, the console is asked as one that is seen.
KeyWait ConsoleKeyWait() {
  DWORD mode;
  if (!::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) ||
      !::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode)) {
    return KeyWait::kNone;
  }
  const HWND window = ::GetConsoleWindow();
  if (window == nullptr) return KeyWait::kNone;
  const HMODULE user32 = ::LoadLibraryW(L"user32.dll");
  if (user32 == nullptr) return KeyWait::kUntilKey;
  using IsVisible = BOOL(WINAPI*)(HWND);
  using ClassName = int(WINAPI*)(HWND, LPWSTR, int);
  const auto is_visible = reinterpret_cast<IsVisible>(
      reinterpret_cast<void*>(::GetProcAddress(user32, "IsWindowVisible")));
  const auto class_name = reinterpret_cast<ClassName>(
      reinterpret_cast<void*>(::GetProcAddress(user32, "GetClassNameW")));
  if (is_visible == nullptr || class_name == nullptr) {
    return KeyWait::kUntilKey;
  }
  wchar_t name[64] = {};
  const int size = class_name(window, name, 64);
  return KeyWaitFor(is_visible(window) != FALSE,
                    std::wstring_view(name, size > 0 ? size : 0));
}

// Keys that only change what the next key means make no key press alone.
bool IsModifier(WORD key) {
  switch (key) {
    case VK_SHIFT:
    case VK_CONTROL:
    case VK_MENU:
    case VK_LWIN:
    case VK_RWIN:
    case VK_CAPITAL:
    case VK_NUMLOCK:
    case VK_SCROLL:
      return true;
  }
  return false;
}

// Renames `from` over `to` once (to `to` only where nothing stands under it,
// unless `replace`); returns the Win32 error, ERROR_SUCCESS if none. With
// POSIX semantics where the system has them (Windows 10 on NTFS),
// as rename() does: a `to` that another program holds open, letting others
// remove it, is replaced all the same, and that program reads on in the old
// file. ReplaceFileW() would replace it too, but not in one step: a failure
// midway may leave no file under `to`, and Wine's leaves a stray file.
DWORD RenameOver(const std::wstring& from, const std::wstring& to,
                 bool replace) {
  {
    Handle file(::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, kShareAll,
                              nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.valid()) return ::GetLastError();
    const size_t name_bytes = to.size() * sizeof(wchar_t);
    std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->Flags = FILE_RENAME_FLAG_POSIX_SEMANTICS |
                  (replace ? FILE_RENAME_FLAG_REPLACE_IF_EXISTS : 0);
    info->RootDirectory = nullptr;  // `to` is in the folder of `from`
    info->FileNameLength = static_cast<DWORD>(name_bytes);
    std::memcpy(info->FileName, to.data(), name_bytes);
    if (::SetFileInformationByHandle(file.get(), kFileRenameInfoEx, info,
                                     static_cast<DWORD>(buffer.size()))) {
      return ERROR_SUCCESS;
    }
    const DWORD error = ::GetLastError();
    if (ErrnoForWin32Error(error) != EINVAL) return error;
  }
  // An older system, a FAT or network drive, or Wine: a plain rename, which
  // fails while `to` is open.
  if (::MoveFileExW(
          from.c_str(), to.c_str(),
          MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0))) {
    return ERROR_SUCCESS;
  }
  return ::GetLastError();
}

// Ends a run that outlasts its time, as the POSIX platform's does: a thread
// of its own, made when it is first armed and kept. TerminateProcess() ends
// the process whatever its main thread waits for, and with its handles
// closed the lock is given up.
class Watchdog {
 public:
  void Arm(std::string_view report, int code, int seconds) {
    ::AcquireSRWLockExclusive(&lock_);
    size_ = std::min(report.size(), sizeof report_);
    std::memcpy(report_, report.data(), size_);
    code_ = static_cast<UINT>(code);
    deadline_ = ::GetTickCount64() + static_cast<ULONGLONG>(seconds) * 1000;
    armed_ = true;
    const bool start = !started_;
    started_ = true;
    if (!start) ::WakeConditionVariable(&changed_);
    ::ReleaseSRWLockExclusive(&lock_);
    if (!start) return;
    const HANDLE thread =
        ::CreateThread(nullptr, 64 * 1024, Watch, this,
                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) {
      ::AcquireSRWLockExclusive(&lock_);
      armed_ = started_ = false;
      ::ReleaseSRWLockExclusive(&lock_);
      throw SystemError(Call::kWatchdog, ENOMEM);
    }
    ::CloseHandle(thread);
  }

  // Once the watchdog has begun to end the run, the lock stays taken.
  void Disarm() {
    ::AcquireSRWLockExclusive(&lock_);
    armed_ = false;
    ::ReleaseSRWLockExclusive(&lock_);
  }

 private:
  static DWORD WINAPI Watch(void* self) {
    static_cast<Watchdog*>(self)->Watch();
    return 0;
  }

  void Watch() {
    ::AcquireSRWLockExclusive(&lock_);
    for (;;) {
      if (!armed_) {
        ::SleepConditionVariableSRW(&changed_, &lock_, INFINITE, 0);
        continue;
      }
      const ULONGLONG now = ::GetTickCount64();
      if (now >= deadline_) End();
      ::SleepConditionVariableSRW(&changed_, &lock_,
                                  static_cast<DWORD>(deadline_ - now), 0);
    }
  }

  [[noreturn]] void End() {
    const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD written = 0;
    if (output != nullptr && output != INVALID_HANDLE_VALUE) {
      ::WriteFile(output, report_, static_cast<DWORD>(size_), &written,
                  nullptr);
    }
    ::TerminateProcess(::GetCurrentProcess(), code_);
    for (;;) ::Sleep(INFINITE);  // as the process ends
  }

  SRWLOCK lock_ = SRWLOCK_INIT;
  CONDITION_VARIABLE changed_ = CONDITION_VARIABLE_INIT;
  bool started_ = false;
  bool armed_ = false;
  ULONGLONG deadline_ = 0;  // GetTickCount64()
  char report_[128] = {};
  size_t size_ = 0;
  UINT code_ = 0;
};

// Never destroyed: its thread may wait on it to the end of the process.
constinit Watchdog watchdog;

}  // namespace

KeyWait KeyWaitFor(bool visible, std::wstring_view window_class) {
  if (visible) return KeyWait::kUntilKey;
  // A pseudoconsole's (Windows Terminal, SSH): a stand-in for the message
  // queue, never shown, and somebody at the other end.
  if (window_class == L"PseudoConsoleWindow") return KeyWait::kUntilKey;
  // Wine's console on a Unix terminal keeps its window hidden, as does one
  // that a launcher hid: the two look alike, so a key is asked for a while.
  if (window_class == L"WineConsoleClass") return KeyWait::kBounded;
  // A console window that a launcher started hidden (SW_HIDE): nobody sees
  // the report, nobody would press a key.
  return KeyWait::kNone;
}

WindowsPlatform::WindowsPlatform() {
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

std::unique_ptr<File> WindowsPlatform::OpenFile(const std::string& name,
                                                Open how) {
  switch (how) {
    case Open::kToRead:
      return OpenAsFile(
          name, {GENERIC_READ, kShareAll, OPEN_EXISTING, 0, Call::kOpenToRead});
    case Open::kToWrite:
      return OpenAsFile(name, {GENERIC_WRITE, kShareAll, OPEN_EXISTING, 0,
                               Call::kOpenToWrite});
    case Open::kToReadAndWrite:
      break;
  }
  return OpenAsFile(name, {GENERIC_READ | GENERIC_WRITE, kShareAll,
                           OPEN_EXISTING, 0, Call::kOpenToWrite});
}

std::unique_ptr<File> WindowsPlatform::CreateFile(const std::string& name,
                                                  unsigned /*mode*/) {
  // CREATE_NEW fails on anything under the name, links included. A new file
  // has the permissions it inherits from its folder: Windows keeps no mode.
  return OpenAsFile(name, {GENERIC_WRITE, kShareAll, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, Call::kCreate});
}

void WindowsPlatform::RenameFile(const std::string& from, const std::string& to,
                                 Rename how) {
  const std::wstring wide_from = Wide(from, Call::kRename);
  const std::wstring wide_to = Wide(to, Call::kRename);
  const ULONGLONG deadline = ::GetTickCount64() + kRenameWaitMilliseconds;
  for (;;) {
    const DWORD error = RenameOver(wide_from, wide_to, how == Rename::kOver);
    if (error == ERROR_SUCCESS) return;
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) {
      throw SystemError(Call::kRename, ErrnoForWin32Error(error));
    }
    // A folder under `to` refuses every rename over it, and never lets go.
    if (error == ERROR_ACCESS_DENIED &&
        WhatStands(wide_to) == Opened::kDirectory) {
      throw SystemError(Call::kRename, EISDIR);
    }
    // Another program has `to` open, and does not let others remove it or
    // the system renames over no open file: it may have closed it soon.
    if (::GetTickCount64() >= deadline) {
      throw SystemError(Call::kRename, EBUSY);
    }
    ::Sleep(kRetryMilliseconds);
  }
}

void WindowsPlatform::RemoveFile(const std::string& name) {
  const std::wstring wide = Wide(name, Call::kRemove);
  // One wait for another program's sharing, whichever call meets it.
  const ULONGLONG deadline = SharingDeadline();
  if (WhileShared(deadline, [&] { return ::DeleteFileW(wide.c_str()); })) {
    return;
  }
  const DWORD error = ::GetLastError();
  if (error == ERROR_FILE_NOT_FOUND) return;
  if (error != ERROR_ACCESS_DENIED) {
    throw SystemError(Call::kRemove, ErrnoForWin32Error(error));
  }
  // A read-only file, which DeleteFileW() refuses. The attribute belongs to the
  // file, not to the name: a file with another name elsewhere must keep it. So
  // the name is deleted through a handle of its own, the attribute ignored
  // where Windows can (10, 1809 on), else cleared only where the file has no
  // other name.
  Handle file(CreateFileShared(
      wide, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, deadline));
  if (!file.valid()) {
    const DWORD open_error = ::GetLastError();
    if (open_error == ERROR_FILE_NOT_FOUND) return;
    // A folder is refused by this open too.
    if (open_error == ERROR_ACCESS_DENIED &&
        WhatStands(wide) == Opened::kDirectory) {
      throw SystemError(Call::kRemove, EISDIR);
    }
    throw SystemError(Call::kRemove, ErrnoForWin32Error(open_error));
  }
  DispositionInfoEx ignoring = {kDispositionDelete |
                                kDispositionPosixSemantics |
                                kDispositionIgnoreReadOnly};
  if (::SetFileInformationByHandle(file.get(), kFileDispositionInfoEx,
                                   &ignoring, sizeof ignoring)) {
    return;
  }
  if (ErrnoForWin32Error(::GetLastError()) != EINVAL) {
    throw Failure(Call::kRemove);
  }
  FILE_BASIC_INFO basic;
  if (!::GetFileInformationByHandleEx(file.get(), FileBasicInfo, &basic,
                                      sizeof basic)) {
    throw Failure(Call::kRemove);
  }
  if (LinksOf(file.get()) != 1) throw SystemError(Call::kRemove, EACCES);
  basic.FileAttributes &= ~DWORD{FILE_ATTRIBUTE_READONLY};
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  FILE_DISPOSITION_INFO remove = {TRUE};
  if (!::SetFileInformationByHandle(file.get(), FileBasicInfo, &basic,
                                    sizeof basic) ||
      !::SetFileInformationByHandle(file.get(), FileDispositionInfo, &remove,
                                    sizeof remove)) {
    throw Failure(Call::kRemove);
  }
}

unsigned WindowsPlatform::UserId() { return 1; }

// No user of Windows mounts a file system over a folder that is there: a
// volume mounted on a folder is an administrator's, and a user-mode file
// system (WinFsp) is mounted where no folder stands yet. Nothing to ask.
std::optional<unsigned> WindowsPlatform::DirectoryMountedBy() {
  return std::nullopt;
}

std::unique_ptr<FileLock> WindowsPlatform::LockFile(const std::string& name,
                                                    unsigned mode,
                                                    int seconds) {
  const ULONGLONG deadline =
      ::GetTickCount64() + static_cast<ULONGLONG>(seconds) * 1000;
  DWORD attributes = 0;
  Handle handle =
      OpenLockFile(Wide(name, Call::kLock), mode, deadline, attributes);
  // Polled: a wait with a timeout on an overlapped LockFileEx() is not to be
  // trusted under Wine, which reports such a lock taken while another
  // process holds it. The whole file is locked, so that a lock that another
  // program takes on any part of it keeps us out.
  for (;;) {
    OVERLAPPED start = {};
    if (::LockFileEx(handle.get(),
                     LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                     MAXDWORD, MAXDWORD, &start)) {
      Handle folder = FolderToFlush();
      return std::make_unique<WindowsFileLock>(std::move(handle), attributes,
                                               std::move(folder));
    }
    if (::GetLastError() != ERROR_LOCK_VIOLATION) {
      throw Failure(Call::kLock);
    }
    if (::GetTickCount64() >= deadline) {
      throw SystemError(Call::kLock, EWOULDBLOCK);
    }
    ::Sleep(kRetryMilliseconds);
  }
}

TimeOfDay WindowsPlatform::LocalTime() {
  const SYSTEMTIME now = LocalNow();
  return {now.wHour, now.wMinute, now.wSecond, now.wMilliseconds / 10};
}

Date WindowsPlatform::LocalDate() {
  const SYSTEMTIME now = LocalNow();
  return {now.wMonth, now.wDay, now.wYear};
}

void WindowsPlatform::ArmWatchdog(std::string_view report, int code,
                                  int seconds) {
  watchdog.Arm(report, code, seconds);
}

void WindowsPlatform::DisarmWatchdog() { watchdog.Disarm(); }

bool WindowsPlatform::IsConsole() {
  // A console with no window, as a service or a scheduled task that runs
  // whether the user is logged on or not starts a program in
  // (CREATE_NO_WINDOW), has nobody at it to press a key; nor has one whose
  // window is hidden (KeyWaitFor()).
  return ConsoleKeyWait() != KeyWait::kNone;
}

void WindowsPlatform::WriteOutput(std::string_view text) {
  const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (output == nullptr || output == INVALID_HANDLE_VALUE) return;
  while (!text.empty()) {
    DWORD written = 0;
    if (!::WriteFile(output, text.data(), static_cast<DWORD>(text.size()),
                     &written, nullptr) ||
        written == 0) {
      return;  // nowhere left to report to
    }
    text.remove_prefix(written);
  }
}

void WindowsPlatform::WaitForKey() {
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  RawConsole raw(input);
  // The pause, in which keys typed ahead are dropped as they come. Wine's
  // console takes keys in only while its input is waited on, so it is.
  const ULONGLONG end = ::GetTickCount64() + 250;
  for (ULONGLONG now; (now = ::GetTickCount64()) < end;) {
    const DWORD waited =
        ::WaitForSingleObject(input, static_cast<DWORD>(end - now));
    if (waited == WAIT_OBJECT_0) {
      ::FlushConsoleInputBuffer(input);
    } else if (waited != WAIT_TIMEOUT) {
      ::Sleep(static_cast<DWORD>(end - now));
    }
  }
  ::FlushConsoleInputBuffer(input);
  const bool bounded = ConsoleKeyWait() == KeyWait::kBounded;
  const ULONGLONG given_up = ::GetTickCount64() + kBoundedKeyWaitMilliseconds;
  for (;;) {
    if (bounded) {
      const ULONGLONG now = ::GetTickCount64();
      // Nor is a console whose input cannot be waited on read unbounded.
      if (now >= given_up ||
          ::WaitForSingleObject(input, static_cast<DWORD>(given_up - now)) !=
              WAIT_OBJECT_0) {
        return;
      }
    }
    INPUT_RECORD record;
    DWORD got = 0;
    if (!::ReadConsoleInputW(input, &record, 1, &got)) return;
    if (got == 1 && record.EventType == KEY_EVENT &&
        record.Event.KeyEvent.bKeyDown &&
        !IsModifier(record.Event.KeyEvent.wVirtualKeyCode)) {
      return;
    }
  }
}

}  // namespace daychart
