#include <gtest/gtest.h>

#include <string>

#include "app/log_lines.h"

namespace ostral {
namespace {

std::u16string Numbered(int i) {
  const std::string digits = std::to_string(i);
  return u"line " + std::u16string(digits.begin(), digits.end());
}

std::u16string Lines(int first, int count) {
  std::u16string text;
  for (int i = first; i < first + count; ++i)
    text += Numbered(i) + u"\r\n";
  return text;
}

// Single-line entries: the window grows to 101 lines, then alternates
// between 100 and 101.
TEST(LogLines, SingleLineEntriesKeepTheLast100Or101Lines) {
  const std::pair<int, int> cases[] = {{1, 1},     {100, 100}, {101, 101}, {102, 100},
                                       {103, 101}, {104, 100}, {250, 100}};
  for (const auto &[appends, kept] : cases) {
    LogLines lines;
    for (int i = 1; i <= appends; ++i)
      lines.Append(Numbered(i));
    EXPECT_EQ(lines.Text(), Lines(appends - kept + 1, kept)) << appends << " appends";
  }
}

TEST(LogLines, EveryLineOfAMultiLineEntryCounts) {
  struct Case {
    int before;
    std::u16string entry;
    std::u16string expectedTail;
    size_t expectedLines;
  };
  const Case cases[] = {
      // 99 lines and a three-line entry: 101 line feeds, the last 100 lines stay.
      {99, u"a\nb\nc", u"a\r\nb\r\nc\r\n", 100},
      // 98 lines and a three-line entry: 100 line feeds, nothing is cut.
      {98, u"a\nb\nc", u"a\r\nb\r\nc\r\n", 101},
      // Carriage returns inside an entry do not count; line feeds do.
      {0, u"x\r\ny\r\n", u"x\r\ny\r\n\r\n", 3},
      {0, u"", u"\r\n", 1},
  };
  for (const auto &c : cases) {
    LogLines lines;
    for (int i = 1; i <= c.before; ++i)
      lines.Append(Numbered(i));
    lines.Append(c.entry);
    const std::u16string text = lines.Text();
    size_t count = 0;
    for (char16_t unit : text)
      count += unit == u'\n';
    EXPECT_EQ(count, c.expectedLines) << c.before;
    EXPECT_TRUE(text.ends_with(c.expectedTail)) << c.before;
    EXPECT_EQ(lines.DisplayText().find(u'\r'), std::u16string::npos);
  }
}

// A cut that falls inside an entry keeps that entry's later lines.
TEST(LogLines, ACutInsideAnEntryKeepsItsLaterLines) {
  std::u16string three = u"a\nb\nc";
  std::u16string hundredFifty;
  for (int i = 1; i <= 150; ++i)
    hundredFifty += Numbered(i) + (i < 150 ? u"\n" : u"");

  LogLines afterThree;
  afterThree.Append(three);
  for (int i = 1; i <= 99; ++i)
    afterThree.Append(Numbered(i));
  EXPECT_EQ(afterThree.Text(), u"c\r\n" + Lines(1, 99));

  LogLines oneLong;
  oneLong.Append(Numbered(0));
  oneLong.Append(hundredFifty);
  EXPECT_EQ(oneLong.Text(), Lines(51, 100));
  oneLong.Append(u"next");
  EXPECT_EQ(oneLong.Text(), Lines(51, 100) + u"next\r\n");
  oneLong.Append(u"last");
  EXPECT_EQ(oneLong.Text(), Lines(53, 98) + u"next\r\nlast\r\n");
}

TEST(LogLines, ClearEmptiesUntilTheNextEntry) {
  LogLines lines;
  EXPECT_TRUE(lines.Empty());
  lines.Append(u"first");
  lines.Clear();
  EXPECT_TRUE(lines.Empty());
  EXPECT_EQ(lines.Text(), u"");
  lines.Append(u"next");
  EXPECT_FALSE(lines.Empty());
  EXPECT_EQ(lines.Text(), u"next\r\n");
}

} // namespace
} // namespace ostral
