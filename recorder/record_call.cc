#include "recorder/record_call.h"

#include "shared/run_time_error.h"
#include "shared/tally_file.h"
#include "shared/tally_text.h"

namespace daychart {

float ClockReading(const TimeOfDay& time) {
  const int hundredths =
      ((time.hours * 60 + time.minutes) * 60 + time.seconds) * 100 +
      time.hundredths;
  // In double, not long double, whose size differs from one platform to the
  // next: for each of the day's 8,640,000 hundredths both round to the same
  // float.
  return static_cast<float>(hundredths / 100.0);
}

int SlotAt(float clock_reading) {
  for (int slot = kSlots; slot >= 1; --slot) {
    if (clock_reading >= 10800.0f * static_cast<float>(slot - 1)) return slot;
  }
  return 0;
}

void RecordCall(Platform& platform) {
  // The clock comes first: a call counts in the slot in which it came in,
  // however long the wait for the lock.
  const float clock_reading = ClockReading(
      AtStep(Step::kReadingClock, [&] { return platform.LocalTime(); }));
  TallyLock lock(platform);

  RealCounts counts{};
  try {
    counts = ReadRealTally(ReadTally(lock));
  } catch (const RunTimeError& error) {
    // No tally yet: this call starts a fresh one. Anything else, and the
    // tally we could not read must not be overwritten.
    if (!IsMissing(error)) throw;
  }

  if (const int slot = SlotAt(clock_reading)) {
    counts[static_cast<size_t>(slot - 1)] += 1.0f;
  }
  ReplaceTally(lock, FormatTally(counts));
}

}  // namespace daychart
