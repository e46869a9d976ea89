/* What least_ticklog.c and least_daychart.c share: the least C that takes
 * the programs' lock, reads the tally and replaces a file as the programs
 * do, making each system call that one of their promises needs and no
 * other. process_bench measures TICKLOG and DAYCHART against them, so a
 * call here that the programs can do without would hide a cost of theirs,
 * and a promise left out here would charge them for keeping it.
 *
 * A yardstick, not a second implementation: it reads the tallies the
 * benchmark lays down (whole counts, items ended by a space and CR LF),
 * reads no ACL's entries and reports no error but by its exit status.
 * Built with _GNU_SOURCE, for renameat2(), O_PATH and
 * pthread_attr_setsigmask_np(). */

#ifndef DAYCHART_BENCH_LEAST_H_
#define DAYCHART_BENCH_LEAST_H_

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <pthread.h>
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

/* What a run holds until it lets go of the locks, at most: the old chart
 * and tally, and a removed scratch file for each of its two writes. */
enum { kMaxKept = 4 };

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

/* The watchdog, as the programs have one: a thread that ends the run once
 * it has lasted 10 seconds, which a file system that never answers cannot
 * keep a signal handler from doing. Its stack is static, its signals all
 * blocked; it ends with the process. */
enum { kRunSeconds = 10, kOutlasted = 57 };
static char watchdog_stack[64 * 1024] __attribute__((aligned(64)));

static void* Watch(void* unused) {
  (void)unused;
  struct timespec left = {kRunSeconds, 0};
  while (nanosleep(&left, &left) != 0) {
  }
  _exit(kOutlasted);
}

static int StartWatchdog(void) {
  pthread_attr_t attributes;
  sigset_t every;
  pthread_t thread;
  sigfillset(&every);
  if (pthread_attr_init(&attributes) != 0 ||
      pthread_attr_setstack(&attributes, watchdog_stack,
                            sizeof watchdog_stack) != 0 ||
      pthread_attr_setsigmask_np(&attributes, &every) != 0 ||
      pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) != 0 ||
      pthread_create(&thread, &attributes, Watch, NULL) != 0) {
    return Fail("watchdog");
  }
  pthread_attr_destroy(&attributes);
  return 0;
}

/* What the run holds: "." (-1 where it may not be read) and the lock file,
 * the directory's attributes, which every foreign-file check reads, and the
 * files it replaced or removed, closed only after the locks: freeing a huge
 * file that someone put there is not done under them. */
struct Held {
  int directory;
  int lock;
  struct stat directory_status;
  int kept[kMaxKept];
  int kept_count;
};

/* Holds `fd` until the run lets go of the locks. */
static void Keep(struct Held* held, int fd) {
  if (fd >= 0 && held->kept_count < kMaxKept) {
    held->kept[held->kept_count++] = fd;
  }
}

/* Closes the locks before exit: left to exit, they are released only after
 * the address space is torn down, and every waiting node waits that long.
 * Then what the run held past them. */
static int Release(const struct Held* held, int status) {
  close(held->lock);
  if (held->directory >= 0) close(held->directory);
  for (int i = 0; i < held->kept_count; ++i) close(held->kept[i]);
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

/* The running user, asked of the system once a run, and only where a rule
 * needs it. */
static uid_t User(void) {
  static int known;
  static uid_t user;
  if (!known) {
    user = geteuid();
    known = 1;
  }
  return user;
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
  return !(User() != 0 && file->st_uid == User());
}

/* Takes the directory's lock, then DAYCHART.LCK's, as every run takes them.
 * Returns 0, or the status to exit with. */
static int TakeLock(struct Held* held) {
  int alarm_armed = 0;
  held->kept_count = 0;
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

/* What stands under a name to be replaced, and what the new file keeps of
 * it. */
struct Old {
  int replaced;   /* something stands there: renamed over, not beside */
  int present;    /* a regular file, which the new one is carried from */
  int unwritable; /* read all the same, refused only as it is replaced */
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

/* Whether `old` may not be replaced by this user: one without a write bit
 * is read-only for root too. */
static int Refused(const struct Old* old) {
  return old->present && (old->unwritable || (old->status.st_mode & 0222) == 0);
}

/* Judges the file `fd` opened under a name to be replaced, whose fstat
 * `old` holds: a regular file the directory's group may read and write
 * where the rules ask it. Returns 0, or the status to exit with. */
static int Judge(const struct Held* held, int fd, struct Old* old) {
  if (!S_ISREG(old->status.st_mode) || Foreign(held, &old->status, 0060)) {
    return kAccessError;
  }
  old->replaced = old->present = 1;
  return ReadAcl(fd, old);
}

/* Reads the tally into `text` (kMaxTally + 1 bytes) under the lock and
 * judges it, through the one open that the new tally is carried from,
 * held until the locks go. Opened to write as well, which asks whether this
 * user may replace it; one that it may not is read all the same and
 * refused only as it is replaced. Returns 0, ENOENT where there is none, or
 * the status to exit with; `*size` is what was read. */
static int ReadTally(struct Held* held, char* text, size_t* size,
                     struct Old* old) {
  int fd = open(kTallyName, O_RDWR | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0 && errno == ENOENT) return ENOENT;
  if (fd < 0) {
    old->unwritable = 1;
    fd = open(kTallyName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return kAccessError;
  }
  Keep(held, fd);
  if (fstat(fd, &old->status) != 0) return Fail("fstat tally");
  const int judged = Judge(held, fd, old);
  if (judged != 0) return judged;
  /* One read: what fstat saw and one byte more, which tells whether the
   * file goes on past what is read. */
  size_t want = kMaxTally + 1;
  if (old->status.st_size < kMaxTally) want = (size_t)old->status.st_size + 1;
  const ssize_t got = read(fd, text, want);
  if (got < 0) return Fail("read");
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

/* Returns the mode to create the new file with: never more, to anyone,
 * than it is to have once it has its owner and group. Until then it has
 * the directory's group where that is setgid, else the running user's:
 * there the group gets no more than others do. A fresh file in a
 * directory others may write gets its group's bits once it has the
 * directory's group. */
static mode_t CreationMode(const struct Held* held, const struct Old* old) {
  const struct stat* directory = &held->directory_status;
  if (!old->present) return (directory->st_mode & 0022) != 0 ? 0606 : 0666;
  mode_t mode = old->status.st_mode & 0777;
  if (!((directory->st_mode & S_ISGID) &&
        directory->st_gid == old->status.st_gid)) {
    mode &= ~(0070 & ~((mode & 07) << 3));
  }
  return mode;
}

/* Gives the scratch file `fd`, whose fstat is `made`, what it is to keep:
 * the old file's ACL, then its owner (where this user is root: another's
 * file becomes this user's own), group and mode, each only where it
 * differs; a fresh one in a directory others may write the directory's
 * group and read and write for it. Returns 0, or the status to exit with:
 * a file left without them would shut the other nodes out. */
static int GiveAttributes(const struct Held* held, int fd,
                          const struct stat* made, const struct Old* old) {
  uid_t owner = made->st_uid;
  gid_t group = made->st_gid;
  mode_t mode = made->st_mode & 07777;
  if (old->present) {
    /* The ACL first, and it gives the mode too: the old file's permission
     * bits are its ACL's. */
    if (old->acl_size >= 0) {
      if (fsetxattr(fd, kAcl, old->acl, (size_t)old->acl_size, 0) != 0) {
        return kAccessError;
      }
    } else {
      mode = old->status.st_mode & 0777;
    }
    /* Who this user is matters only where the owners differ. */
    if (old->status.st_uid != owner && User() == 0) {
      owner = old->status.st_uid;
    }
    group = old->status.st_gid;
  } else if ((held->directory_status.st_mode & 0022) != 0) {
    group = held->directory_status.st_gid;
    mode |= 0060;
  }
  if ((owner != made->st_uid || group != made->st_gid) &&
      fchown(fd, owner, group) != 0) {
    return kAccessError;
  }
  if (mode != (made->st_mode & 07777) && fchmod(fd, mode) != 0) {
    return kAccessError;
  }
  return 0;
}

/* Renames the scratch file to `name`: over what stood there when the run
 * looked (`over`), or else only where nothing stands, so that a fresh file
 * replaces nothing put there meanwhile. Returns 0, or the status to exit
 * with. */
static int RenameScratch(const char* name, int over) {
  if (!over) {
    if (renameat2(AT_FDCWD, kScratchName, AT_FDCWD, name, RENAME_NOREPLACE) ==
        0) {
      return 0;
    }
    if (errno == EEXIST) return kAccessError;
    /* EINVAL: a file system that cannot rename so (NFS, SMB). */
    if (errno != EINVAL && errno != ENOSYS) return Fail("renameat2");
  }
  return rename(kScratchName, name) == 0 ? 0 : Fail("rename");
}

/* Replaces `name`, where `old` stands, with `size` bytes of `data` whole:
 * written to the scratch file with what it keeps of the old one, synced,
 * renamed to the name (a fresh file so that it replaces nothing), found to
 * be what the name holds, and the name synced. Returns 0, or the status to
 * exit with. */
static int Replace(struct Held* held, const char* name, const char* data,
                   size_t size, const struct Old* old) {
  if (Refused(old)) return kAccessError;
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
  const mode_t mode = CreationMode(held, old);
  int fd = open(kScratchName, flags, mode);
  if (fd < 0 && errno == EEXIST) {
    /* Left by a killed run, or put there by someone: it goes unopened, and
     * is freed only once the locks are let go. */
    Keep(held, open(kScratchName, O_PATH | O_NOFOLLOW));
    if (unlink(kScratchName) != 0) return kAccessError;
    fd = open(kScratchName, flags, mode);
  }
  if (fd < 0) return Fail(kScratchName);
  struct stat made;
  if (fstat(fd, &made) != 0) return Fail("fstat scratch");
  int status = GiveAttributes(held, fd, &made, old);
  for (size_t done = 0; status == 0 && done < size;) {
    const ssize_t wrote = write(fd, data + done, size - done);
    if (wrote <= 0) {
      status = Fail("write");
    } else {
      done += (size_t)wrote;
    }
  }
  if (status == 0 && fsync(fd) != 0) status = Fail("fsync scratch");
  if (status == 0) status = RenameScratch(name, old->replaced);
  if (status != 0) {
    unlink(kScratchName);
    return status;
  }
  /* A file renamed over the scratch name meanwhile would stand in place of
   * the one written: the run says so. */
  struct stat named;
  if (lstat(name, &named) != 0 || named.st_dev != made.st_dev ||
      named.st_ino != made.st_ino) {
    return kAccessError;
  }
  if (close(fd) != 0) return Fail("close scratch");
  if (held->directory >= 0 && fsync(held->directory) != 0 && errno != EINVAL) {
    return Fail("fsync .");
  }
  return 0;
}

#endif /* DAYCHART_BENCH_LEAST_H_ */
