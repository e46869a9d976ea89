/* What least_ticklog.c and least_daychart.c share: the least C that takes
 * the programs' lock, reads the tally and replaces a file as the programs
 * do, making each system call that one of their promises needs and no
 * other. process_bench measures TICKLOG and DAYCHART against them, so a
 * call here that the programs can do without would hide a cost of theirs,
 * and a promise left out here would charge them for keeping it.
 *
 * A yardstick, not a second implementation: it reads the tallies the
 * benchmark lays down (whole counts, items ended by a space and CR LF),
 * reads no ACL's entries and reports no error but by its exit status. */

#ifndef DAYCHART_BENCH_LEAST_H_
#define DAYCHART_BENCH_LEAST_H_

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

enum { kSlots = 8, kMaxTally = 64 * 1024 };

/* The programs' exit statuses for what the benchmark makes them meet. */
enum {
  kOverflow = 6,
  kFileNotFound = 53,
  kInputPastEnd = 62,
  kPermissionDenied = 70,
  kAccessError = 75,
};

static const char kLockName[] = "DAYCHART.LCK";
static const char kTallyName[] = "DAYCHART.DAT";
static const char kScratchName[] = "DAYCHART.TMP";
static const char kAcl[] = "system.posix_acl_access";

/* An unexpected failure: the benchmark stops on any status it did not ask
 * for, and the message says where. */
static int Fail(const char* what) {
  perror(what);
  return 1;
}

/* What the locks hold: "." (-1 where it may not be read) and the lock file,
 * and the directory's attributes, which every foreign-file check reads. */
struct Held {
  int directory;
  int lock;
  struct stat directory_status;
};

/* Closes the locks before exit: left to exit, they are released only after
 * the address space is torn down, and every waiting node waits that long. */
static int Release(const struct Held* held, int status) {
  close(held->lock);
  if (held->directory >= 0) close(held->directory);
  return status;
}

static volatile sig_atomic_t lock_wait_over;
static void OnAlarm(int signal_number) {
  (void)signal_number;
  lock_wait_over = 1;
}

/* Locks `fd`, first without waiting; the 3 s timer that bounds a wait is
 * armed only when one must wait, once for both locks. Returns 0, or the
 * status to exit with. */
static int LockOne(int fd, int* alarm_armed) {
  while (flock(fd, *alarm_armed ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK && !*alarm_armed) {
      struct sigaction action = {0};
      action.sa_handler = OnAlarm; /* no SA_RESTART: it must end the wait */
      sigaction(SIGALRM, &action, NULL);
      sigset_t alarm_only;
      sigemptyset(&alarm_only);
      sigaddset(&alarm_only, SIGALRM);
      /* A SIGALRM blocked by whatever started us would never end it. */
      sigprocmask(SIG_UNBLOCK, &alarm_only, NULL);
      /* It goes on firing after the 3 s, so that a wait begun just after
       * the first signal is cut short too. */
      const struct itimerval timer = {{0, 100000}, {3, 0}};
      setitimer(ITIMER_REAL, &timer, NULL);
      *alarm_armed = 1;
      continue;
    }
    if (errno != EINTR) return Fail("flock");
    if (lock_wait_over) return kPermissionDenied;
  }
  return 0;
}

/* Where others than its owner may write the directory, a file is used only
 * where a member could have made it so: the directory's group has `bits` on
 * it, or it is the running user's own and that user is not root. The mode
 * alone is judged; the benchmark's files carry no ACL. */
static int Foreign(const struct Held* held, const struct stat* file,
                   unsigned bits) {
  if ((held->directory_status.st_mode & 0022) == 0) return 0;
  if (file->st_gid == held->directory_status.st_gid &&
      (file->st_mode & bits) == bits) {
    return 0;
  }
  const uid_t user = geteuid();
  return !(user != 0 && file->st_uid == user);
}

/* Takes the directory's lock, then DAYCHART.LCK's, as every run takes them.
 * Returns 0, or the status to exit with. */
static int TakeLock(struct Held* held) {
  int alarm_armed = 0;
  held->directory = open(".", O_RDONLY | O_DIRECTORY);
  if (held->directory < 0 && errno != EACCES) return Fail(".");
  if (held->directory >= 0) {
    /* On NFS and SMB a directory's lock is no lock on the server: the
     * lock file alone guards there. */
    struct statfs system;
    if (fstatfs(held->directory, &system) != 0) return Fail("fstatfs");
    const unsigned long type = (unsigned long)system.f_type & 0xFFFFFFFFul;
    if (type != NFS_SUPER_MAGIC && type != SMB_SUPER_MAGIC &&
        type != CIFS_SUPER_MAGIC && type != SMB2_SUPER_MAGIC) {
      const int status = LockOne(held->directory, &alarm_armed);
      if (status != 0) return status;
    }
    if (fstat(held->directory, &held->directory_status) != 0) {
      return Fail("fstat .");
    }
  } else if (stat(".", &held->directory_status) != 0) {
    return Fail("stat .");
  }

  for (int tries = 0;; ++tries) {
    /* Never through a link, and a FIFO under the name does not hold the
     * open; flock() needs read or write access, nothing more. */
    const int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    int created = 0;
    held->lock = open(kLockName, O_RDONLY | flags);
    if (held->lock < 0 && errno == EACCES) {
      held->lock = open(kLockName, O_WRONLY | flags);
    }
    if (held->lock < 0 && errno == ENOENT) {
      /* The first node's umask must not lock the others out: made 0444
       * whole, without a moment under another mode. */
      const mode_t umask_before = umask(0);
      held->lock = open(kLockName, O_RDONLY | O_CREAT | O_EXCL | flags, 0444);
      const int open_errno = errno;
      umask(umask_before);
      if (held->lock < 0 && open_errno == EEXIST) continue; /* made since */
      errno = open_errno;
      created = 1;
    }
    if (held->lock < 0) return Fail(kLockName);
    struct stat locked, named;
    if (fstat(held->lock, &locked) != 0) return Fail("fstat lock");
    if (!S_ISREG(locked.st_mode)) return kAccessError;
    /* A default ACL of the directory may have masked the mode. */
    if (created && (locked.st_mode & 07777) != 0444 &&
        fchmod(held->lock, 0444) != 0) {
      return Fail("fchmod lock");
    }
    if (Foreign(held, &locked, 0040)) return kAccessError;
    const int status = LockOne(held->lock, &alarm_armed);
    if (status != 0) return status;
    /* A lock on a file that was replaced or removed meanwhile keeps out no
     * script that locks the name: lock what the name stands for now. */
    if (lstat(kLockName, &named) == 0 && named.st_dev == locked.st_dev &&
        named.st_ino == locked.st_ino) {
      break;
    }
    close(held->lock);
    if (tries == 100) return kPermissionDenied;
  }
  if (alarm_armed) {
    const struct itimerval off = {{0, 0}, {0, 0}};
    setitimer(ITIMER_REAL, &off, NULL);
  }
  return 0;
}

/* What a new file keeps of the old one under its name. */
struct Old {
  int present;
  struct stat status;
  ssize_t acl_size; /* -1 for none */
  char acl[512];
};

/* Reads the access ACL of `fd` into `old`: it goes to the new file. */
static int ReadAcl(int fd, struct Old* old) {
  old->acl_size = fgetxattr(fd, kAcl, old->acl, sizeof old->acl);
  if (old->acl_size < 0 && errno != ENODATA && errno != ENOTSUP) {
    return Fail("fgetxattr");
  }
  return 0;
}

/* Judges the file `fd` opened under a name to be replaced: a regular file
 * with a write bit (none is read-only for root too), that the directory's
 * group may read and write. Returns 0, or the status to exit with. */
static int Judge(const struct Held* held, int fd, struct Old* old) {
  if (fstat(fd, &old->status) != 0) return Fail("fstat");
  if (!S_ISREG(old->status.st_mode) || (old->status.st_mode & 0222) == 0 ||
      Foreign(held, &old->status, 0060)) {
    return kAccessError;
  }
  old->present = 1;
  return ReadAcl(fd, old);
}

/* Reads the tally into `text` (kMaxTally + 1 bytes) under the lock and
 * judges it. Returns 0, ENOENT where there is none, or the status to exit
 * with; `*size` is what was read. */
static int ReadTally(const struct Held* held, char* text, size_t* size,
                     struct Old* old) {
  const int fd = open(kTallyName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? ENOENT : Fail(kTallyName);
  const int judged = Judge(held, fd, old);
  if (judged != 0) return judged;
  /* One read: what fstat saw and one byte more, which tells whether the
   * file goes on past what is read. */
  size_t want = kMaxTally + 1;
  if (old->status.st_size < kMaxTally) want = (size_t)old->status.st_size + 1;
  const ssize_t got = read(fd, text, want);
  if (got < 0) return Fail("read");
  if (close(fd) != 0) return Fail("close tally");
  *size = (size_t)got;
  return 0;
}

/* Returns the counts of the tally's first `size` bytes; `*items` says how
 * many there were, at most kSlots. `*ends_at` is where the last one ended. */
static void ReadCounts(const char* text, size_t size, long counts[kSlots],
                       int* items, size_t* ends_at) {
  size_t at = 0;
  *items = 0;
  *ends_at = 0;
  while (*items < kSlots) {
    while (at < size && text[at] == ' ') ++at;
    if (at == size) break;
    const size_t start = at;
    while (at < size && text[at] != ',' && text[at] != ' ' &&
           text[at] != '\r' && text[at] != '\n') {
      ++at;
    }
    long value = 0;
    for (size_t i = start; i < at && text[i] >= '0' && text[i] <= '9'; ++i) {
      value = value * 10 + (text[i] - '0');
    }
    counts[(*items)++] = value;
    *ends_at = at;
    if (at == size) break;
    char end = text[at++];
    if (end == ' ') {
      while (at < size && text[at] == ' ') ++at;
      if (at < size &&
          (text[at] == ',' || text[at] == '\r' || text[at] == '\n')) {
        end = text[at++];
      }
    }
    if (end == '\r' && at < size && text[at] == '\n') ++at;
  }
}

/* Returns the counts read as the programs read them, or the status to exit
 * with: past kMaxTally bytes, the eighth item must have ended within them. */
static int ParseTally(const char* text, size_t size, long counts[kSlots],
                      int* items) {
  size_t ends_at;
  if (size > kMaxTally) {
    ReadCounts(text, kMaxTally, counts, items, &ends_at);
    if (*items < kSlots || ends_at == kMaxTally) return kOverflow;
    return 0;
  }
  ReadCounts(text, size, counts, items, &ends_at);
  return 0;
}

/* Replaces `name` with `size` bytes of `data` whole: written to the scratch
 * file, synced, renamed over the name, and the name synced. The new file
 * keeps the old one's ACL, owner, group and permission bits, each given
 * only where it differs from what the new file has. */
static int Replace(const struct Held* held, const char* name, const char* data,
                   size_t size, const struct Old* old) {
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
  int fd = open(kScratchName, flags, 0666);
  if (fd < 0 && errno == EEXIST) {
    /* Left by a killed run, or put there by someone: it goes unopened. */
    if (unlink(kScratchName) != 0) return kAccessError;
    fd = open(kScratchName, flags, 0666);
  }
  if (fd < 0) return Fail(kScratchName);
  if (old->present) {
    struct stat made;
    if (fstat(fd, &made) != 0) return Fail("fstat scratch");
    const mode_t mode = old->status.st_mode & 0777;
    /* The ACL first: setting it rewrites the group's permission bits. */
    if (old->acl_size >= 0 &&
        fsetxattr(fd, kAcl, old->acl, (size_t)old->acl_size, 0) != 0) {
      return Fail("fsetxattr");
    }
    if (made.st_uid != old->status.st_uid ||
        made.st_gid != old->status.st_gid) {
      /* Only root gives a file away, an owner only to its own groups:
       * what this user may not give, the file keeps. */
      if (fchown(fd, old->status.st_uid, old->status.st_gid) != 0) {
        if (errno != EPERM) return Fail("fchown");
        if (made.st_gid != old->status.st_gid &&
            fchown(fd, (uid_t)-1, old->status.st_gid) != 0 && errno != EPERM) {
          return Fail("fchown");
        }
      }
    }
    if ((old->acl_size >= 0 || (made.st_mode & 07777) != mode) &&
        fchmod(fd, mode) != 0) {
      return Fail("fchmod");
    }
  }
  for (size_t done = 0; done < size;) {
    const ssize_t wrote = write(fd, data + done, size - done);
    if (wrote <= 0) {
      unlink(kScratchName);
      return Fail("write");
    }
    done += (size_t)wrote;
  }
  if (fsync(fd) != 0 || close(fd) != 0) {
    unlink(kScratchName);
    return Fail("fsync scratch");
  }
  if (rename(kScratchName, name) != 0) {
    unlink(kScratchName);
    return Fail("rename");
  }
  if (held->directory >= 0 && fsync(held->directory) != 0 && errno != EINVAL) {
    return Fail("fsync .");
  }
  return 0;
}

#endif /* DAYCHART_BENCH_LEAST_H_ */
