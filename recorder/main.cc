// TICKLOG: counts one incoming call in "DAYCHART.DAT" in the current
// directory. Run it once per call; it ignores its arguments, save "--help"
// (or "-h", "-?", "/?") or "--version" alone.

#include <string_view>

#include "recorder/record_call.h"
#include "shared/command_line.h"
#include "shared/platform/system_platform.h"
#include "shared/program_end.h"

namespace {

constexpr daychart::ProgramText kProgram = {
    "TICKLOG",
    "Counts one call: adds it to the three-hour slot of the time of day in\n"
    "the tally DAYCHART.DAT in the current directory, and creates the tally\n"
    "when there is none. Run it once per incoming call, from the board's\n"
    "logon hook. It locks DAYCHART.LCK and writes the new tally to\n"
    "DAYCHART.TMP, then renames it over DAYCHART.DAT.\n",
    DAYCHART_VERSION,
};

}  // namespace

int main(int argc, char** argv) {
  daychart::SystemPlatform platform;
  if (const auto status = daychart::AnswerCommandLine(
          argc, argv, platform, kProgram, daychart::kWindows)) {
    return *status;
  }
  return daychart::RunProgram(platform, daychart::kRecorder,
                              daychart::RecordCall);
}
