// Any bytes as the tally file, read both ways: as the call recorder's reals
// and as the chart generator's 16-bit integers. Each reader returns its
// counts or raises "Overflow" (both) or "Input past end of file" (integers
// only) and nothing else, the two agree on what the file holds, and a plain
// decimal item reads as its exact nearest whole number.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "shared/run_time_error.h"
#include "shared/tally_text.h"
#include "testing/code_raised.h"  // any other exception is a crash

namespace daychart {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

constexpr long kFarOut = 1'000'000;  // stands for any magnitude beyond 16 bits

// Returns the whole number nearest to `item`, halves to even, when the item
// is a plain decimal number: sign, digits, point, exponent and nothing else.
// Worked out on the digits themselves, so no binary rounding comes between
// the text and the result. Magnitudes from a million on come back as
// kFarOut; other items as nullopt.
std::optional<long> NearestWhole(std::string_view item) {
  size_t at = 0;
  const bool negative = !item.empty() && item[0] == '-';
  if (!item.empty() && (item[0] == '-' || item[0] == '+')) ++at;
  std::string digits;
  long point = -1;  // how many of the digits stand before the point
  for (; at < item.size(); ++at) {
    if (IsDigit(item[at])) {
      digits += item[at];
    } else if (item[at] == '.' && point < 0) {
      point = static_cast<long>(digits.size());
    } else {
      break;
    }
  }
  if (digits.empty()) return std::nullopt;
  if (point < 0) point = static_cast<long>(digits.size());
  if (at < item.size()) {
    if (item[at] != 'E' && item[at] != 'e') return std::nullopt;
    ++at;
    const bool down = at < item.size() && item[at] == '-';
    if (at < item.size() && (item[at] == '-' || item[at] == '+')) ++at;
    if (at == item.size()) return std::nullopt;
    long exponent = 0;
    for (; at < item.size(); ++at) {
      if (!IsDigit(item[at])) return std::nullopt;
      exponent = std::min(exponent * 10 + (item[at] - '0'), 100'000'000L);
    }
    point += down ? -exponent : exponent;
  }

  const size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return 0;
  digits.erase(0, first);
  point -= static_cast<long>(first);
  if (point > 6) return negative ? -kFarOut : kFarOut;
  if (point < 0) return 0;  // below 0.1

  const auto size = static_cast<long>(digits.size());
  long whole = 0;
  for (long i = 0; i < point; ++i) {
    whole = whole * 10 + (i < size ? digits[static_cast<size_t>(i)] - '0' : 0);
  }
  if (point < size) {
    const std::string_view fraction =
        std::string_view(digits).substr(static_cast<size_t>(point));
    const bool half = fraction[0] == '5' &&
                      fraction.find_first_not_of('0', 1) == std::string::npos;
    if (fraction[0] > '5' || (fraction[0] == '5' && !half) ||
        (half && whole % 2 == 1)) {
      ++whole;
    }
  }
  return negative ? -whole : whole;
}

std::string Describe(std::string_view bytes, int code) {
  return "input \"" + Escaped(bytes) + "\" raised " + std::to_string(code);
}

}  // namespace
}  // namespace daychart

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace daychart;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string decoded;
  const std::vector<std::string_view> items =
      SplitItems(TallyText(bytes, decoded));
  FUZZ_CHECK(items.size() <= kSlots, Escaped(bytes));

  // Where the file is cut at the read's bound: a start that holds the whole
  // tally reads as the whole file does. The first byte picks the cut.
  const size_t cut = size == 0 ? 0 : data[0] * size / 256;
  const std::string_view start = bytes.substr(0, cut);
  if (HoldsWholeTally(start)) {
    std::string decoded_start;
    FUZZ_CHECK(SplitItems(TallyText(start, decoded_start)) == items,
               "cut at " + std::to_string(cut) + " of " + Escaped(bytes));
  }

  RealCounts reals{};
  const int real_code = CodeRaised([&] { reals = ReadRealTally(bytes); });
  FUZZ_CHECK(real_code == 0 || real_code == kOverflow,
             Describe(bytes, real_code));
  if (real_code == 0) {
    for (size_t slot = 0; slot < kSlots; ++slot) {
      FUZZ_CHECK(std::isfinite(reals[slot]), Escaped(bytes));
      // A short tally is repaired with zeros.
      if (slot >= items.size()) FUZZ_CHECK(reals[slot] == 0, Escaped(bytes));
    }
  }

  const int integer_code = CodeRaised([&] { ReadIntegerTally(bytes); });
  FUZZ_CHECK(integer_code == 0 || integer_code == kOverflow ||
                 integer_code == kInputPastEnd,
             Describe(bytes, integer_code));
  // A value beyond single precision is beyond 16 bits as well.
  if (real_code == kOverflow) {
    FUZZ_CHECK(integer_code == kOverflow, Describe(bytes, integer_code));
  }
  if (integer_code == 0) FUZZ_CHECK(items.size() == kSlots, Escaped(bytes));
  if (integer_code == kInputPastEnd) {
    FUZZ_CHECK(items.size() < kSlots, Escaped(bytes));
  }

  for (const std::string_view item : items) {
    const std::optional<long> nearest = NearestWhole(item);
    if (!nearest) continue;
    int16_t value = 0;
    const int code = CodeRaised([&] { value = ReadInteger(item); });
    const auto detail = [&] {
      return "item \"" + Escaped(item) + "\" is nearest " +
             std::to_string(*nearest) + ", read " + std::to_string(value) +
             ", raised " + std::to_string(code);
    };
    if (*nearest < INT16_MIN || *nearest > INT16_MAX) {
      FUZZ_CHECK(code == kOverflow, detail());
    } else {
      FUZZ_CHECK(code == 0 && value == *nearest, detail());
    }
  }
  return 0;
}
