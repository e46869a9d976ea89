#include "shared/tally_file.h"

#include <cerrno>
#include <optional>

#include "shared/tally_text.h"

namespace daychart {

namespace {

constexpr unsigned kWriteBits = 0222;
constexpr unsigned kPermissionBits = 0777;

// A file without write bits is read-only for every user: root, whom the
// system lets write anything, is refused here too.
void RefuseReadOnly(const File& file) {
  if ((file.attributes().mode & kWriteBits) == 0) {
    throw RunTimeError(kPathFileAccessError, EACCES);
  }
}

// What the new tally takes over from the old one.
struct Carried {
  FileAttributes attributes;
  std::optional<std::string> acl;
};

// Returns what the new tally is to keep of the tally there is now, nothing if
// there is none. Raises if this user may not write it: a rename would not ask,
// so its read-only state is honoured here.
std::optional<Carried> WhatToCarry(Platform& platform) {
  std::unique_ptr<File> old;
  try {
    old = platform.OpenFile(kTallyFile, Platform::Open::kToWrite);
  } catch (const RunTimeError& error) {
    if (IsMissing(error)) return std::nullopt;
    throw;
  }
  RefuseReadOnly(*old);
  FileAttributes attributes = old->attributes();
  attributes.mode &= kPermissionBits;
  Carried carried = {attributes, old->AccessAcl()};
  old->Close();
  return carried;
}

}  // namespace

std::unique_ptr<FileLock> LockTally(Platform& platform) {
  return platform.LockFile(kLockFile, kLockFileMode, kLockWaitSeconds);
}

std::string ReadTally(Platform& platform, const FileLock& /*lock*/) {
  const std::unique_ptr<File> file =
      platform.OpenFile(kTallyFile, Platform::Open::kToRead);
  // One byte more tells whether the file goes on.
  std::string bytes = file->Read(kMaxTallyBytes + 1);
  if (bytes.size() > kMaxTallyBytes) {
    bytes.resize(kMaxTallyBytes);
    if (!HoldsWholeTally(bytes)) throw RunTimeError(kOverflow);
  }
  file->Close();
  return bytes;
}

bool IsMissing(const RunTimeError& error) {
  return error.sys_errno() == ENOENT;
}

void ReplaceTally(Platform& platform, const FileLock& /*lock*/,
                  std::string_view content) {
  // Whatever stands under the scratch name was left by a killed run or put
  // there by someone else: it goes, and is never opened.
  platform.RemoveFile(kScratchFile);
  const std::optional<Carried> carried = WhatToCarry(platform);
  // Opened now, so that running out of descriptors or the like comes while
  // the tally is still as it was.
  const std::unique_ptr<Directory> directory = platform.OpenDirectory();
  try {
    const std::unique_ptr<File> file = platform.CreateFile(kScratchFile);
    if (carried) {
      // The ACL first: setting it rewrites the group's permission bits.
      if (carried->acl) file->SetAccessAcl(*carried->acl);
      file->SetAttributes(carried->attributes);
    }
    file->Append(content);
    file->Sync();
    file->Close();
    platform.RenameFile(kScratchFile, kTallyFile);
  } catch (...) {
    try {
      platform.RemoveFile(kScratchFile);
    } catch (const RunTimeError&) {
      // The first failure is the one to report.
    }
    throw;
  }
  // The new tally stands from here on, and this call is counted: only a
  // failure that may yet lose it on a power cut is reported.
  if (!directory) return;
  try {
    directory->Sync();
  } catch (const RunTimeError& error) {
    const int err = error.sys_errno();
    if (err == EIO || err == ENOSPC || err == EDQUOT) throw;
  }
}

std::unique_ptr<File> OpenToRewrite(Platform& platform,
                                    const std::string& name) {
  std::unique_ptr<File> file =
      platform.OpenFile(name, Platform::Open::kToWriteOrCreate);
  RefuseReadOnly(*file);
  // A second name may be the tally's, or any file a node user could link in:
  // emptying it would empty that one too.
  if (file->attributes().links != 1) {
    throw RunTimeError(kPathFileAccessError);
  }
  file->Truncate();
  return file;
}

void SyncDirectory(Platform& platform) {
  if (const std::unique_ptr<Directory> directory = platform.OpenDirectory()) {
    directory->Sync();
  }
}

}  // namespace daychart
