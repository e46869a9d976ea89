// What the programs take from the system: files in the current directory,
// the lock, the clock and the console. Abstract so that tests can swap in
// FakePlatform; PosixPlatform and WindowsPlatform are the real ones
// (system_platform.h picks the one of the system built for). main() owns
// the platform and passes it down.
//
// Below this interface there are only system calls and what the system must
// do atomically as it opens a file: refusing links and anything but a regular
// file. The product's rules (which files are read-only, what a new tally
// keeps of the old one) live above it, in tally_file.h.
//
// Every method raises SystemError (system_error.h) on failure, naming the
// call that failed and the errno behind it; the layer above decides what
// that means.

#ifndef DAYCHART_SHARED_PLATFORM_PLATFORM_H_
#define DAYCHART_SHARED_PLATFORM_PLATFORM_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shared/platform/clock.h"
#include "shared/platform/system_error.h"

namespace daychart {

// What the system tells of a file, or is to give a new one.
struct FileAttributes {
  unsigned mode = 0;  // the mode bits below the file type (07777)
  unsigned owner = 0;
  unsigned group = 0;

  bool operator==(const FileAttributes&) const = default;
};

// An open regular file. Writes are not buffered: what Append() returned from
// is with the system, so nothing is left to flush when a run fails.
class File {
 public:
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  // Closes the file if Close() was not reached, ignoring any failure.
  virtual ~File() = default;

  // Returns the mode, owner and group of the file as it was opened.
  virtual const FileAttributes& attributes() const = 0;

  // Returns the next bytes of the file, at most `max_bytes` of them; fewer
  // only at its end. Only what is read takes memory, however large
  // `max_bytes`.
  virtual std::string Read(size_t max_bytes) = 0;
  // Writes all of `data` at the end of the file, wherever reads left off. A
  // write that stores nothing raises ENOSPC.
  virtual void Append(std::string_view data) = 0;
  // Returns once the content is on the disk.
  virtual void Sync() = 0;

  // Returns the file's access ACL in the system's own form, or nullopt where
  // it has none or the file system keeps none.
  virtual std::optional<std::string> AccessAcl() = 0;
  // Gives the file the access ACL `acl`, as AccessAcl() returned it.
  virtual void SetAccessAcl(std::string_view acl) = 0;
  // Gives the file exactly the owner, group and mode of `attributes`. Raises
  // EPERM where this user may not give them (only root gives a file away,
  // and an owner only a group it belongs to), as any other failure.
  virtual void SetAttributes(const FileAttributes& attributes) = 0;

  // Returns whether `name` stands for this very file now: false where it is
  // missing, or is another file or a link.
  virtual bool IsNamed(const std::string& name) = 0;

  // Closes the file; on failure it is closed all the same.
  virtual void Close() = 0;
};

// Held while it lives; destroying it releases the lock. It holds the
// current directory too, open from the start, so that what the run learns
// of it and the sync of its entries are of the directory it locked, and so
// that running out of descriptors comes before any file is touched.
class FileLock {
 public:
  FileLock(const FileAttributes& attributes,
           const std::optional<FileAttributes>& directory)
      : attributes_(attributes), directory_(directory) {}
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  virtual ~FileLock() = default;

  // Returns the mode, owner and group of the lock file locked.
  const FileAttributes& attributes() const { return attributes_; }
  // Returns the mode, owner and group of the current directory, which no
  // rename can swap for another; nullopt where the system keeps no mode for
  // a directory (Windows: who may write a folder is its ACL).
  const std::optional<FileAttributes>& directory() const { return directory_; }

  // Returns once the directory's entries made so far (creations, renames,
  // removals) are on the disk. Where it could not be had to sync (this user
  // may not read it; on Windows another program kept it from being had for
  // a while), or its file system cannot sync a directory (EINVAL), it does
  // nothing.
  virtual void SyncDirectory() = 0;

  // Holds `file`, a file whose name the run replaces, until the lock is let
  // go: where the replacement leaves it no other name, the system frees its
  // space at its last close, which may take seconds for a large one, and no
  // other run must wait for that. On Windows it is closed now instead: a
  // rename there may not replace an open file, and a file's space is freed
  // whenever its last handle closes, whoever holds it.
  virtual void Keep(std::unique_ptr<File> file) = 0;

 private:
  FileAttributes attributes_;
  std::optional<FileAttributes> directory_;
};

class Platform {
 public:
  enum class Open {
    kToRead,         // an existing file, to read
    kToWrite,        // an existing file, to write
    kToReadAndWrite  // an existing file, to read and to write
  };

  Platform() = default;
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;
  virtual ~Platform() = default;

  // Opens `name` as `how` says, never through a symbolic link and without
  // waiting on anything (a FIFO, a device, a lease). Its content is left as
  // it is. Anything under `name` but a regular file raises (ELOOP, EISDIR,
  // ENXIO) before a byte is read or written; a missing file ENOENT. Only a
  // failure to look the name up is reported as the open's own call; one after
  // it was found is Call::kStatus.
  virtual std::unique_ptr<File> OpenFile(const std::string& name, Open how) = 0;

  // Creates the new regular file `name` to write, with `mode` (permission
  // bits) less the umask, where the system keeps modes. Whatever stands under
  // `name` already, a link or a dead link included, makes it fail with
  // EEXIST, so nothing is ever written through.
  virtual std::unique_ptr<File> CreateFile(const std::string& name,
                                           unsigned mode) = 0;

  enum class Rename {
    kOver,      // whatever stands under `to`, but a directory, is replaced
    kToNewName  // `to` must be free: EEXIST otherwise
  };

  // Renames `from` to `to`, atomically: `to` is never missing meanwhile, and
  // a link under it is replaced, not followed. kToNewName replaces nothing
  // where the file system can rename so (not every network one can: there
  // the rename is kOver's).
  virtual void RenameFile(const std::string& from, const std::string& to,
                          Rename how) = 0;

  // Removes whatever stands under `name` (a file, a link, a FIFO; not a
  // directory); a missing one is not an error. On POSIX what it removes is
  // held, by a reference that reads nothing, until the platform is
  // destroyed: its space is freed only then, once the run has let go of
  // the lock.
  virtual void RemoveFile(const std::string& name) = 0;

  // Returns the user this run acts as, 0 for root; 1 where the system has
  // no such number.
  virtual unsigned UserId() = 0;

  // Returns the user who mounted the file system of the current directory
  // where a process serves it, as a user with fusermount may mount a FUSE
  // file system over any directory they may write; nullopt where the system
  // serves it (every file system on Windows). A mount whose user the system
  // does not tell is kUnknownUser's. Only the system is asked, never the
  // process that serves the mount, which may never answer. The current
  // directory's mount stays what it was as the run came in, whatever is
  // mounted over its name meanwhile. Raises ENOENT where the directory's
  // mount is no longer in the system's mount table.
  virtual std::optional<unsigned> DirectoryMountedBy() = 0;
  static constexpr unsigned kUnknownUser = ~0u;

  // Opens the current directory, then takes an exclusive lock on `name`,
  // waiting at most `seconds`, and holds it until the FileLock is destroyed. A
  // missing file is created with exactly `mode`, whatever the umask; an
  // existing one is opened as it is, for reading or for writing, whichever it
  // allows. Raises EWOULDBLOCK when the wait runs out, and as OpenFile() does
  // when `name` is not a regular file. While it is held, no other run gets the
  // lock of the directory, even where the file is removed or replaced: on POSIX
  // the directory is locked too (but on NFS and SMB, and where it may not be
  // read), on Windows the file cannot be removed while it is held.
  virtual std::unique_ptr<FileLock> LockFile(const std::string& name,
                                             unsigned mode, int seconds) = 0;

  // Return the local time and date. Raise EOVERFLOW where the system clock
  // has no local time.
  virtual TimeOfDay LocalTime() = 0;
  virtual Date LocalDate() = 0;

  // Ends the run once `seconds` have passed, whatever it is doing then, a
  // wait for a file system that does not answer included, unless disarmed
  // first: writes `report` to standard output (where it can be written
  // within a second), and exits with status `code`, which releases the lock.
  // The lock is given up even where the run cannot end (a FUSE request that
  // its daemon has taken and not answered keeps the run's thread beyond
  // every signal), once no step of the run can go on. Armed again, it counts
  // from then.
  virtual void ArmWatchdog(std::string_view report, int code, int seconds) = 0;
  // Returns once the watchdog can no longer end the run: never, where it has
  // begun to. Never raises.
  virtual void DisarmWatchdog() = 0;

  // Returns true if standard input and output are both a terminal, and this
  // run is in its foreground: only then may it ask for a key.
  virtual bool IsConsole() = 0;
  // Writes `text` to standard output, as far as it will go; never raises.
  virtual void WriteOutput(std::string_view text) = 0;
  // Pauses briefly, discards keys typed ahead, then waits for one key press
  // without echo (Ctrl-C included) and restores the terminal, also when a
  // signal ends the run meanwhile (it is raised again once the terminal is
  // back). Never raises.
  virtual void WaitForKey() = 0;
};

}  // namespace daychart

#endif  // DAYCHART_SHARED_PLATFORM_PLATFORM_H_
