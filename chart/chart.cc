/*
 * Builds the chart as two strings of escape sequences, the frame and the bars. Each item carries
 * its own cursor position and colour, so it does not rely on where the one before it ended. The
 * frame opens with a screen clear and so has to come before the bars. Both parts share one row
 * scale, with level n on row kBottomRow + 1 - n, which is what makes a bar's top meet its label.
 */
#include "chart/chart.h"

#include <algorithm>
#include <cstdio>

namespace daychart {

namespace {

// Code page 437.
constexpr char kCornerUpRight = '\xC0';
constexpr char kTeeDown = '\xC2';
constexpr char kHorizontal = '\xC4';
constexpr char kCross = '\xC5';
constexpr char kFullBlock = '\xDB';
constexpr char kLowerHalfBlock = '\xDC';

constexpr const char* kWhite = "1;37;40";
constexpr const char* kBlue = "1;34;40";
constexpr const char* kCyan = "1;36;40";
constexpr const char* kYellow = "1;33;40";

constexpr int kTopRow = 3;      // level 12
constexpr int kBottomRow = 14;  // level 1
constexpr int kFullScale = kBottomRow - kTopRow + 1;

void AddItem(std::string& out, int row, int column, const char* attributes,
             const std::string& text) {
  out += "\x1B[" + std::to_string(row) + ";" + std::to_string(column) + "H";
  out += "\x1B[";
  out += attributes;
  out += "m" + text;
}

}  // namespace

std::string RenderFrame(const Date& date) {
  char day[16];
  std::snprintf(day, sizeof day, "%02d-%02d-%04d", date.month, date.day,
                date.year);
  std::string out = "\x1B[2J\r\n";
  AddItem(
      out, 1, 11, kWhite,
      std::string("Number of Calls as a Function of Time Interval for ") + day);
  AddItem(out, kTopRow, 7, kBlue, std::string(1, kTeeDown));
  for (int row = kTopRow + 1; row <= kBottomRow; ++row) {
    AddItem(out, row, 7, kBlue, std::string(1, kCross));
  }
  AddItem(out, kBottomRow + 1, 7, kBlue,
          kCornerUpRight + std::string(70, kHorizontal));
  // Level 12 goes to row 3 and level 0 to row 15, the row of the axis.
  for (int level = kFullScale; level >= 0; --level) {
    char label[4];
    std::snprintf(label, sizeof label, "%2d", level);
    AddItem(out, kBottomRow + 1 - level, 4, kWhite, label);
  }
  AddItem(out, 16, 8, kWhite,
          "12:00am   3:00am   6:00am   9:00am  12:00pm   3:00pm   6:00pm   "
          "9:00pm");
  AddItem(out, 17, 8, kWhite,
          " 2:59am   5:59am   8:59am  11:59am   2:59pm   5:59pm   8:59pm  "
          "11:59pm");
  const char* caption = "CALLS";
  for (int row = 7; row <= 11; ++row) {
    AddItem(out, row, 1, kCyan, std::string(1, caption[row - 7]));
  }
  AddItem(out, 19, 35, kCyan, "3-HOUR INTERVALS");
  return out;
}

std::string RenderBars(const IntegerCounts& counts) {
  const std::string full_piece(3, kFullBlock);
  const std::string top_piece(3, kLowerHalfBlock);
  std::string out;
  int column = 10;
  for (const int count : counts) {
    if (count > 0) {
      // The last call is drawn by the top piece, hence count - 1: a count of 7 gives 6 full blocks
      // on rows 14 to 9 and a half block on row 8.
      const int full_pieces = std::min(count - 1, kFullScale);
      int row = kBottomRow;
      for (int piece = 0; piece < full_pieces; ++piece) {
        AddItem(out, row--, column, kYellow, full_piece);
      }
      // Beyond full scale, row is already 2 here, above the chart.
      if (count <= kFullScale) AddItem(out, row, column, kYellow, top_piece);
    }
    // Advances for empty slots too, which keeps slot i at column 10 + 9 * i.
    column += 9;
  }
  return out + "\x1B[19;1H\r\n";
}

}  // namespace daychart
