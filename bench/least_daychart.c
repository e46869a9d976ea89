/* least_daychart: the least C that writes the chart and resets the tally as
 * DAYCHART does, locked and durable; the yardstick process_bench measures
 * DAYCHART against. On the benchmark's tallies it draws the same bytes and
 * exits with the same status, and on one it refuses it leaves the same
 * chart of the frame alone. */

#include <stdarg.h>
#include <string.h>
#include <time.h>

#include "least.h"

enum { kTopRow = 3, kBottomRow = 14, kFullScale = 12 };

static const char kChartName[] = "DAYCHART.ANS";
static const char kWhite[] = "1;37;40";
static const char kBlue[] = "1;34;40";
static const char kCyan[] = "1;36;40";
static const char kYellow[] = "1;33;40";

static char text[kMaxTally + 1];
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
  for (int slot = 0; slot < kSlots; ++slot) {
    const long count = counts[slot];
    const int column = 10 + 9 * slot;
    if (count <= 0) continue;
    int row = kBottomRow;
    const long full = count - 1 < kFullScale ? count - 1 : kFullScale;
    for (long piece = 0; piece < full; ++piece) {
      Item(row--, column, kYellow, "\xDB\xDB\xDB");
    }
    if (count <= kFullScale) Item(row, column, kYellow, "\xDC\xDC\xDC");
  }
  chart_size += (size_t)snprintf(chart + chart_size, sizeof chart - chart_size,
                                 "\x1B[19;1H\r\n");
}

/* Judges what stands under the chart's name, before the tally is read, so
 * that a chart that cannot be made fails the run with the tally untouched:
 * a regular file is carried from, and held until the locks go; a link,
 * FIFO, socket or device is replaced by a fresh chart, never read; a
 * directory, or a file this user may not replace, is refused. Returns 0, or
 * the status to exit with. */
static int JudgeChart(struct Held* held, struct Old* old) {
  /* To write: a rename would not ask whether this user may. A FIFO with no
   * reader fails ENXIO, a link ELOOP, a directory EISDIR. */
  const int fd = open(kChartName, O_WRONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    struct stat named;
    if (errno == ENOENT) return 0; /* a fresh chart */
    if (errno == ELOOP || errno == ENXIO ||
        (errno == EACCES && lstat(kChartName, &named) == 0 &&
         !S_ISREG(named.st_mode) && !S_ISDIR(named.st_mode))) {
      old->replaced = 1;
      return 0;
    }
    return kAccessError;
  }
  if (fstat(fd, &old->status) != 0) return Fail("fstat chart");
  if (!S_ISREG(old->status.st_mode)) {
    /* A FIFO someone reads, or a device. */
    close(fd);
    old->replaced = 1;
    return 0;
  }
  Keep(held, fd);
  const int judged = Judge(held, fd, old);
  if (judged != 0) return judged;
  return Refused(old) ? kAccessError : 0;
}

int main(void) {
  if (StartWatchdog() != 0) return 1;
  /* Held until the reset is in place, so that a call recorded meanwhile
   * waits and lands in the next period instead of being wiped. */
  struct Held held;
  const int locked = TakeLock(&held);
  if (locked != 0) return locked;

  const time_t now = time(NULL);
  struct tm local;
  if (localtime_r(&now, &local) == NULL) return Release(&held, kOverflow);
  Frame(&local);

  struct Old old_chart = {0};
  int status = JudgeChart(&held, &old_chart);
  if (status != 0) return Release(&held, status);

  long counts[kSlots] = {0};
  struct Old tally = {0};
  size_t size = 0;
  int items = 0;
  status = ReadTally(&held, text, &size, &tally);
  if (status == ENOENT) status = kFileNotFound;
  if (status == 0) status = ParseTally(text, size, counts, &items);
  if (status == 0 && items < kSlots) status = kInputPastEnd;
  for (int slot = 0; status == 0 && slot < kSlots; ++slot) {
    if (counts[slot] > 32767) status = kOverflow;
  }
  if (status != 0) {
    /* A chart without bars, and the tally stays for the next run. */
    Replace(&held, kChartName, chart, chart_size, &old_chart);
    return Release(&held, status);
  }
  Bars(counts);
  /* The chart and its name are on the disk before the counts it shows are
   * wiped. */
  status = Replace(&held, kChartName, chart, chart_size, &old_chart);
  if (status != 0) return Release(&held, status);

  static const char kZeros[] =
      " 0 \r\n 0 \r\n 0 \r\n 0 \r\n 0 \r\n 0 \r\n 0 \r\n 0 \r\n";
  return Release(&held,
                 Replace(&held, kTallyName, kZeros, sizeof kZeros - 1, &tally));
}
