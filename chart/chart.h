// The chart file's bytes: an ANSI screen in code page 437 built of items
// (cursor position, colour, text). The frame does not depend on the counts;
// the bars and the last line do.

#ifndef DAYCHART_CHART_CHART_H_
#define DAYCHART_CHART_CHART_H_

#include <string>

#include "shared/platform/clock.h"
#include "shared/tally_text.h"

namespace daychart {

inline constexpr char kChartFile[] = "DAYCHART.ANS";

// Returns the screen clear, the title dated `date`, the axes with their
// labels and the two captions.
std::string RenderFrame(const Date& date);

// Returns one bar per slot, then the chart's last line. A count of n from 1
// to 12 reaches row 15 - n with a half-block top; more than 12 is a flat bar
// of 12 full blocks, and 0 or less draws nothing, so no bar leaves the frame.
std::string RenderBars(const IntegerCounts& counts);

}  // namespace daychart

#endif  // DAYCHART_CHART_CHART_H_
