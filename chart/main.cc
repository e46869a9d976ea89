// DAYCHART: draws "DAYCHART.ANS", the bar chart of the calls counted in
// "DAYCHART.DAT" in the current directory, then resets the counts to zero.
// It takes no arguments.

#include "chart/make_chart.h"
#include "shared/program_end.h"
#include "shared/system_platform.h"

int main() {
  daychart::SystemPlatform platform;
  return daychart::RunProgram(platform, daychart::kChartGenerator,
                              daychart::MakeChart);
}
