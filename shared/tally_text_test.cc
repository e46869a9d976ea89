#include "shared/tally_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>

#include "shared/run_time_error.h"
#include "testing/test_util.h"

namespace daychart {
namespace {

TEST(TallyTest, SplitsItems) {
  using Items = std::vector<std::string_view>;
  static const struct {
    std::string_view bytes;
    Items items;
  } cases[] = {
      {" 0 \r\n 12 \r\n-3 \r\n", {"0", "12", "-3"}},
      {" 5 \n 7 \n", {"5", "7"}},    // LF ends an item as CR does
      {"5\n\n7\n", {"5", "", "7"}},  // an empty line is an item
      {"5\r\n\r\n7", {"5", "", "7"}},
      {"1,2 , 3   ,4", {"1", "2", "3", "4"}},
      {"1 2\r3\r\n4", {"1", "2", "3", "4"}},
      {"  \r\n", {""}},  // spaces, then an empty item
      {"", {}},
      {"   ", {}},
      {"1\r\n2\x1A\r\n3\r\n", {"1", "2"}},  // 1A ends the file
      {"\x1A 1 \r\n", {}},
      {"1\t2x\r\n", {"1\t2x"}},
      {"\xEF\xBB\xBF 7 \r\n 8 \r\n", {"7", "8"}},       // an editor's BOM
      {" \xEF\xBB\xBF 7 \r\n", {"\xEF\xBB\xBF", "7"}},  // only at the start
      {"1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8\r\n9\r\n",
       {"1", "2", "3", "4", "5", "6", "7", "8"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.items, SplitItems(c.bytes)) << testing::PrintToString(c.bytes);
  }
}

TEST(TallyTest, HoldsWholeTally) {
  static const struct {
    std::string_view start;
    bool whole;
  } cases[] = {
      {"1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8\r\n", true},
      {"1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8 ", true},
      {"1,2,3,4,5,6,7,8,999", true},
      {"1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8", false},  // 8 may go on
      {"1\r\n2\r\n3\r\n", false},
      {"77777777", false},
      {"1\r\n2\x1A", true},  // the file ends at 1A
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.whole, HoldsWholeTally(c.start))
        << testing::PrintToString(c.start);
  }
}

TEST(TallyTest, ReadsNumbers) {
  // clang-format off
  static const struct {
    std::string_view item;
    float real;
    int integer;
  } cases[] = {
      {"0", 0, 0},          {"17", 17, 17},       {"-4", -4, -4},
      {"+4", 4, 4},         {"2.5", 2.5f, 2},     {"3.5", 3.5f, 4},
      {"-2.5", -2.5f, -2},  {"-3.5", -3.5f, -4},  {"-2.6", -2.6f, -3},
      {".5", .5f, 0},       {"1.5E1", 15, 15},
      {"2e-1", .2f, 0},     {"5E", 5, 5},         {"5E+", 5, 5},
      {"12abc", 12, 12},    {"1.5.3", 1.5f, 2},   {"1\t2", 12, 12},
      {"", 0, 0},           {"abc", 0, 0},        {"-", 0, 0},
      {".", 0, 0},          {"E5", 0, 0},         {"0x1A", 0, 0},
      {"inf", 0, 0},        {"32767", 32767, 32767},
      {"-32768", -32768, -32768},                 {"32767.4", 32767.4f, 32767},
      {"1e-60", 0, 0},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.item));
    EXPECT_EQ(c.real, ReadReal(c.item));
    EXPECT_EQ(c.integer, ReadInteger(c.item));
  }
}

TEST(TallyTest, OverflowEdges) {
  for (const std::string_view item : {"32768", "-32769", "32767.5", "1e5"}) {
    EXPECT_EQ(kOverflow, CodeRaised([&] { ReadInteger(item); })) << item;
  }
  EXPECT_EQ(0, CodeRaised([] { ReadInteger("-32768.5"); }));  // to even
  // Ties in the double but not in the text.
  EXPECT_EQ(1, ReadInteger(".500000000000000033"));
  EXPECT_EQ(-1, ReadInteger("-1.4999999999999999999"));
  EXPECT_EQ(-3, ReadInteger("-2.5000000000000000001"));
  EXPECT_EQ(4, ReadInteger("3.5000000000000000000"));
  EXPECT_EQ(3, ReadInteger("0.0000250000000000000001E5"));
  EXPECT_EQ(32767, ReadInteger("32767.49999999999999999"));
  EXPECT_EQ(kOverflow,
            CodeRaised([] { ReadInteger("-32768.50000000000000001"); }));
  EXPECT_EQ(16777216.0f, ReadReal("16777217"));
  EXPECT_EQ(kOverflow, CodeRaised([] { ReadReal("3.5E38"); }));
  EXPECT_EQ(kOverflow, CodeRaised([] { ReadReal("1e999999999999"); }));
  EXPECT_EQ(0, CodeRaised([] { ReadReal("3.4E38"); }));
}

TEST(TallyTest, ReadsWholeTallies) {
  const RealCounts eight = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(eight, ReadRealTally("1\n2\n3\n4\n5\n6\n7\n8\n"));
  EXPECT_EQ(eight, ReadRealTally(" 1 \r\n 2 \r\n 3 \r\n 4 \r\n 5 \r\n 6 \r\n"
                                 " 7 \r\n 8 \r\n"));
  // A short tally keeps what it holds; the chart generator refuses it.
  EXPECT_EQ((RealCounts{4, 0, 9}), ReadRealTally(" 4 \r\n\r\n 9 \r\n"));
  EXPECT_EQ(RealCounts{}, ReadRealTally(""));
  EXPECT_EQ(kInputPastEnd, CodeRaised([] { ReadIntegerTally(" 4 \r\n 9 "); }));
  EXPECT_EQ(kInputPastEnd, CodeRaised([] { ReadIntegerTally(""); }));
  // Items are read in order: an overflow before the end raises first.
  EXPECT_EQ(kOverflow, CodeRaised([] { ReadIntegerTally("1\r\n99999\r\n"); }));
  EXPECT_EQ((IntegerCounts{1, 2, 3, 4, 5, 6, 7, 8}),
            ReadIntegerTally("1,2,3,4,5,6,7,8,99999,junk"));
}

// Notepad's "Unicode" save, or a redirection in Windows PowerShell 5.1,
// writes the tally as UTF-16: it reads as the text it holds, not as zeros.
TEST(TallyTest, ReadsUtf16AsItsText) {
  const std::string text =
      " 1 \r\n 2 \r\n 3 \r\n 4 \r\n 5 \r\n 6 \r\n 7 \r\n 8 \r\n";
  std::string little = "\xFF\xFE", big = "\xFE\xFF";
  for (const char c : text) {
    little += {c, '\0'};
    big += {'\0', c};
  }
  const RealCounts eight = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(eight, ReadRealTally(little));
  EXPECT_EQ(eight, ReadRealTally(big));
  EXPECT_EQ((IntegerCounts{1, 2, 3, 4, 5, 6, 7, 8}), ReadIntegerTally(little));
  EXPECT_TRUE(HoldsWholeTally(little + std::string(100, '\0')));
  // A character beyond ASCII is no digit: "1\u0661" is 1.
  EXPECT_EQ((RealCounts{1, 2}), ReadRealTally(std::string("\xFF\xFE"
                                                          "1\0\x61\x06 \0"
                                                          "2\0",
                                                          10)));
}

TEST(TallyTest, FormatsCounts) {
  static const struct {
    float count;
    std::string_view text;
  } cases[] = {
      {0, " 0 "},
      {-0.0f, " 0 "},
      {17, " 17 "},
      {-3, "-3 "},
      {9999999, " 9999999 "},
      {10000000, " 1E+07 "},
      {10000005, " 1.000001E+07 "},  // half up, not to even
      {16777216, " 1.677722E+07 "},
      {123456789.f, " 1.234568E+08 "},
      {.5f, " .5 "},
      {-.25f, "-.25 "},
      {.01f, " .01 "},
      {.001f, " 1E-03 "},
      {1.5f, " 1.5 "},
      {2.0f / 3, " .6666667 "},
      {1234.5678f, " 1234.568 "},
      {3.4e38f, " 3.4E+38 "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, FormatCount(c.count)) << c.count;
  }
}

// Whole counts below ten million take a short path; the exact writer must
// agree at both ends of it, where a float stops being whole, and beyond the
// range of int32_t, which the short path must not convert.
TEST(TallyTest, ShortPathMatchesTheExactWriter) {
  static const float cases[] = {
      0,          1e-45f,   .5f,          1,          1 + 1e-7f,  1.5f,
      2.5f,       9,        10,           99,         100,        32767,
      32768,      999999,   1000000,      4194303.5f, 7e6f + .5f, 8388607,
      8388607.5f, 8388608,  9999998,      9999999,    1e7f,       10000001,
      16777216,   16777218, 2147483648.f, 3e9f,       3.4e38f,
  };
  for (const float count : cases) {
    EXPECT_EQ(FormatCountExactly(count), FormatCount(count)) << count;
    EXPECT_EQ(FormatCountExactly(-count), FormatCount(-count)) << -count;
  }
}

// Every whole count below ten million, either sign, against digits counted
// up one at a time; every 499th also against the exact writer, which is too
// slow to take them all.
TEST(TallyTest, EveryWholeCountIsItsDigits) {
  std::string expected = " 0 ";
  for (int32_t n = 0; n < 10'000'000; ++n) {
    const auto count = static_cast<float>(n);
    ASSERT_EQ(expected, FormatCount(count)) << n;
    if (n % 499 == 0) {
      ASSERT_EQ(expected, FormatCountExactly(count)) << n;
    }
    if (n > 0) {
      expected[0] = '-';
      ASSERT_EQ(expected, FormatCount(-count)) << -n;
      if (n % 499 == 0) {
        ASSERT_EQ(expected, FormatCountExactly(-count)) << -n;
      }
      expected[0] = ' ';
    }
    // Add one to the digits between the sign and the trailing space.
    size_t at = expected.size() - 2;
    while (at > 0 && expected[at] == '9') expected[at--] = '0';
    if (at == 0) {
      expected.insert(expected.begin() + 1, '1');
    } else {
      ++expected[at];
    }
  }
  EXPECT_EQ(" 10000000 ", expected);  // the count ran the whole range
}

TEST(TallyTest, WrittenCountsReadBack) {
  // Seven significant digits or fewer come back exactly.
  for (const float count : {0.f, 1.f, -7.f, 32767.f, 9999999.f, 1e7f, .1f,
                            -1e-3f, 123.4567f, 3.4e38f}) {
    EXPECT_EQ(count, ReadReal(SplitItems(FormatCount(count))[0])) << count;
  }
  EXPECT_EQ(10000010.f, ReadReal(SplitItems(FormatCount(10000005.f))[0]));
  EXPECT_EQ(" 0 \r\n 1 \r\n 0 \r\n 0 \r\n 12 \r\n 3 \r\n 0 \r\n 7 \r\n",
            FormatTally({0, 1, 0, 0, 12, 3, 0, 7}));
  EXPECT_EQ(40u, FormatTally(RealCounts{}).size());
}

}  // namespace
}  // namespace daychart
