// The chart for any eight 16-bit counts and any date: the frame, then the
// bar pieces, then ESC "[19;1H" CR LF. Every item after the title stays on
// rows 3 to 19 and ends by column 77, only the chart's own bytes appear,
// each bar is as tall as its count says, and the length is what the counts
// imply.
//
// Input: eight int16 counts (16 bytes, little-endian), then a month, a day
// and a two-byte year; a short input is padded with zero bytes.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "chart/chart.h"
#include "fuzz/fuzz_check.h"

namespace daychart {
namespace {

constexpr size_t kFrameSize = 916;  // with the ten characters of the date
constexpr int kFrameItems = 35;
constexpr std::string_view kStart = "\x1B[2J\r\n";
constexpr std::string_view kLastLine = "\x1B[19;1H\r\n";

struct Item {
  size_t offset;  // where its ESC stands in the chart
  int row;
  int column;
  std::string_view attributes;
  std::string_view text;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a decimal number without sign or leading zero at `at`; -1 if none.
int Number(std::string_view chart, size_t& at) {
  const size_t start = at;
  int value = 0;
  while (at < chart.size() && IsDigit(chart[at]) && at - start < 4) {
    value = value * 10 + (chart[at++] - '0');
  }
  if (at == start || (chart[start] == '0' && at - start > 1)) return -1;
  return value;
}

// Returns the items between the screen clear and the last line, checking
// that the chart is made of nothing else.
std::vector<Item> Items(std::string_view chart) {
  FUZZ_CHECK(chart.starts_with(kStart) && chart.ends_with(kLastLine),
             Escaped(chart));
  const size_t end = chart.size() - kLastLine.size();
  std::vector<Item> items;
  size_t at = kStart.size();
  while (at < end) {
    Item item{at, 0, 0, {}, {}};
    const auto where = [start = at] {
      return "item at " + std::to_string(start);
    };
    FUZZ_CHECK(chart.substr(at, 2) == "\x1B[", where());
    at += 2;
    item.row = Number(chart, at);
    FUZZ_CHECK(item.row >= 0 && chart[at++] == ';', where());
    item.column = Number(chart, at);
    FUZZ_CHECK(item.column >= 1 && chart.substr(at, 3) == "H\x1B[", where());
    at += 3;
    const size_t m = chart.find('m', at);
    FUZZ_CHECK(m < end, where());
    item.attributes = chart.substr(at, m - at);
    at = m + 1;
    item.text = chart.substr(at, std::min(chart.find('\x1B', at), end) - at);
    at += item.text.size();
    items.push_back(item);
  }
  return items;
}

bool Allowed(unsigned char byte) {
  return (byte >= 0x20 && byte < 0x7F) || byte == 0x1B || byte == 0xC0 ||
         byte == 0xC2 || byte == 0xC4 || byte == 0xC5 || byte == 0xDB ||
         byte == 0xDC;
}

// Returns the size of a bar piece item: ESC "[" row ";" column "H",
// ESC "[1;33;40m" and three blocks; every bar column has two digits.
size_t PieceSize(int row) { return 17 + (row >= 10 ? 2 : 1) + 2; }

// Returns how many pieces a count draws: none for 0 or less, one per call
// up to 12, and a full-height bar of 12 above that.
int Pieces(int count) { return count <= 0 ? 0 : std::min(count, 12); }

}  // namespace
}  // namespace daychart

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace daychart;
  unsigned char input[20] = {};
  std::memcpy(input, data, std::min(size, sizeof input));
  IntegerCounts counts;
  std::memcpy(counts.data(), input, 16);
  const Date date{1 + input[16] % 12, 1 + input[17] % 31,
                  1000 + (input[18] | input[19] << 8) % 9000};

  const std::string chart = RenderFrame(date) + RenderBars(counts);
  std::string what = "counts";
  for (const int count : counts) what += " " + std::to_string(count);

  size_t expected_size = kFrameSize + kLastLine.size();
  for (const int count : counts) {
    for (int piece = 0; piece < Pieces(count); ++piece) {
      expected_size += PieceSize(14 - piece);
    }
  }
  FUZZ_CHECK(chart.size() == expected_size,
             what + ": " + std::to_string(chart.size()) + " bytes");

  // CR LF stands only after the screen clear and at the very end.
  const size_t last_cr = chart.size() - 2;
  for (size_t at = 0; at < chart.size(); ++at) {
    const auto byte = static_cast<unsigned char>(chart[at]);
    const bool ok = at == 4 || at == last_cr       ? byte == '\r'
                    : at == 5 || at == last_cr + 1 ? byte == '\n'
                                                   : Allowed(byte);
    FUZZ_CHECK(ok, what + ": byte " + std::to_string(byte) + " at " +
                       std::to_string(at));
  }

  const std::vector<Item> items = Items(chart);
  FUZZ_CHECK(items.size() >= kFrameItems, what);
  char title[80];
  std::snprintf(title, sizeof title,
                "Number of Calls as a Function of Time Interval for "
                "%02d-%02d-%04d",
                date.month, date.day, date.year);
  FUZZ_CHECK(items[0].row == 1 && items[0].column == 11 &&
                 items[0].attributes == "1;37;40" && items[0].text == title,
             Escaped(items[0].text));
  for (size_t i = 1; i < items.size(); ++i) {
    const Item& item = items[i];
    FUZZ_CHECK(item.row >= 3 && item.row <= 19 &&
                   item.column + static_cast<int>(item.text.size()) - 1 <= 77,
               what + ": item " + std::to_string(i + 1) + " at " +
                   std::to_string(item.row) + ";" +
                   std::to_string(item.column));
  }
  FUZZ_CHECK(
      items.size() == kFrameItems || items[kFrameItems].offset == kFrameSize,
      what);

  // The bars: per slot, full pieces from row 14 up, then the top piece.
  int full[kSlots] = {};
  int tops[kSlots] = {};
  int last_column = 0;
  for (size_t i = kFrameItems; i < items.size(); ++i) {
    const Item& item = items[i];
    const int slot = (item.column - 10) / 9;
    const auto where = [&] {
      return what + ": piece at " + std::to_string(item.row) + ";" +
             std::to_string(item.column);
    };
    FUZZ_CHECK(item.attributes == "1;33;40" && item.column >= last_column &&
                   (item.column - 10) % 9 == 0 && slot >= 0 && slot < kSlots,
               where());
    last_column = item.column;
    FUZZ_CHECK(tops[slot] == 0 && item.row == 14 - full[slot], where());
    if (item.text == "\xDB\xDB\xDB") {
      ++full[slot];
    } else {
      FUZZ_CHECK(item.text == "\xDC\xDC\xDC", where());
      ++tops[slot];
    }
  }
  for (int slot = 0; slot < kSlots; ++slot) {
    const int count = counts[static_cast<size_t>(slot)];
    const int drawn = full[slot] + tops[slot];
    // A top piece on every bar but the flat one of more than 12.
    FUZZ_CHECK(drawn == Pieces(count) &&
                   (tops[slot] == 1) == (drawn > 0 && count <= 12),
               what + ": slot " + std::to_string(slot + 1) + " drew " +
                   std::to_string(full[slot]) + " full and " +
                   std::to_string(tops[slot]) + " top pieces");
  }
  return 0;
}
