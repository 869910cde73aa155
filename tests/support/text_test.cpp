/*
 * Pins down the text conversions, number parsing, trimming and escaping, and the layout of reply
 * strings, mostly through tables of input and expected result. Where an operation exists for both
 * UTF-8 and UTF-16, the same row goes through both forms, which must agree. Malformed UTF-8 is
 * refused with an exception, while a broken surrogate in UTF-16 is replaced and the conversion
 * goes on.
 */
#include <gtest/gtest.h>

#include <climits>

#include "support/call_reply.h"
#include "support/text.h"

namespace ostral {
namespace {

TEST(Text, Utf8RoundTripKeepsChineseAndAstralCharacters) {
  // The emoji lies beyond U+FFFF: four bytes in UTF-8 and a surrogate pair in UTF-16. The other
  // characters take a single UTF-16 unit.
  const std::string utf8 = "中文 ABC 😀 é";
  const std::u16string wide = Utf8ToUtf16(utf8);
  EXPECT_EQ(wide, u"中文 ABC 😀 é");
  EXPECT_EQ(Utf16ToUtf8(wide), utf8);
}

TEST(Text, MalformedUtf8IsABadConversion) {
  // The last case starts with a valid character, so checking only the beginning of the text is not
  // enough.
  const std::string cases[] = {"\xFF",
                               "\xC0\xAF" /* overlong */,
                               "\xED\xA0\x80" /* surrogate */,
                               "\xE4\xB8" /* cut */,
                               "\xF4\x90\x80\x80" /* past U+10FFFF */,
                               "a\x80"};
  for (const auto &bad : cases) {
    EXPECT_THROW(Utf8ToUtf16(bad), BadConversion) << testing::PrintToString(bad);
    EXPECT_FALSE(IsValidUtf8(bad));
  }
  try {
    Utf8ToUtf16("\xFF");
  } catch (const std::exception &error) {
    EXPECT_STREQ(error.what(), "bad conversion");
  }
}

TEST(Text, LoneSurrogateBecomesQuestionMark) {
  // Built from single units because a lone surrogate cannot be written as a character in a
  // literal.
  EXPECT_EQ(Utf16ToUtf8(std::u16string{u'a', char16_t(0xD800), u'b'}), "a?b");
}

TEST(Text, LeadingNumberFollowsWcstolClampedTo32Bits) {
  // Parsing stops at the first character that does not fit, so "- 3" gives 0: the blank after the
  // sign ends the number. Values out of range stop at the limits and do not wrap around.
  const std::pair<std::u16string, int32_t> cases[] = {{u"", 0},
                                                      {u"abc", 0},
                                                      {u"12abc", 12},
                                                      {u" 42", 42},
                                                      {u"\t-7", -7},
                                                      {u"+3", 3},
                                                      {u"- 3", 0},
                                                      {u"2147483647", INT32_MAX},
                                                      {u"99999999999", INT32_MAX},
                                                      {u"-2147483648", INT32_MIN},
                                                      {u"-99999999999", INT32_MIN},
                                                      {u"０", 0} /* full-width digit is not a digit */};
  for (const auto &[text, expected] : cases) {
    EXPECT_EQ(WcsToL(text), expected) << Utf16ToUtf8(text);
    EXPECT_EQ(StrToL(Utf16ToUtf8(text)), expected) << Utf16ToUtf8(text);
  }
}

TEST(Text, TrimAndHexDigits) {
  EXPECT_EQ(Trim(" \t a b\r\n"), "a b");
  EXPECT_EQ(Trim(" \r\n"), "");
  // Vertical tab and form feed are not trimmed by default. A second argument replaces the default
  // set.
  EXPECT_EQ(Trim("\va\f"), "\va\f");
  EXPECT_EQ(Trim("\va\f", " \v\f"), "a");
  // '/' and ':' are the direct neighbours of '0' and '9', and 'g' follows the last hex digit.
  const std::pair<char, int> digits[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'F', 15},
                                         {'g', -1}, {'/', -1}, {':', -1}};
  for (const auto &[digit, value] : digits)
    EXPECT_EQ(HexDigitValue(digit), value) << digit;
}

TEST(Text, EveryControlCharacterIsEscapedAndNothingElse) {
  // The row with a NUL gives its length, 5, since the literal would otherwise end there. A
  // backslash already in the text is left alone, so escaped text cannot be turned back reliably.
  // The last row holds the neighbours just outside the escaped ranges.
  const struct {
    std::u16string text;
    std::u16string escaped;
  } cases[] = {
      {u"line\r\nnext", u"line\\r\\nnext"},
      {std::u16string(u"a\0b\tc", 5), u"a\\0b\\tc"},
      {u"\x1b[31m\x7f", u"\\x1b[31m\\x7f"},
      {u"\u0085\u009f\u00a0", u"\\x85\\x9f\u00a0"},
      {u"中文 \\n 😀 é", u"中文 \\n 😀 é"},
      // What a text view breaks lines at: the Unicode line and paragraph
      // separators, and the noncharacters that stand for frame borders.
      {u"a\u2028b\u2029c\ufdd0d\ufdd1e\ufdef", u"a\\u2028b\\u2029c\\ufdd0d\\ufdd1e\\ufdef"},
      {u"\u2027\u202a\ufdcf\ufdf0", u"\u2027\u202a\ufdcf\ufdf0"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(EscapeControls(c.text), c.escaped) << Utf16ToUtf8(c.escaped);
    // The UTF-8 form the request traces are built with gives the same text.
    std::string utf8;
    AppendEscapedUtf8(utf8, Utf16ToUtf8(c.text));
    EXPECT_EQ(utf8, Utf16ToUtf8(c.escaped));
  }
  // Bytes widened one by one: 0x80 to 0x9F widen to C1 controls.
  const std::string bytes("\r\x1b\x85\x9f\xa0\xe4\xb8\xad\0", 9);
  std::string widened;
  AppendWidenedEscapedUtf8(widened, bytes);
  EXPECT_EQ(widened, Utf16ToUtf8(EscapeControls(WidenBytes(bytes))));
  EXPECT_EQ(widened, "\\r\\x1b\\x85\\x9f\u00a0\u00e4\u00b8\u00ad\\0");
}

TEST(CallReply, BuildsTheThreeReplyForms) {
  EXPECT_EQ(ReplyText(-1, u"CGI內容錯誤"), "||-1||CGI內容錯誤||");
  // Separators inside the text are not escaped, so a reader that splits at "||" gets an extra
  // field.
  EXPECT_EQ(ReplyText(0, u"a||b"), "||0||a||b||");
  EXPECT_EQ(ReplyToken(16777215), "||0||16777215||");
  // Both extremes together need more than 19 characters; nothing is cut.
  EXPECT_EQ(ReplyNumbers(INT32_MIN, INT32_MIN), "||-2147483648||-2147483648||");
}

} // namespace
} // namespace ostral
