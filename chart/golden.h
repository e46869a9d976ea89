// The chart's bytes written out by hand, for the tests: the frame dated
// 02-01-2027, and the bars of the counts 0, 1, 2, 12, 3, 0, 5, 1 with the
// chart's last line. Together they are the whole 1422-byte chart.

#ifndef DAYCHART_CHART_GOLDEN_H_
#define DAYCHART_CHART_GOLDEN_H_

#include <string_view>

namespace daychart {

// clang-format off
inline constexpr std::string_view kGoldenFrame =
    "\x1B[2J\r\n"
    "\x1B[1;11H\x1B[1;37;40mNumber of Calls as a Function of Time Interval for 02-01-2027"
    "\x1B[3;7H\x1B[1;34;40m\xC2"
    "\x1B[4;7H\x1B[1;34;40m\xC5"
    "\x1B[5;7H\x1B[1;34;40m\xC5"
    "\x1B[6;7H\x1B[1;34;40m\xC5"
    "\x1B[7;7H\x1B[1;34;40m\xC5"
    "\x1B[8;7H\x1B[1;34;40m\xC5"
    "\x1B[9;7H\x1B[1;34;40m\xC5"
    "\x1B[10;7H\x1B[1;34;40m\xC5"
    "\x1B[11;7H\x1B[1;34;40m\xC5"
    "\x1B[12;7H\x1B[1;34;40m\xC5"
    "\x1B[13;7H\x1B[1;34;40m\xC5"
    "\x1B[14;7H\x1B[1;34;40m\xC5"
    "\x1B[15;7H\x1B[1;34;40m\xC0"
    "\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4"
    "\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4"
    "\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4"
    "\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4"
    "\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4"
    "\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4"
    "\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4"
    "\x1B[3;4H\x1B[1;37;40m12"
    "\x1B[4;4H\x1B[1;37;40m11"
    "\x1B[5;4H\x1B[1;37;40m10"
    "\x1B[6;4H\x1B[1;37;40m 9"
    "\x1B[7;4H\x1B[1;37;40m 8"
    "\x1B[8;4H\x1B[1;37;40m 7"
    "\x1B[9;4H\x1B[1;37;40m 6"
    "\x1B[10;4H\x1B[1;37;40m 5"
    "\x1B[11;4H\x1B[1;37;40m 4"
    "\x1B[12;4H\x1B[1;37;40m 3"
    "\x1B[13;4H\x1B[1;37;40m 2"
    "\x1B[14;4H\x1B[1;37;40m 1"
    "\x1B[15;4H\x1B[1;37;40m 0"
    "\x1B[16;8H\x1B[1;37;40m12:00am   3:00am   6:00am   9:00am  12:00pm   3:00pm   6:00pm   9:00pm"
    "\x1B[17;8H\x1B[1;37;40m 2:59am   5:59am   8:59am  11:59am   2:59pm   5:59pm   8:59pm  11:59pm"
    "\x1B[7;1H\x1B[1;36;40mC"
    "\x1B[8;1H\x1B[1;36;40mA"
    "\x1B[9;1H\x1B[1;36;40mL"
    "\x1B[10;1H\x1B[1;36;40mL"
    "\x1B[11;1H\x1B[1;36;40mS"
    "\x1B[19;35H\x1B[1;36;40m3-HOUR INTERVALS";

// Slots count from 1 here, and slot s starts at column 10 + 9 * (s - 1), so slot 7 is at 64. The
// zero counts in slots 1 and 6 add no bytes but still use up their columns. Pieces run from row 14
// upwards: a count of n gives n - 1 full rows, then a half-block row at 15 - n, so 5 fills rows 14
// to 11 and ends at row 10. Order matters in a byte comparison, even where the screen would look
// the same. The 24 pieces take 21 bytes each, one less on the seven single-digit rows; with the
// 9-byte last line that makes 506.
inline constexpr std::string_view kGoldenBars =
    // slot 2: a count of 1
    "\x1B[14;19H\x1B[1;33;40m\xDC\xDC\xDC"
    // slot 3: 2
    "\x1B[14;28H\x1B[1;33;40m\xDB\xDB\xDB"
    "\x1B[13;28H\x1B[1;33;40m\xDC\xDC\xDC"
    // slot 4: 12
    "\x1B[14;37H\x1B[1;33;40m\xDB\xDB\xDB"
    "\x1B[13;37H\x1B[1;33;40m\xDB\xDB\xDB"
    "\x1B[12;37H\x1B[1;33;40m\xDB\xDB\xDB"
    "\x1B[11;37H\x1B[1;33;40m\xDB\xDB\xDB"
    "\x1B[10;37H\x1B[1;33;40m\xDB\xDB\xDB"
    "\x1B[9;37H\x1B[1;33;40m\xDB\xDB\xDB"
    "\x1B[8;37H\x1B[1;33;40m\xDB\xDB\xDB"
    "\x1B[7;37H\x1B[1;33;40m\xDB\xDB\xDB"
    "\x1B[6;37H\x1B[1;33;40m\xDB\xDB\xDB"
    "\x1B[5;37H\x1B[1;33;40m\xDB\xDB\xDB"
    "\x1B[4;37H\x1B[1;33;40m\xDB\xDB\xDB"
    "\x1B[3;37H\x1B[1;33;40m\xDC\xDC\xDC"
    // slot 5: 3
    "\x1B[14;46H\x1B[1;33;40m\xDB\xDB\xDB"
    "\x1B[13;46H\x1B[1;33;40m\xDB\xDB\xDB"
    "\x1B[12;46H\x1B[1;33;40m\xDC\xDC\xDC"
    // slot 7: 5
    "\x1B[14;64H\x1B[1;33;40m\xDB\xDB\xDB"
    "\x1B[13;64H\x1B[1;33;40m\xDB\xDB\xDB"
    "\x1B[12;64H\x1B[1;33;40m\xDB\xDB\xDB"
    "\x1B[11;64H\x1B[1;33;40m\xDB\xDB\xDB"
    "\x1B[10;64H\x1B[1;33;40m\xDC\xDC\xDC"
    // slot 8: 1
    "\x1B[14;73H\x1B[1;33;40m\xDC\xDC\xDC"
    // the last line
    "\x1B[19;1H\r\n";
// clang-format on

}  // namespace daychart

#endif  // DAYCHART_CHART_GOLDEN_H_
