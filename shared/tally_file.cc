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

// The permission bits of the group class.
constexpr unsigned kGroupBits = 0070;
constexpr unsigned kGroupReadWrite = 0060;  // the tally's and the chart's
constexpr unsigned kGroupRead = 0040;       // the lock's

// Returns the permission bits (in the group class, 0070) that members of
// `group` have on a file of `file`'s attributes whose access ACL, in the
// kernel's raw form, is `acl`: their entries, the owning group's or one
// naming `group`, under the mask.
unsigned GroupPermissions(const FileAttributes& file,
                          const std::optional<std::string>& acl,
                          unsigned group) {
  if (!acl) return file.group == group ? file.mode & kGroupBits : 0;
  // Version 2, then entries of (tag, permissions, id): 2, 2 and 4 bytes,
  // little-endian.
  constexpr unsigned kOwningGroup = 0x04, kNamedGroup = 0x08, kMask = 0x10;
  const auto number = [&](size_t at, size_t bytes) {
    unsigned value = 0;
    for (size_t i = bytes; i-- > 0;) {
      value = value << 8 | static_cast<unsigned char>((*acl)[at + i]);
    }
    return value;
  };
  unsigned found = 0, mask = 7;
  for (size_t at = 4; at + 8 <= acl->size(); at += 8) {
    const unsigned tag = number(at, 2), permissions = number(at + 2, 2) & 7;
    if ((tag == kOwningGroup && file.group == group) ||
        (tag == kNamedGroup && number(at + 4, 4) == group)) {
      found |= permissions;
    } else if (tag == kMask) {
      mask = permissions;
    }
  }
  return (found & mask) << 3;
}

// Where others than its owner may write the directory, any member may have
// put a file there under one of these names, a second name of anyone's file
// included (where protected_hardlinks is off, a root-only one). What a run
// opened is used only where a member could have made it so: the directory's
// group may use it as the run does (`group_bits`), or it is the running
// user's own and that user is not root. Judged on what the open file shows,
// never on its name again, which a member may have swapped meanwhile.
// `acl` is read only where the rule applies.
template <typename Acl>
void RefuseForeign(Platform& platform, const FileAttributes& file, Acl acl,
                   unsigned group_bits, Step step) {
  AtStep(step, [&] {
    const FileAttributes directory = platform.DirectoryAttributes();
    if ((directory.mode & 0022) == 0) return;  // only its owner writes it
    if ((GroupPermissions(file, acl(), directory.group) & group_bits) ==
        group_bits) {
      return;
    }
    const unsigned user = platform.UserId();
    if (user != 0 && file.owner == user) return;
    throw RunTimeError(kPathFileAccessError, step, EPERM);
  });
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
  Carried carried = AtStep(step, [&] {
    return Carried{old->attributes(), old->AccessAcl()};
  });
  RefuseForeign(
      platform, carried.attributes, [&] { return carried.acl; },
      kGroupReadWrite, step);
  carried.attributes.mode &= kPermissionBits;
  AtStep(step, [&] { old->Close(); });
  return carried;
}

}  // namespace

std::unique_ptr<FileLock> LockTally(Platform& platform) {
  std::unique_ptr<FileLock> lock = AtStep(Step::kLocking, [&] {
    return platform.LockFile(kLockFile, kLockFileMode, kLockWaitSeconds);
  });
  // The lock's own ACL is not read: its mode says who may lock it.
  RefuseForeign(
      platform, lock->attributes(), [] { return std::optional<std::string>(); },
      kGroupRead, Step::kLocking);
  return lock;
}

std::string ReadTally(Platform& platform, const FileLock& /*lock*/) {
  const std::unique_ptr<File> file = AtStep(Step::kOpeningTally, [&] {
    return platform.OpenFile(kTallyFile, Platform::Open::kToRead);
  });
  RefuseForeign(
      platform, file->attributes(), [&] { return file->AccessAcl(); },
      kGroupReadWrite, Step::kOpeningTally);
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
