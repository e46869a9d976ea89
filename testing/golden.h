// The example chart, written out by hand once in testing/golden/example.ans
// for these tests and the end-to-end tests alike: the frame dated 02-01-2027
// (916 bytes), then the bars of the counts 0, 1, 2, 12, 3, 0, 5, 1 with the
// chart's last line, 1422 bytes in all. The build makes it a literal.

#ifndef DAYCHART_TESTING_GOLDEN_H_
#define DAYCHART_TESTING_GOLDEN_H_

#include <string_view>

namespace daychart {

// testing/golden/example.ans, the bytes as they are.
inline constexpr std::string_view kGoldenChart =
#include "testing/golden/example_chart.inc"
    ;
inline constexpr std::string_view kGoldenFrame = kGoldenChart.substr(0, 916);
inline constexpr std::string_view kGoldenBars = kGoldenChart.substr(916);

}  // namespace daychart

#endif  // DAYCHART_TESTING_GOLDEN_H_
