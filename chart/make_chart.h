// The chart generator's run: the chart of the counting period, then the
// tally reset that opens the next one.

#ifndef DAYCHART_CHART_MAKE_CHART_H_
#define DAYCHART_CHART_MAKE_CHART_H_

#include "shared/platform/platform.h"

namespace daychart {

// Replaces the chart file with the chart of the tally, then resets the tally
// to zeros. Raises every failure; the tally is reset only once the chart is
// on disk. A tally that cannot be read leaves the frame alone as the chart.
void MakeChart(Platform& platform);

}  // namespace daychart

#endif  // DAYCHART_CHART_MAKE_CHART_H_
