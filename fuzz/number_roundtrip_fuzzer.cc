// Counts written and read back. For eight finite single-precision counts,
// the written text is the count rounded half up to seven significant digits
// in the tally's form, and it reads back as the single-precision value
// nearest to the text (exactly the count when the count has at most seven
// significant digits). Eight 16-bit counts are written as plain integers
// and read back as themselves.
//
// Input: eight int16 counts (16 bytes), then eight float counts (32 bytes),
// little-endian bit patterns; a short input is padded with zero bytes.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "shared/tally_text.h"

namespace daychart {
namespace {

// An exact decimal number: 0.digits x 10^exponent, the digits without
// leading or trailing zeros, none at all for zero.
struct Decimal {
  bool negative = false;
  std::string digits;
  int exponent = 0;

  bool operator==(const Decimal&) const = default;
  std::string Show() const {
    return (negative ? "-0." : "0.") + digits + "e" + std::to_string(exponent);
  }
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Returns the number in `text`: spaces, a sign, digits with an optional
// point, an optional exponent ("E+07", "e-45"), then nothing but spaces.
Decimal Parse(std::string_view text) {
  Decimal number;
  size_t at = text.find_first_not_of(' ');
  if (text[at] == '-' || text[at] == '+') number.negative = text[at++] == '-';
  int point = -1;
  for (; at < text.size() && (IsDigit(text[at]) || text[at] == '.'); ++at) {
    if (text[at] == '.') {
      point = static_cast<int>(number.digits.size());
    } else {
      number.digits += text[at];
    }
  }
  if (point < 0) point = static_cast<int>(number.digits.size());
  if (at < text.size() && (text[at] == 'E' || text[at] == 'e')) {
    point += std::stoi(std::string(text.substr(at + 1)));
  }
  const size_t first = number.digits.find_first_not_of('0');
  if (first == std::string::npos) return Decimal{};
  number.digits.erase(0, first);
  number.digits.erase(number.digits.find_last_not_of('0') + 1);
  number.exponent = point - static_cast<int>(first);
  return number;
}

// Returns the exact value of `value`: every binary fraction has a finite
// decimal expansion, under 120 significant digits for these.
Decimal Exact(double value) {
  char text[200];
  std::snprintf(text, sizeof text, "%.150e", value);
  return Parse(text);
}

// Returns -1, 0 or 1 as |a| is below, equal to or above |b|.
int CompareMagnitudes(const Decimal& a, const Decimal& b) {
  if (a.digits.empty() || b.digits.empty()) {
    return static_cast<int>(!a.digits.empty()) -
           static_cast<int>(!b.digits.empty());
  }
  if (a.exponent != b.exponent) return a.exponent < b.exponent ? -1 : 1;
  const int order = a.digits.compare(b.digits);  // same length of whole part
  return (order > 0) - (order < 0);
}

// Returns `number` rounded half up (away from zero) to seven digits.
Decimal RoundedToSeven(Decimal number) {
  if (number.digits.size() <= 7) return number;
  const bool up = number.digits[7] >= '5';
  number.digits.resize(7);
  if (up) {
    size_t at = 7;
    while (at > 0 && number.digits[at - 1] == '9') number.digits[--at] = '0';
    if (at == 0) {
      number.digits.insert(0, "1");
      ++number.exponent;
    } else {
      ++number.digits[at - 1];
    }
  }
  number.digits.erase(number.digits.find_last_not_of('0') + 1);
  return number;
}

// Checks that `text` has the tally's form for a count written with at most
// seven significant digits: a sign position (space or "-"), the number, one
// space; plain from 0.01 up to ten million, exponent form outside that,
// with at least two exponent digits; no zero ahead of the point, and no
// trailing zero after it.
void CheckForm(std::string_view text, const Decimal& value) {
  const auto what = [&] { return "\"" + Escaped(text) + "\""; };
  FUZZ_CHECK(text.size() >= 3 && (text[0] == ' ' || text[0] == '-') &&
                 text.back() == ' ',
             what());
  const std::string_view body = text.substr(1, text.size() - 2);
  FUZZ_CHECK(body.find_first_not_of("0123456789.E+-") == std::string::npos &&
                 IsDigit(body.back()),
             what());
  FUZZ_CHECK(value.digits.size() <= 7, what());
  if (value.digits.empty()) {
    FUZZ_CHECK(text == " 0 ", what());
    return;
  }
  const size_t e = body.find('E');
  const std::string_view mantissa = body.substr(0, e);
  const size_t point = mantissa.find('.');
  FUZZ_CHECK(mantissa.find_first_not_of("0123456789.") == std::string::npos &&
                 mantissa.find('.', point + 1) == std::string::npos &&
                 !mantissa.starts_with("0"),
             what());
  if (point != std::string::npos) FUZZ_CHECK(mantissa.back() != '0', what());
  const bool exponent_form = value.exponent > 7 || value.exponent < -1;
  FUZZ_CHECK(exponent_form == (e != std::string::npos), what());
  if (exponent_form) {
    // One digit ahead of the point: "1E+07", "1.234568E+08".
    FUZZ_CHECK(point == std::string::npos ? mantissa.size() == 1 : point == 1,
               what());
    const std::string_view power = body.substr(e + 1);
    FUZZ_CHECK(
        power.size() >= 3 && (power[0] == '+' || power[0] == '-') &&
            power.find_first_not_of("0123456789", 1) == std::string::npos &&
            (power.size() == 3 || power[1] != '0'),
        what());
  }
}

// Returns the one item of a written count, as the tally reader splits it.
std::string_view OnlyItem(std::string_view text) {
  const auto items = SplitItems(text);
  FUZZ_CHECK(items.size() == 1, "\"" + Escaped(text) + "\"");
  return items[0];
}

void CheckReal(float count) {
  const std::string text = FormatCount(count);
  const Decimal exact = Exact(count);
  const Decimal written = Parse(text);
  const auto what = [&] {
    return "count " + exact.Show() + " written \"" + Escaped(text) + "\"";
  };
  CheckForm(text, written);
  const Decimal expected = RoundedToSeven(exact);
  FUZZ_CHECK(written == expected, what() + ", not " + expected.Show());

  const float read = ReadReal(OnlyItem(text));
  const auto read_what = [&] { return what() + " read " + Exact(read).Show(); };
  FUZZ_CHECK(std::signbit(read) == written.negative || read == 0, read_what());
  // Nearest: the text lies between the midpoints to the neighbours of what
  // was read. Both midpoints are exact in double precision.
  const float magnitude = std::fabs(read);
  const float below = std::nextafter(magnitude, 0.0f);
  const float above =
      std::nextafter(magnitude, std::numeric_limits<float>::infinity());
  const double low = (double{magnitude} + double{below}) / 2;
  const double high = std::isinf(above)
                          ? double{magnitude} + (double{magnitude} - below) / 2
                          : (double{magnitude} + double{above}) / 2;
  FUZZ_CHECK(magnitude == 0 || CompareMagnitudes(Exact(low), written) <= 0,
             read_what());
  FUZZ_CHECK(CompareMagnitudes(written, Exact(high)) <= 0, read_what());
  if (exact.digits.size() <= 7) FUZZ_CHECK(read == count, read_what());
}

void CheckInteger(int16_t count) {
  const std::string text = FormatCount(count);
  const std::string expected =
      (count < 0 ? "-" : " ") + std::to_string(std::abs(int{count})) + " ";
  FUZZ_CHECK(text == expected,
             "\"" + Escaped(text) + "\" for " + std::to_string(count));
  FUZZ_CHECK(ReadInteger(OnlyItem(text)) == count, std::to_string(count));
}

}  // namespace
}  // namespace daychart

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace daychart;
  unsigned char input[48] = {};
  std::memcpy(input, data, std::min(size, sizeof input));
  IntegerCounts integers;
  std::memcpy(integers.data(), input, 16);
  RealCounts reals;
  std::memcpy(reals.data(), input + 16, 32);

  RealCounts as_reals{};
  for (size_t slot = 0; slot < kSlots; ++slot) {
    CheckInteger(integers[slot]);
    as_reals[slot] = integers[slot];
  }
  // The whole tally, as the call recorder writes it.
  FUZZ_CHECK(ReadIntegerTally(FormatTally(as_reals)) == integers,
             Escaped(FormatTally(as_reals)));

  bool all_finite = true;
  for (const float count : reals) {
    if (!std::isfinite(count)) {
      all_finite = false;
      continue;
    }
    CheckReal(count);
  }
  if (all_finite) {
    const std::string tally = FormatTally(reals);
    const RealCounts read = ReadRealTally(tally);
    for (size_t slot = 0; slot < kSlots; ++slot) {
      FUZZ_CHECK(read[slot] == ReadReal(OnlyItem(FormatCount(reals[slot]))),
                 Escaped(tally));
    }
  }
  return 0;
}
