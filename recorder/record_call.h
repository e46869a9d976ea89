// The call recorder: one run counts one call into the tally slot of the time
// of day at which the run started.

#ifndef DAYCHART_RECORDER_RECORD_CALL_H_
#define DAYCHART_RECORDER_RECORD_CALL_H_

#include "shared/platform/platform.h"

namespace daychart {

// Returns `time` in seconds after midnight, to the hundredth, as a float.
float ClockReading(const TimeOfDay& time);

// Returns the slot (1 to 8) that `clock_reading` falls in; a reading on a
// slot's first second belongs to that slot. Returns 0 for a negative one.
int SlotAt(float clock_reading);

// Adds one call to the tally, creating it if there is none. Raises every
// failure but a missing tally; up to the new tally's rename, the tally is
// left as it was and the call not counted. After it, only a disk error or a
// full disk as the directory is synced is raised, and the call is counted.
void RecordCall(Platform& platform);

}  // namespace daychart

#endif  // DAYCHART_RECORDER_RECORD_CALL_H_
