/*
 * Checks the chart's exact bytes in two ways: whole strings against golden data, and single bars
 * against sequences put together by Piece, which spells out the escapes itself instead of calling
 * the renderer. The expected bars built from pieces end in kLastLine, since RenderBars adds that
 * line even when it draws no bar.
 */
#include "chart/chart.h"

#include <gtest/gtest.h>

#include "testing/golden.h"

namespace daychart {
namespace {

// A bar piece at `row`;`column`, full or the half-block top.
std::string Piece(int row, int column, bool full) {
  return "\x1B[" + std::to_string(row) + ";" + std::to_string(column) +
         "H\x1B[1;33;40m" + (full ? "\xDB\xDB\xDB" : "\xDC\xDC\xDC");
}

const std::string kLastLine = "\x1B[19;1H\r\n";

TEST(ChartTest, Frame) {
  EXPECT_EQ(kGoldenFrame, RenderFrame({2, 1, 2027}));
  // The frame ends where the first bar begins.
  EXPECT_TRUE(kGoldenBars.starts_with("\x1B[14;19H\x1B[1;33;40m\xDC"));
  // The date: month, day, four-digit year, with leading zeros.
  EXPECT_NE(std::string::npos,
            RenderFrame({12, 31, 999}).find("Interval for 12-31-0999\x1B"));
}

TEST(ChartTest, BarsOfTheExample) {
  // The zeros in slots 0 and 5 draw nothing, so the first item is the single call of slot 1, at
  // column 19.
  EXPECT_EQ(kGoldenBars, RenderBars({0, 1, 2, 12, 3, 0, 5, 1}));
  EXPECT_EQ(1422u, kGoldenFrame.size() + kGoldenBars.size());
}

TEST(ChartTest, Bars) {
  static const struct {
    const char* what;
    IntegerCounts counts;
    std::string pieces;
  } cases[] = {
      {"none", {}, ""},
      {"one call is a top piece", {1}, Piece(14, 10, false)},
      {"two calls", {0, 2}, Piece(14, 19, true) + Piece(13, 19, false)},
      {"twelve reaches row 3",
       {0, 0, 0, 0, 0, 0, 0, 12},
       Piece(14, 73, true) + Piece(13, 73, true) + Piece(12, 73, true) +
           Piece(11, 73, true) + Piece(10, 73, true) + Piece(9, 73, true) +
           Piece(8, 73, true) + Piece(7, 73, true) + Piece(6, 73, true) +
           Piece(5, 73, true) + Piece(4, 73, true) + Piece(3, 73, false)},
      {"negative draws nothing", {-3, 1}, Piece(14, 19, false)},
      {"most negative", {-32768}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.pieces + kLastLine, RenderBars(c.counts)) << c.what;
  }
}

// From 13 up to 32767, the largest int16_t, the bytes must be the same: 12 full blocks from row 14
// up to row 3 and no half block. Slot 2 puts the bar at column 28.
TEST(ChartTest, OffScaleIsAFlatFullBar) {
  std::string flat;
  for (int row = 14; row >= 3; --row) flat += Piece(row, 28, true);
  for (const int count : {13, 15, 40, 32767}) {
    EXPECT_EQ(flat + kLastLine, RenderBars({0, 0, static_cast<int16_t>(count)}))
        << count;
  }
}

}  // namespace
}  // namespace daychart
