// TICKLOG: counts one incoming call in "DAYCHART.DAT" in the current
// directory. Run it once per call; it takes no arguments.

#include "recorder/record_call.h"
#include "shared/program_end.h"
#include "shared/system_platform.h"

int main() {
  daychart::SystemPlatform platform;
  return daychart::RunProgram(platform, daychart::kRecorder,
                              daychart::RecordCall);
}
