// The chart generator's run: the chart of the counting period, then the
// tally reset that opens the next one.

#ifndef DAYCHART_CHART_MAKE_CHART_H_
#define DAYCHART_CHART_MAKE_CHART_H_

#include "shared/platform/platform.h"

namespace daychart {

// Writes the chart file from the tally, then resets the tally to zeros.
// Raises every failure; the tally is reset only once the chart is on disk.
void MakeChart(Platform& platform);

}  // namespace daychart

#endif  // DAYCHART_CHART_MAKE_CHART_H_
