// The tally's text: eight call counts, one line per three-hour slot of the
// day, as the call recorder and the chart generator both read and write it.
// Bytes in, counts out, and back; tally_file.h keeps the file itself.

#ifndef DAYCHART_SHARED_TALLY_TEXT_H_
#define DAYCHART_SHARED_TALLY_TEXT_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace daychart {

inline constexpr int kSlots = 8;

using RealCounts = std::array<float, kSlots>;       // the call recorder's
using IntegerCounts = std::array<int16_t, kSlots>;  // the chart generator's

// Returns the text of a tally saved as UTF-16 (Notepad's "Unicode", or ">"
// in Windows PowerShell 5.1), which starts with a byte-order mark, in
// `decoded`; else `bytes` as they are. A character beyond ASCII becomes a
// byte that no number holds. The readers below read that text.
std::string_view TallyText(std::string_view bytes, std::string& decoded);

// Returns the items of `bytes`, at most kSlots of them, fewer if the file
// ends first. An item ends at a comma, a space, a CR or a LF; a CR LF, or
// spaces and then one comma or line end, ends it as one. A byte 1A ends the
// file wherever it stands; a UTF-8 byte-order mark that an editor put at the
// start is skipped.
std::vector<std::string_view> SplitItems(std::string_view bytes);

// Returns whether `bytes`, the first bytes of a longer file, hold all that
// is read of it: the end of its eighth item, or a byte 1A.
bool HoldsWholeTally(std::string_view bytes);

// Returns the value of `item` rounded to single precision: a decimal number
// with optional sign, point and exponent; tabs in it are ignored, so is text
// after the number, and an item without digits is 0. Raises
// "Overflow" beyond the single-precision range.
float ReadReal(std::string_view item);

// Returns the value of `item` as ReadReal() reads it, but rounded to the
// nearest whole number, halves to the even one. Raises "Overflow" outside
// -32768 to 32767.
int16_t ReadInteger(std::string_view item);

// Returns the counts of `bytes`; counts missing at the end of a short tally
// stay 0, so that a damaged file is repaired by the next write. Raises
// "Overflow" as ReadReal() does.
RealCounts ReadRealTally(std::string_view bytes);

// Returns the counts of `bytes`. Raises "Input past end of file" for fewer
// than eight items, "Overflow" as ReadInteger() does.
IntegerCounts ReadIntegerTally(std::string_view bytes);

// Returns `count` in the tally's text form: a sign position (space or "-"),
// at most seven significant digits rounded half up, and a trailing space;
// whole numbers below ten million as integers, others from ten million on,
// and fractions below 0.01, in the exponent form (" 1E+07 ", " 1E-03 ").
std::string FormatCount(float count);

// Returns FormatCount(count), worked out from every decimal digit of the
// binary value; FormatCount() takes this path for all but whole numbers
// below ten million. Public so that tests can hold the short path to it.
std::string FormatCountExactly(float count);

// Returns the file content for `counts`: one line per slot, CR LF ends.
std::string FormatTally(const RealCounts& counts);

}  // namespace daychart

#endif  // DAYCHART_SHARED_TALLY_TEXT_H_
