#include "shared/tally_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shared/run_time_error.h"

namespace daychart {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool IsItemEnd(char c) {
  return c == ',' || c == ' ' || c == '\r' || c == '\n';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Returns the decimal number at the start of `item`, tabs taken out, or ""
// if it holds no digit. Only this text goes to strtod(), which would
// otherwise also take hex, "inf" and "nan".
std::string NumberText(std::string_view item) {
  std::string text;
  for (const char c : item) {
    if (c != '\t') text += c;
  }
  size_t end = 0;
  const auto skip_digits = [&] {
    const size_t start = end;
    while (end < text.size() && IsDigit(text[end])) ++end;
    return end - start;
  };
  if (end < text.size() && (text[end] == '+' || text[end] == '-')) ++end;
  size_t digits = skip_digits();
  if (end < text.size() && text[end] == '.') {
    ++end;
    digits += skip_digits();
  }
  if (digits == 0) return "";
  if (end < text.size() && (text[end] == 'E' || text[end] == 'e')) {
    const size_t mantissa_end = end++;
    if (end < text.size() && (text[end] == '+' || text[end] == '-')) ++end;
    if (skip_digits() == 0) end = mantissa_end;  // "5E" is 5
  }
  text.resize(end);
  return text;
}

// A positive decimal as 0.DIGITS times ten to the power `point`, with no
// leading or trailing zeros in DIGITS, so that two compare exactly.
struct Decimal {
  std::string digits;
  long long point = 0;
};

// Returns the magnitude of `text`, a number as NumberText() gives it.
Decimal DecimalOf(std::string_view text) {
  Decimal decimal;
  size_t at = text.find_first_not_of("+-");
  bool after_point = false;
  for (; at < text.size() && text[at] != 'E' && text[at] != 'e'; ++at) {
    const char c = text[at];
    if (c == '.') {
      after_point = true;
    } else if (decimal.digits.empty() && c == '0') {
      if (after_point) --decimal.point;
    } else {
      decimal.digits += c;
      if (!after_point) ++decimal.point;
    }
  }
  if (at < text.size()) {
    // Saturated far beyond any exponent that could still make a tie.
    const bool negative = at + 1 < text.size() && text[at + 1] == '-';
    long long exponent = 0;
    for (const char c : text.substr(at + 1)) {
      if (IsDigit(c) && exponent < 1'000'000'000'000) {
        exponent = exponent * 10 + (c - '0');
      }
    }
    decimal.point += negative ? -exponent : exponent;
  }
  decimal.digits.erase(decimal.digits.find_last_not_of('0') + 1);
  return decimal;
}

// Returns whether `a` is less than `b`, both without a zero value.
bool operator<(const Decimal& a, const Decimal& b) {
  return a.point != b.point ? a.point < b.point : a.digits < b.digits;
}

}  // namespace

std::string_view TallyText(std::string_view bytes, std::string& decoded) {
  const bool little = bytes.starts_with("\xFF\xFE");
  if (!little && !bytes.starts_with("\xFE\xFF")) return bytes;
  decoded.reserve(bytes.size() / 2);
  for (size_t at = 2; at + 1 < bytes.size(); at += 2) {
    const auto low = static_cast<unsigned char>(bytes[little ? at : at + 1]);
    const auto high = static_cast<unsigned char>(bytes[little ? at + 1 : at]);
    decoded += high == 0 && low < 0x80 ? static_cast<char>(low) : '?';
  }
  return decoded;
}

std::vector<std::string_view> SplitItems(std::string_view bytes) {
  if (bytes.starts_with(kByteOrderMark)) bytes.remove_prefix(3);
  bytes = bytes.substr(0, bytes.find('\x1A'));
  std::vector<std::string_view> items;
  size_t at = 0;
  const auto skip_spaces = [&] {
    while (at < bytes.size() && bytes[at] == ' ') ++at;
  };
  while (items.size() < kSlots) {
    skip_spaces();
    if (at == bytes.size()) break;
    const size_t start = at;
    while (at < bytes.size() && !IsItemEnd(bytes[at])) ++at;
    items.push_back(bytes.substr(start, at - start));
    if (at == bytes.size()) break;
    char end = bytes[at++];
    if (end == ' ') {
      skip_spaces();
      if (at < bytes.size() &&
          (bytes[at] == ',' || bytes[at] == '\r' || bytes[at] == '\n')) {
        end = bytes[at++];
      }
    }
    if (end == '\r' && at < bytes.size() && bytes[at] == '\n') ++at;
  }
  return items;
}

bool HoldsWholeTally(std::string_view bytes) {
  std::string decoded;
  const std::string_view start = TallyText(bytes, decoded);
  if (start.find('\x1A') != std::string_view::npos) return true;
  const std::vector<std::string_view> items = SplitItems(start);
  // An item that runs to the end of `start` may go on beyond it.
  return items.size() == kSlots && items.back().data() + items.back().size() <
                                       start.data() + start.size();
}

float ReadReal(std::string_view item) {
  const std::string text = NumberText(item);
  if (text.empty()) return 0;
  const float value = std::strtof(text.c_str(), nullptr);
  if (std::isinf(value)) throw RunTimeError(kOverflow, Step::kReadingTally);
  return value;
}

int16_t ReadInteger(std::string_view item) {
  const std::string text = NumberText(item);
  if (text.empty()) return 0;
  const double value = std::strtod(text.c_str(), nullptr);
  // Whatever rounds into range lies strictly between these; NaN does not.
  if (!(value > INT16_MIN - 1.0 && value < INT16_MAX + 1.0)) {
    throw RunTimeError(kOverflow, Step::kReadingTally);
  }
  // Rounded here, not by std::nearbyint(): that one call would load libm,
  // which costs a run more than all its own work.
  const int whole = static_cast<int>(value);  // toward zero
  const double fraction = value - whole;      // exact
  const int away = value < 0 ? -1 : 1;
  int rounded = whole;
  if (fraction > 0.5 || fraction < -0.5) {
    rounded += away;
  } else if (fraction == 0.5 || fraction == -0.5) {
    // The double is a tie, but the text may lie a hair either side of it
    // (".500000000000000033"): only a true tie goes to the even neighbour.
    char tie[16];
    std::snprintf(tie, sizeof tie, "%.1f", value * away);
    const Decimal exact = DecimalOf(text), half = DecimalOf(tie);
    if (half < exact || (!(exact < half) && whole % 2 != 0)) rounded += away;
  }
  if (rounded < INT16_MIN || rounded > INT16_MAX) {
    throw RunTimeError(kOverflow, Step::kReadingTally);
  }
  return static_cast<int16_t>(rounded);
}

RealCounts ReadRealTally(std::string_view bytes) {
  RealCounts counts{};
  std::string decoded;
  const std::vector<std::string_view> items =
      SplitItems(TallyText(bytes, decoded));
  for (size_t slot = 0; slot < items.size(); ++slot) {
    counts[slot] = ReadReal(items[slot]);
  }
  return counts;
}

IntegerCounts ReadIntegerTally(std::string_view bytes) {
  IntegerCounts counts{};
  std::string decoded;
  const std::vector<std::string_view> items =
      SplitItems(TallyText(bytes, decoded));
  for (size_t slot = 0; slot < items.size(); ++slot) {
    counts[slot] = ReadInteger(items[slot]);
  }
  if (items.size() < kSlots)
    throw RunTimeError(kInputPastEnd, Step::kReadingTally);
  return counts;
}

std::string FormatCountExactly(float count) {
  if (count == 0) return " 0 ";
  // All the decimal digits of the binary value (a float has at most 112), so
  // that rounding them half up is exact; printf would round to even.
  char exact[160];
  std::snprintf(exact, sizeof exact, "%.120e", std::fabs(double{count}));
  std::string digits = std::string(1, exact[0]) + std::string(exact + 2, 6);
  int exponent = std::atoi(std::strchr(exact, 'e') + 1);
  if (exact[8] >= '5') {
    size_t at = digits.size();
    while (at > 0 && digits[at - 1] == '9') digits[--at] = '0';
    if (at == 0) {
      digits = "1000000";
      ++exponent;
    } else {
      ++digits[at - 1];
    }
  }
  digits.erase(digits.find_last_not_of('0') + 1);

  std::string text = count < 0 ? "-" : " ";
  if (exponent >= 7 || exponent < -2) {
    text += digits[0];
    if (digits.size() > 1) text.append(".").append(digits, 1);
    char power[16];
    std::snprintf(power, sizeof power, "E%c%02d", exponent < 0 ? '-' : '+',
                  std::abs(exponent));
    text += power;
  } else if (exponent >= 0) {
    const size_t whole = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= whole) {
      text += digits + std::string(whole - digits.size(), '0');
    } else {
      text.append(digits, 0, whole).append(".").append(digits, whole);
    }
  } else {
    text.append(".").append(static_cast<size_t>(-exponent - 1), '0');
    text += digits;
  }
  return text + " ";
}

std::string FormatCount(float count) {
  // Nearly every count is a whole number of calls, and below ten million
  // such a float is exactly its digits: nothing to round, so no need for the
  // 120 digits of printf that the exact writer costs. The range is tested
  // first, as a float beyond int32_t (or NaN) must not be converted.
  if (std::fabs(count) < 1e7f) {
    const auto whole = static_cast<int32_t>(count);
    if (static_cast<float>(whole) == count) {
      char text[16];
      char* end = text;
      if (whole >= 0) *end++ = ' ';  // to_chars writes the "-" itself
      // One byte kept back for the trailing space.
      end = std::to_chars(end, text + sizeof text - 1, whole).ptr;
      *end++ = ' ';
      return std::string(text, end);
    }
  }
  return FormatCountExactly(count);
}

std::string FormatTally(const RealCounts& counts) {
  // The longest count, such as "-1.234568E-38 ", is 14 bytes; CR LF follows.
  constexpr size_t kLongestLine = 16;
  std::string content;
  content.reserve(kSlots * kLongestLine);
  for (const float count : counts) {
    content += FormatCount(count);
    content += "\r\n";
  }
  return content;
}

}  // namespace daychart
