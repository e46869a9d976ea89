// DAYCHART: draws "DAYCHART.ANS", the bar chart of the calls counted in
// "DAYCHART.DAT" in the current directory, then resets the counts to zero.
// It ignores its arguments, save "--help" (or "-h", "-?", "/?") or
// "--version" alone; on Windows it refuses a lone switch it does not know.

#include <string_view>

#include "chart/make_chart.h"
#include "shared/command_line.h"
#include "shared/platform/system_platform.h"
#include "shared/program_end.h"

namespace {

constexpr daychart::ProgramText kProgram = {
    "DAYCHART",
    "Ends a counting period: writes DAYCHART.ANS, the ANSI bar chart of the\n"
    "calls counted in the tally DAYCHART.DAT in the current directory, then\n"
    "resets the counts to zero. It locks DAYCHART.LCK and writes the chart,\n"
    "then the reset tally, to DAYCHART.TMP, each renamed over DAYCHART.ANS\n"
    "or DAYCHART.DAT.\n",
    DAYCHART_VERSION,
    /*refuses_unknown_switches=*/true,
};

}  // namespace

int main(int argc, char** argv) {
  daychart::SystemPlatform platform;
  if (const auto status = daychart::AnswerCommandLine(
          argc, argv, platform, kProgram, daychart::kWindows)) {
    return *status;
  }
  return daychart::RunProgram(platform, daychart::kChartGenerator,
                              daychart::MakeChart);
}
