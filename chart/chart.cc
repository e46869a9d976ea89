#include "chart/chart.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string_view>

namespace daychart {

namespace {

// Code page 437.
constexpr char kCornerUpRight = '\xC0';
constexpr char kTeeDown = '\xC2';
constexpr char kHorizontal = '\xC4';
constexpr char kCross = '\xC5';
constexpr char kFullBlock = '\xDB';
constexpr char kLowerHalfBlock = '\xDC';

// The colours as whole select-graphic-rendition sequences, each item's
// second half.
constexpr std::string_view kWhite = "\x1B[1;37;40m";
constexpr std::string_view kBlue = "\x1B[1;34;40m";
constexpr std::string_view kCyan = "\x1B[1;36;40m";
constexpr std::string_view kYellow = "\x1B[1;33;40m";

constexpr int kTopRow = 3;      // level 12
constexpr int kBottomRow = 14;  // level 1
constexpr int kFullScale = kBottomRow - kTopRow + 1;
constexpr size_t kBarWidth = 3;

// Sizes reserved up front, so that the frame and the bars are each built in
// one allocation: the frame with a ten-character date, and the tallest bars
// of all eight slots, each piece ESC "[14;73H" ESC "[1;33;40m" and three
// blocks, then the last line. A longer date only costs a regrowth.
constexpr size_t kFrameSize = 916;
constexpr size_t kPieceSize = 21;
constexpr std::string_view kLastLine = "\x1B[19;1H\r\n";
constexpr size_t kBarsSize =
    kSlots * kFullScale * kPieceSize + kLastLine.size();

// Appends the start of an item, up to where its text goes. The cursor
// position is put together on the stack and appended once: a chart has up
// to 131 items, and every append is a call.
void StartItem(std::string& out, int row, int column, std::string_view colour) {
  constexpr int kIntDigits = 11;  // "-2147483648"
  char position[2 + kIntDigits + 1 + kIntDigits + 1];
  position[0] = '\x1B';
  position[1] = '[';
  char* end = std::to_chars(position + 2, position + 2 + kIntDigits, row).ptr;
  *end++ = ';';
  end = std::to_chars(end, end + kIntDigits, column).ptr;
  *end++ = 'H';
  out.append(position, static_cast<size_t>(end - position));
  out += colour;
}

void AddItem(std::string& out, int row, int column, std::string_view colour,
             std::string_view text) {
  StartItem(out, row, column, colour);
  out += text;
}

}  // namespace

std::string RenderFrame(const Date& date) {
  char day[16];
  std::snprintf(day, sizeof day, "%02d-%02d-%04d", date.month, date.day,
                date.year);
  std::string out;
  out.reserve(kFrameSize);
  out += "\x1B[2J\r\n";
  StartItem(out, 1, 11, kWhite);
  out += "Number of Calls as a Function of Time Interval for ";
  out += day;
  AddItem(out, kTopRow, 7, kBlue, {&kTeeDown, 1});
  for (int row = kTopRow + 1; row <= kBottomRow; ++row) {
    AddItem(out, row, 7, kBlue, {&kCross, 1});
  }
  StartItem(out, kBottomRow + 1, 7, kBlue);
  out += kCornerUpRight;
  out.append(70, kHorizontal);
  for (int level = kFullScale; level >= 0; --level) {
    const char label[] = {
        level >= 10 ? static_cast<char>('0' + level / 10) : ' ',
        static_cast<char>('0' + level % 10)};
    AddItem(out, kBottomRow + 1 - level, 4, kWhite, {label, sizeof label});
  }
  AddItem(out, 16, 8, kWhite,
          "12:00am   3:00am   6:00am   9:00am  12:00pm   3:00pm   6:00pm   "
          "9:00pm");
  AddItem(out, 17, 8, kWhite,
          " 2:59am   5:59am   8:59am  11:59am   2:59pm   5:59pm   8:59pm  "
          "11:59pm");
  constexpr std::string_view kCaption = "CALLS";
  for (int row = 7; row <= 11; ++row) {
    AddItem(out, row, 1, kCyan,
            kCaption.substr(static_cast<size_t>(row - 7), 1));
  }
  AddItem(out, 19, 35, kCyan, "3-HOUR INTERVALS");
  return out;
}

std::string RenderBars(const IntegerCounts& counts) {
  std::string out;
  out.reserve(kBarsSize);
  int column = 10;
  for (const int count : counts) {
    if (count > 0) {
      const int full_pieces = std::min(count - 1, kFullScale);
      int row = kBottomRow;
      for (int piece = 0; piece < full_pieces; ++piece) {
        StartItem(out, row--, column, kYellow);
        out.append(kBarWidth, kFullBlock);
      }
      if (count <= kFullScale) {
        StartItem(out, row, column, kYellow);
        out.append(kBarWidth, kLowerHalfBlock);
      }
    }
    column += 9;
  }
  out += kLastLine;
  return out;
}

}  // namespace daychart
