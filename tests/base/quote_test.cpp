#include "base/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace quillvex::base {
namespace {

struct QuoteCase {
  const char* name;
  std::string in;
  std::string want;
};

TEST(Quote, EscapesAsDocumented) {
  const QuoteCase cases[] = {
      {"empty", "", R"("")"},
      {"plain ascii", "hello world", R"("hello world")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"named escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls as lower hex", std::string("\x00\x01\x1b\x1f\x7f", 5),
       R"("\x00\x01\x1b\x1f\x7f")"},
      {"printable unicode kept", "caf\u00e9 \u65e5\u672c \U0001F600",
       "\"caf\u00e9 \u65e5\u672c \U0001F600\""},
      {"combining mark kept", "e\u0301", "\"e\u0301\""},
      {"encoded U+FFFD kept", "\uFFFD", "\"\uFFFD\""},
      {"C1 control", "\u0085", R"("\u0085")"},
      {"no-break space", "a\u00a0b", R"("a\u00a0b")"},
      {"en quad and hair space", "\u2000\u200a", R"("\u2000\u200a")"},
      {"line and paragraph separators", "\u2028\u2029", R"("\u2028\u2029")"},
      {"ideographic space", "\u3000", R"("\u3000")"},
      {"format characters", "\u200b\ufeff\u00ad", R"("\u200b\ufeff\u00ad")"},
      {"unassigned", "\u0378", R"("\u0378")"},
      {"astral non-printable", "\U000E0001\U000F0000", R"("\U000e0001\U000f0000")"},
      {"stray byte", "a\xff", R"("a\xff")"},
      {"continuation without lead", "\x80", R"("\x80")"},
      {"truncated sequence", "a\xe2\x82", R"("a\xe2\x82")"},
      {"overlong NUL", "\xc0\x80", R"("\xc0\x80")"},
      {"overlong three-byte", "\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
      {"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"invalid then valid", "\xff\u00e9", "\"\\xff\u00e9\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.in), c.want) << c.name;
  }
}

TEST(Quote, TerminalSafeKeepsOrdinaryTextAndQuotesHostileText) {
  const QuoteCase cases[] = {
      // Printed exactly as they are.
      {"uuid", "0f3c9a12-7b1e-4c5d-9e8f-a1b2c3d4e5f6", "0f3c9a12-7b1e-4c5d-9e8f-a1b2c3d4e5f6"},
      {"empty", "", ""},
      {"shell with arguments", "/bin/bash -l", "/bin/bash -l"},
      {"quote and backslash", "a\"b\\c", "a\"b\\c"},
      {"printable unicode", "sess-\u65e5\u672c-\u00e9", "sess-\u65e5\u672c-\u00e9"},
      // Quoted whole: nothing of them reaches the terminal raw.
      {"title sequence", "\x1b]0;PWNED\x07zz", R"("\x1b]0;PWNED\azz")"},
      {"clear screen", "\x1b[2J\x1b[H", R"("\x1b[2J\x1b[H")"},
      {"line break", "abc\ndef", R"("abc\ndef")"},
      {"carriage return", "ok\rfake", R"("ok\rfake")"},
      {"tab", "/bin/sh\tx", R"("/bin/sh\tx")"},
      {"NUL", std::string("a\0b", 3), R"("a\x00b")"},
      {"DEL", "a\x7f", R"("a\x7f")"},
      {"C1 CSI", "\u009b2J", R"("\u009b2J")"},
      {"invalid byte", "id\xff", R"("id\xff")"},
      {"cut in a sequence", "abc\xe2\x82", R"("abc\xe2\x82")"},
      {"bidi override", "a\u202eb", R"("a\u202eb")"},
      {"with a quote too", "\"\x1b", R"("\"\x1b")"},
  };
  for (const auto& c : cases) {
    const std::string got = terminalSafe(c.in);
    EXPECT_EQ(got, c.want) << c.name;
    for (char ch : got) {
      const auto b = static_cast<unsigned char>(ch);
      EXPECT_TRUE(b >= 0x20 && b != 0x7F) << c.name << ": raw control byte " << int{b};
    }
  }
}

TEST(Quote, PrintableClassification) {
  const struct {
    char32_t r;
    bool want;
  } cases[] = {
      {U' ', true},    {U'~', true},      {U'A', true},      {U'\t', false},  {0x7F, false},
      {0x00, false},   {0xA0, false},     {0xA1, true},      {0xE9, true},    {0x1680, false},
      {0x2000, false}, {0x2007, false},   {0x200A, false},   {0x202F, false}, {0x205F, false},
      {0x3000, false}, {0x2014, true},    {0x4E2D, true},    {0xD800, false}, {0xE000, false},
      {0x1F600, true}, {0x10FFFF, false}, {0x110000, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isPrintRune(c.r), c.want) << std::hex << static_cast<unsigned>(c.r);
  }
}

TEST(Quote, RuneCountCountsInvalidBytesSingly) {
  const struct {
    std::string in;
    std::size_t want;
  } cases[] = {
      {"", 0},         {"abc", 3},        {"\u65e5\u672c", 2}, {"\U0001F600x", 2},
      {"\xff\xfe", 2}, {"\u00e9\xff", 2}, {"\xe2\x82", 2},     {"\xf0\x9f\x98", 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runeCount(c.in), c.want) << quote(c.in);
  }
}

TEST(Quote, DecodeRuneReportsLengths) {
  EXPECT_EQ(decodeRune("").size, 0u);
  EXPECT_EQ(decodeRune("a").rune, U'a');
  const auto euro = decodeRune("\u20ac!");
  EXPECT_EQ(euro.rune, U'\u20ac');
  EXPECT_EQ(euro.size, 3u);
  const auto bad = decodeRune("\xc3(");
  EXPECT_EQ(bad.rune, kRuneError);
  EXPECT_EQ(bad.size, 1u);
  const auto replacement = decodeRune("\uFFFD");
  EXPECT_EQ(replacement.rune, kRuneError);
  EXPECT_EQ(replacement.size, 3u);
}

}  // namespace
}  // namespace quillvex::base
