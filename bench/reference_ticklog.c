/* The least program that does TICKLOG's durable, locked update: the floor
 * that process_bench measures TICKLOG against. It reads whole-number counts
 * only and writes them in the tally's form, so that on such a tally the two
 * programs leave the same bytes. It has none of TICKLOG's checks: no lock
 * timeout, no read-only tally, no kept permission bits, no error report. */

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

enum { kSlots = 8 };

static int Fail(const char* what) {
  perror(what);
  return 1;
}

int main(void) {
  const time_t now = time(NULL);
  struct tm local;
  if (localtime_r(&now, &local) == NULL) return Fail("localtime_r");

  const int lock = open("DAYCHART.LCK", O_RDWR | O_CREAT, 0666);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) return Fail("DAYCHART.LCK");

  long counts[kSlots] = {0};
  char text[512];
  const int tally = open("DAYCHART.DAT", O_RDONLY);
  if (tally >= 0) { /* a missing tally starts from zeros */
    const ssize_t got = read(tally, text, sizeof text - 1);
    if (got < 0) return Fail("DAYCHART.DAT");
    close(tally);
    text[got] = '\0';
    const char* at = text;
    for (int slot = 0; slot < kSlots; ++slot) {
      char* end;
      counts[slot] = strtol(at, &end, 10);
      if (end == at) break;
      at = end;
    }
  }
  ++counts[local.tm_hour / 3];

  size_t size = 0;
  for (int slot = 0; slot < kSlots; ++slot) {
    const long count = counts[slot];
    size += (size_t)snprintf(text + size, sizeof text - size, "%c%ld \r\n",
                             count < 0 ? '-' : ' ', labs(count));
  }

  const int scratch = open("DAYCHART.TMP", O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (scratch < 0 || write(scratch, text, size) != (ssize_t)size ||
      fsync(scratch) != 0 || close(scratch) != 0) {
    return Fail("DAYCHART.TMP");
  }
  if (rename("DAYCHART.TMP", "DAYCHART.DAT") != 0) return Fail("rename");
  const int directory = open(".", O_RDONLY | O_DIRECTORY);
  if (directory < 0 || fsync(directory) != 0) return Fail(".");
  return 0; /* exit closes the lock file and so releases the lock */
}
