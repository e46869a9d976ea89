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
//
// Where the system keeps no mode for the directory (Windows: who may write
// a folder is its ACL, which no rule here reads) nothing says who else may
// write it, so the rule cannot apply: every file is used.
template <typename Acl>
void RefuseForeign(TallyLock& lock, const FileAttributes& file, Acl acl,
                   unsigned group_bits, Step step) {
  AtStep(step, [&] {
    const std::optional<FileAttributes>& directory = lock.directory();
    if (!directory) return;
    if ((directory->mode & 0022) == 0) return;  // only its owner writes it
    if ((GroupPermissions(file, acl(), directory->group) & group_bits) ==
        group_bits) {
      return;
    }
    const unsigned user = lock.user();
    if (user != 0 && file.owner == user) return;
    throw RunTimeError(kPathFileAccessError, step, EPERM);
  });
}

// Returns whether others than its owner may write the directory.
bool IsShared(const std::optional<FileAttributes>& directory) {
  return directory && (directory->mode & 0022) != 0;
}

// Returns what a new file is to keep of `old`, whose ACL is `acl`.
Carried CarryFrom(const File& old, std::optional<std::string> acl) {
  Carried carried{old.attributes(), std::move(acl)};
  carried.attributes.mode &= kPermissionBits;
  return carried;
}

// Returns the mode to create the new file with, where it is to keep
// `carried`: never more, to anyone, than the carried mode gives them once
// the file is the old one's owner's and group's. Until its group is given,
// a new file has the directory's group where that is setgid, else the
// running user's, whose members would hold the carried group's bits
// meanwhile: there they get no more than everyone else does. A fresh file
// in a shared directory is given its group's bits only once it has the
// directory's group.
unsigned CreationMode(const std::optional<Carried>& carried,
                      const std::optional<FileAttributes>& directory) {
  if (!carried) return IsShared(directory) ? 0606 : 0666;
  unsigned mode = carried->attributes.mode;
  const bool born_in_its_group = directory && (directory->mode & 02000) &&
                                 directory->group == carried->attributes.group;
  if (!born_in_its_group) mode &= ~(kGroupBits & ~((mode & 07) << 3));
  return mode;
}

// Gives the new file `file` what it is to keep: the carried ACL, group and
// mode, and the owner where the run is root's (another user's file is its
// own); a fresh file in a shared directory the directory's group, and read
// and write for it. Raises where this user may not give them: a file
// left to the user's own group would shut the other nodes out.
void GiveAttributes(TallyLock& lock, File& file,
                    const std::optional<Carried>& carried) {
  const FileAttributes& made = file.attributes();
  if (carried) {
    // The ACL first: setting it rewrites the group's permission bits.
    if (carried->acl) file.SetAccessAcl(*carried->acl);
    FileAttributes wanted = carried->attributes;
    // Who runs is asked only where it matters.
    if (wanted.owner != made.owner && lock.user() != 0) {
      wanted.owner = made.owner;
    }
    file.SetAttributes(wanted);
  } else if (IsShared(lock.directory())) {
    file.SetAttributes(
        {made.mode | kGroupReadWrite, made.owner, lock.directory()->group});
  }
}

// Writes `content` to a new scratch file with what it is to keep of the old
// `name`, renames it to `name` as `how` says, checks that the name holds it,
// and syncs the directory.
void Replace(TallyLock& lock, const std::string& name,
             const std::optional<Carried>& carried, Platform::Rename how,
             std::string_view content, const ReplaceSteps& steps) {
  Platform& platform = lock.platform();
  const unsigned mode = CreationMode(carried, lock.directory());
  std::unique_ptr<File> file;
  try {
    AtStep(steps.write, [&] {
      try {
        file = platform.CreateFile(kScratchFile, mode);
      } catch (const SystemError& failure) {
        if (failure.err != EEXIST) throw;
        // Whatever stands under the scratch name was left by a killed run
        // or put there by someone else: it goes, and is never opened.
        AtStep(steps.remove, [&] { platform.RemoveFile(kScratchFile); });
        file = platform.CreateFile(kScratchFile, mode);
      }
      GiveAttributes(lock, *file, carried);
      file->Append(content);
      file->Sync();
    });
    AtStep(steps.rename, [&] { platform.RenameFile(kScratchFile, name, how); });
  } catch (...) {
    try {
      platform.RemoveFile(kScratchFile);
    } catch (const SystemError&) {
      // The first failure is the one to report.
    }
    throw;
  }
  // The new file stands from here on (a call is counted, a chart shown),
  // unless someone put another file under the scratch name between the
  // write and the rename: then that one stands, and the run says so.
  if (!AtStep(steps.check, [&] { return file->IsNamed(name); })) {
    throw RunTimeError(kPathFileAccessError, steps.check, EEXIST);
  }
  // A failure to sync the directory means that a power cut may yet lose
  // the new file, and is reported as such.
  AtStep(steps.sync, [&] {
    file->Close();
    lock.SyncDirectory();
  });
}

// A user with fusermount may mount a file system of their own over the
// shared directory (or over any directory they may write that a run is
// started in): every request of a run there goes to their daemon, which may
// take the calls and lose them, or hold one unanswered while the run holds
// the lock. The directory is used only where its file system is the
// system's, root's mount or the running user's own; the platform asks the
// system alone, before anything in the directory is touched.
std::unique_ptr<FileLock> LockUnlessMountedByOthers(Platform& platform) {
  AtStep(Step::kCheckingMount, [&] {
    const std::optional<unsigned> user = platform.DirectoryMountedBy();
    if (user && *user != 0 && *user != platform.UserId()) {
      throw RunTimeError(kPathFileAccessError, Step::kCheckingMount, EPERM);
    }
  });
  return AtStep(Step::kLocking, [&] {
    return platform.LockFile(kLockFile, kLockFileMode, kLockWaitSeconds);
  });
}

}  // namespace

TallyLock::TallyLock(Platform& platform)
    : platform_(platform), lock_(LockUnlessMountedByOthers(platform)) {
  // The lock's own ACL is not read: its mode says who may lock it.
  RefuseForeign(
      *this, lock_->attributes(), [] { return std::optional<std::string>(); },
      kGroupRead, Step::kLocking);
}

TallyLock::~TallyLock() = default;

unsigned TallyLock::user() {
  if (!user_) user_ = platform_.UserId();
  return *user_;
}

std::string ReadTally(TallyLock& lock) {
  Platform& platform = lock.platform();
  // Opened once, to read and to write: what the run reads is what it
  // judges and what its replacement keeps. One it may not write is read all
  // the same (DAYCHART still charts it), and refused only as it is replaced.
  std::unique_ptr<File> file;
  lock.tally_unwritable_.reset();
  try {
    file = platform.OpenFile(kTallyFile, Platform::Open::kToReadAndWrite);
  } catch (const SystemError& failure) {
    // Only a failure of the open itself may be one of writing alone; its
    // ENOENT, as the lookup's, says there is no tally.
    if (failure.call != Call::kOpenToWrite) {
      throw RunTimeError::From(failure, Step::kOpeningTally);
    }
    if (failure.err == ENOENT) {
      throw RunTimeError::From(SystemError(Call::kOpenToRead, ENOENT),
                               Step::kOpeningTally);
    }
    lock.tally_unwritable_ = failure;
    file = AtStep(Step::kOpeningTally, [&] {
      return platform.OpenFile(kTallyFile, Platform::Open::kToRead);
    });
  }
  // Its ACL is read here, once: the new tally keeps it.
  lock.tally_acl_ =
      AtStep(Step::kOpeningTally, [&] { return file->AccessAcl(); });
  RefuseForeign(
      lock, file->attributes(), [&] { return lock.tally_acl_; },
      kGroupReadWrite, Step::kOpeningTally);
  // One byte more tells whether the file goes on.
  std::string bytes = AtStep(Step::kReadingTally,
                             [&] { return file->Read(kMaxTallyBytes + 1); });
  if (bytes.size() > kMaxTallyBytes) {
    bytes.resize(kMaxTallyBytes);
    if (!HoldsWholeTally(bytes)) {
      throw RunTimeError(kOverflow, Step::kReadingTally);
    }
  }
  lock.tally_ = std::move(file);
  return bytes;
}

bool IsMissing(const RunTimeError& error) {
  // "File not found" comes of ENOENT only from the lookup itself: the same
  // errno from what follows it in the open reads otherwise.
  return error.step() == Step::kOpeningTally && error.code() == kFileNotFound &&
         error.sys_errno() == ENOENT;
}

void ReplaceTally(TallyLock& lock, std::string_view content) {
  std::optional<Carried> carried;
  if (lock.tally_) {
    // The tally the run read: a rename would not ask whether this user may
    // write it, so that is asked here, of the open that read it.
    const Step step = kTallySteps.carry;
    if (lock.tally_unwritable_) {
      throw RunTimeError::From(*lock.tally_unwritable_, step);
    }
    RefuseReadOnly(*lock.tally_, step);
    carried = CarryFrom(*lock.tally_, std::move(lock.tally_acl_));
    lock.Keep(std::move(lock.tally_));
  }
  Replace(lock, kTallyFile, carried,
          carried ? Platform::Rename::kOver : Platform::Rename::kToNewName,
          content, kTallySteps);
}

FileToReplace::FileToReplace(TallyLock& lock, std::string name,
                             const ReplaceSteps& steps, bool replaces_non_files)
    : lock_(lock), name_(std::move(name)), steps_(steps) {
  std::unique_ptr<File> old;
  try {
    old = lock.platform().OpenFile(name_, Platform::Open::kToWrite);
  } catch (const SystemError& failure) {
    if (failure.call == Call::kOpenToWrite) {
      if (failure.err == ENOENT) return;  // a fresh file, then
      if (replaces_non_files &&
          (failure.err == ELOOP || failure.err == ENXIO)) {
        replaces_ = true;
        return;
      }
    }
    throw RunTimeError::From(failure, steps.carry);
  }
  RefuseReadOnly(*old, steps.carry);
  std::optional<std::string> acl =
      AtStep(steps.carry, [&] { return old->AccessAcl(); });
  RefuseForeign(
      lock, old->attributes(), [&] { return acl; }, kGroupReadWrite,
      steps.carry);
  carried_ = CarryFrom(*old, std::move(acl));
  replaces_ = true;
  lock.Keep(std::move(old));
}

void FileToReplace::Replace(std::string_view content) {
  daychart::Replace(
      lock_, name_, carried_,
      replaces_ ? Platform::Rename::kOver : Platform::Rename::kToNewName,
      content, steps_);
}

}  // namespace daychart
