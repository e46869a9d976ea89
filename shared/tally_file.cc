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
void RefuseReadOnly(const File& file, Step step) {
  if ((file.attributes().mode & kWriteBits) == 0) {
    throw RunTimeError(kPathFileAccessError, step, EACCES);
  }
}

// What the new tally takes over from the old one.
struct Carried {
  FileAttributes attributes;
  std::optional<std::string> acl;
};

// Returns what the new `name` is to keep of the file there is now, nothing
// if there is none. Raises if this user may not write it: a rename would not
// ask, so its read-only state is honoured here.
std::optional<Carried> WhatToCarry(Platform& platform, const std::string& name,
                                   Step step) {
  std::unique_ptr<File> old;
  try {
    old = platform.OpenFile(name, Platform::Open::kToWrite);
  } catch (const SystemError& failure) {
    if (failure.call == Call::kOpenToWrite && failure.err == ENOENT) {
      return std::nullopt;
    }
    throw RunTimeError::From(failure, step);
  }
  RefuseReadOnly(*old, step);
  return AtStep(step, [&] {
    FileAttributes attributes = old->attributes();
    attributes.mode &= kPermissionBits;
    Carried carried = {attributes, old->AccessAcl()};
    old->Close();
    return carried;
  });
}

}  // namespace

std::unique_ptr<FileLock> LockTally(Platform& platform) {
  return AtStep(Step::kLocking, [&] {
    return platform.LockFile(kLockFile, kLockFileMode, kLockWaitSeconds);
  });
}

std::string ReadTally(Platform& platform, const FileLock& /*lock*/) {
  const std::unique_ptr<File> file = AtStep(Step::kOpeningTally, [&] {
    return platform.OpenFile(kTallyFile, Platform::Open::kToRead);
  });
  // One byte more tells whether the file goes on.
  std::string bytes = AtStep(Step::kReadingTally, [&] {
    std::string read = file->Read(kMaxTallyBytes + 1);
    file->Close();
    return read;
  });
  if (bytes.size() > kMaxTallyBytes) {
    bytes.resize(kMaxTallyBytes);
    if (!HoldsWholeTally(bytes)) {
      throw RunTimeError(kOverflow, Step::kReadingTally);
    }
  }
  return bytes;
}

bool IsMissing(const RunTimeError& error) {
  // "File not found" comes of ENOENT only from the lookup itself: the same
  // errno from what follows it in the open reads otherwise.
  return error.step() == Step::kOpeningTally && error.code() == kFileNotFound &&
         error.sys_errno() == ENOENT;
}

void ReplaceFile(Platform& platform, const FileLock& /*lock*/,
                 const std::string& name, std::string_view content,
                 const ReplaceSteps& steps) {
  // Whatever stands under the scratch name was left by a killed run or put
  // there by someone else: it goes, and is never opened.
  AtStep(steps.remove, [&] { platform.RemoveFile(kScratchFile); });
  const std::optional<Carried> carried =
      WhatToCarry(platform, name, steps.carry);
  std::unique_ptr<Directory> directory;
  try {
    AtStep(steps.write, [&] {
      // Opened now, so that running out of descriptors or the like comes
      // while the file is still as it was.
      directory = platform.OpenDirectory();
      const std::unique_ptr<File> file = platform.CreateFile(kScratchFile);
      if (carried) {
        // The ACL first: setting it rewrites the group's permission bits.
        if (carried->acl) file->SetAccessAcl(*carried->acl);
        file->SetAttributes(carried->attributes);
      }
      file->Append(content);
      file->Sync();
      file->Close();
    });
    AtStep(steps.rename, [&] { platform.RenameFile(kScratchFile, name); });
  } catch (...) {
    try {
      platform.RemoveFile(kScratchFile);
    } catch (const SystemError&) {
      // The first failure is the one to report.
    }
    throw;
  }
  // The new file stands from here on (a call is counted, a chart shown); a
  // failure to sync the directory means that a power cut may yet lose it,
  // and is reported as such.
  if (directory) AtStep(steps.sync, [&] { directory->Sync(); });
}

void ReplaceTally(Platform& platform, const FileLock& lock,
                  std::string_view content) {
  ReplaceFile(platform, lock, kTallyFile, content, kTallySteps);
}

}  // namespace daychart
