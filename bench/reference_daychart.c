/* The least program that writes DAYCHART's chart durably and then does its
 * locked reset of the tally: the floor that process_bench measures DAYCHART
 * against. It draws the same bytes from a tally of whole numbers, with none
 * of DAYCHART's checks or error report. */

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

/* Level n sits on row kBottomRow + 1 - n, so rows 3 to 14 carry levels 12 down to 1, and
   kFullScale has to equal the number of those rows. */
enum { kSlots = 8, kTopRow = 3, kBottomRow = 14, kFullScale = 12 };

static const char kWhite[] = "1;37;40";
static const char kBlue[] = "1;34;40";
static const char kCyan[] = "1;36;40";
static const char kYellow[] = "1;33;40";

/* Holds first the frame, then the bars, so the frame must be written out before Bars starts the
   buffer again. snprintf returns the length it wanted, not what it stored, so the buffer must fit
   either part whole: the fullest bars take 8 slots x 12 pieces x 21 bytes, 2016 bytes, plus the
   last line. */
static char chart[4096];
static size_t chart_size;

/* Appends one item: cursor position, colour, then the text. */
static void Item(int row, int column, const char* colour, const char* format,
                 ...) {
  chart_size += (size_t)snprintf(chart + chart_size, sizeof chart - chart_size,
                                 "\x1B[%d;%dH\x1B[%sm", row, column, colour);
  va_list args;
  va_start(args, format);
  chart_size += (size_t)vsnprintf(chart + chart_size, sizeof chart - chart_size,
                                  format, args);
  va_end(args);
}

static void Frame(const struct tm* date) {
  chart_size = (size_t)snprintf(chart, sizeof chart, "\x1B[2J\r\n");
  /* struct tm counts months from 0 and years from 1900. */
  Item(1, 11, kWhite,
       "Number of Calls as a Function of Time Interval for %02d-%02d-%04d",
       date->tm_mon + 1, date->tm_mday, date->tm_year + 1900);
  Item(kTopRow, 7, kBlue, "\xC2");
  for (int row = kTopRow + 1; row <= kBottomRow; ++row) {
    Item(row, 7, kBlue, "\xC5");
  }
  char axis[72];
  axis[0] = '\xC0';
  memset(axis + 1, '\xC4', 70);
  axis[71] = '\0';
  Item(kBottomRow + 1, 7, kBlue, "%s", axis);
  for (int level = kFullScale; level >= 0; --level) {
    Item(kBottomRow + 1 - level, 4, kWhite, "%2d", level);
  }
  Item(16, 8, kWhite, "%s",
       "12:00am   3:00am   6:00am   9:00am  12:00pm   3:00pm   6:00pm   "
       "9:00pm");
  Item(17, 8, kWhite, "%s",
       " 2:59am   5:59am   8:59am  11:59am   2:59pm   5:59pm   8:59pm  "
       "11:59pm");
  for (int row = 7; row <= 11; ++row) {
    Item(row, 1, kCyan, "%c", "CALLS"[row - 7]);
  }
  Item(19, 35, kCyan, "3-HOUR INTERVALS");
}

static void Bars(const long counts[kSlots]) {
  chart_size = 0;
  for (int slot = 0; slot < kSlots; ++slot) {
    const long count = counts[slot];
    const int column = 10 + 9 * slot;
    if (count <= 0) continue;
    int row = kBottomRow;
    /* A count of 5 gives 4 full pieces on rows 14 to 11 and a half block on row 10. A count of 13
       or more gives 12 full pieces and no top, which would fall on row 2, above the scale. */
    const long full = count - 1 < kFullScale ? count - 1 : kFullScale;
    for (long piece = 0; piece < full; ++piece) {
      Item(row--, column, kYellow, "\xDB\xDB\xDB");
    }
    if (count <= kFullScale) Item(row, column, kYellow, "\xDC\xDC\xDC");
  }
  chart_size += (size_t)snprintf(chart + chart_size, sizeof chart - chart_size,
                                 "\x1B[19;1H\r\n");
}

static int WriteAll(int fd, const char* data, size_t size) {
  return write(fd, data, size) == (ssize_t)size ? 0 : -1;
}

static int Fail(const char* what) {
  perror(what);
  return 1;
}

int main(void) {
  /* The lock has a file of its own because the rename below replaces DAYCHART.DAT, and a flock on
     the old file would not hold off a program that opens the new one. It is held from before the
     read until exit, so no recorder that takes it can add a call between read and reset. */
  const int lock = open("DAYCHART.LCK", O_RDWR | O_CREAT, 0666);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) return Fail("DAYCHART.LCK");

  const int out = open("DAYCHART.ANS", O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (out < 0) return Fail("DAYCHART.ANS");
  const time_t now = time(NULL);
  struct tm local;
  if (localtime_r(&now, &local) == NULL) return Fail("localtime_r");
  Frame(&local);
  if (WriteAll(out, chart, chart_size) != 0) return Fail("DAYCHART.ANS");

  char text[512];
  const int tally = open("DAYCHART.DAT", O_RDONLY);
  if (tally < 0) return Fail("DAYCHART.DAT");
  const ssize_t got = read(tally, text, sizeof text - 1);
  if (got < 0) return Fail("DAYCHART.DAT");
  close(tally);
  text[got] = '\0';
  long counts[kSlots] = {0};
  const char* at = text;
  for (int slot = 0; slot < kSlots; ++slot) {
    char* end;
    /* strtol skips the spaces and line ends before a number. Once the text runs out it leaves end
       where it started, so the remaining slots read 0. */
    counts[slot] = strtol(at, &end, 10);
    at = end;
  }
  Bars(counts);
  /* The chart is synced before the tally is zeroed, so a failure up to here leaves the counts in
     place. */
  if (WriteAll(out, chart, chart_size) != 0 || fsync(out) != 0 ||
      close(out) != 0) {
    return Fail("DAYCHART.ANS");
  }

  static const char kZeros[] =
      " 0 \r\n 0 \r\n 0 \r\n 0 \r\n 0 \r\n 0 \r\n 0 \r\n 0 \r\n";
  /* The zeros are written and synced under another name, so that DAYCHART.DAT is replaced whole by
     the rename. */
  const int scratch = open("DAYCHART.TMP", O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (scratch < 0 || WriteAll(scratch, kZeros, sizeof kZeros - 1) != 0 ||
      fsync(scratch) != 0 || close(scratch) != 0) {
    return Fail("DAYCHART.TMP");
  }
  if (rename("DAYCHART.TMP", "DAYCHART.DAT") != 0) return Fail("rename");
  /* Syncing the directory makes the rename itself durable. */
  const int directory = open(".", O_RDONLY | O_DIRECTORY);
  if (directory < 0 || fsync(directory) != 0) return Fail(".");
  return 0; /* exit closes the lock file and so releases the lock */
}
