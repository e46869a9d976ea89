/* least_ticklog: the least C that records a call as TICKLOG does, locked
 * and durable; the yardstick process_bench measures TICKLOG against. On
 * the benchmark's tallies (whole counts, or none) it leaves the same bytes
 * and exits with the same status. */

#include <time.h>

#include "least.h"

static char text[kMaxTally + 1];

int main(void) {
  if (StartWatchdog() != 0) return 1;
  /* The clock first: a call counts in the slot it came in, however long
   * the wait for the lock. */
  const time_t now = time(NULL);
  struct tm local;
  if (localtime_r(&now, &local) == NULL) return kOverflow;

  struct Held held;
  const int locked = TakeLock(&held);
  if (locked != 0) return locked;

  long counts[kSlots] = {0};
  struct Old old = {0};
  size_t size = 0;
  const int read_status = ReadTally(&held, text, &size, &old);
  if (read_status != 0 && read_status != ENOENT) {
    return Release(&held, read_status);
  }
  if (read_status == 0) {
    /* A short tally keeps zeros for what it lacks: the write repairs it. */
    int items;
    const int parsed = ParseTally(text, size, counts, &items);
    if (parsed != 0) return Release(&held, parsed);
  }
  ++counts[local.tm_hour / 3];

  size = 0;
  for (int slot = 0; slot < kSlots; ++slot) {
    const long count = counts[slot];
    size += (size_t)snprintf(text + size, sizeof text - size, "%c%ld \r\n",
                             count < 0 ? '-' : ' ', labs(count));
  }
  return Release(&held, Replace(&held, kTallyName, text, size, &old));
}
