/*
 * Converts text between UTF-8, UTF-16 and single bytes, reads leading decimal numbers, trims, and
 * turns control characters into visible escapes. The strict UTF-8 functions share one decoder that
 * moves the caller's index on by one code point at a time, so checking and converting accept
 * exactly the same input. The escaping functions draw on the same character tests and one writer,
 * a template that serves both UTF-16 and UTF-8 output. Functions named Append add to the caller's
 * string and keep what it holds, and no state is kept between calls.
 */
#include "support/text.h"

#include <algorithm>
#include <limits>

namespace ostral {
namespace {

constexpr char32_t kMaxCodePoint = 0x10FFFF;

bool IsContinuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// Decodes one code point starting at utf8[i]; advances i. False on any
// malformed, overlong or surrogate sequence.
bool DecodeOne(std::string_view utf8, size_t &i, char32_t &out) {
  // The caller must pass i below utf8.size(), since the lead byte is read unchecked. i moves only
  // on success, while out may hold a partial value after a failure.
  const auto lead = static_cast<unsigned char>(utf8[i]);
  size_t length = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    out = lead;
    ++i;
    return true;
  } else if ((lead & 0xE0) == 0xC0) {
    // minimum is the smallest code point that needs this many bytes. C0 AF would decode to 0x2F,
    // below 0x80, and so is refused as overlong.
    length = 2, minimum = 0x80, out = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, minimum = 0x800, out = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, minimum = 0x10000, out = lead & 0x07;
  } else {
    // A continuation byte (80 to BF) or F8 to FF cannot begin a sequence.
    return false;
  }
  // A sequence cut off by the end of the text is refused here, before its missing bytes could be
  // read.
  if (utf8.size() - i < length)
    return false;
  for (size_t k = 1; k < length; ++k) {
    const auto byte = static_cast<unsigned char>(utf8[i + k]);
    if (!IsContinuation(byte))
      return false;
    // Each continuation byte adds six low bits: E7 89 88 goes from 0x7 to 0x1C9 to 0x7248.
    out = (out << 6) | (byte & 0x3F);
  }
  // Four bytes can carry values up to 0x1FFFFF, so the upper bound needs its own test.
  if (out < minimum || out > kMaxCodePoint || (out >= 0xD800 && out <= 0xDFFF))
    return false;
  i += length;
  return true;
}

void AppendUtf16(std::u16string &out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    // The 20 bits left after the subtraction are split ten and ten: U+1F600 leaves 0xF600, which
    // gives D83D and DE00.
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

// Does not check cp: a surrogate would be encoded as three bytes, so Utf16ToUtf8 replaces lone
// ones before it gets here.
void AppendUtf8(std::string &out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A fixed ASCII set, independent of the locale; a wide space such as U+3000 is not skipped and
// ends the number.
bool IsSpace(char32_t c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

template <typename Char> int32_t LeadingLong(std::basic_string_view<Char> text) {
  size_t i = 0;
  while (i < text.size() && IsSpace(static_cast<char32_t>(text[i])))
    ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == Char('+') || text[i] == Char('-'))) {
    negative = text[i] == Char('-');
    ++i;
  }
  // One more than the largest int32_t, which is the magnitude of the smallest: "-2147483648" comes
  // out exact, while "2147483648" is clamped to 2147483647.
  constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  int64_t value = 0;
  for (; i < text.size() && text[i] >= Char('0') && text[i] <= Char('9'); ++i) {
    value = value * 10 + (text[i] - Char('0'));
    // Clamping after each digit keeps the next value * 10 far inside 64 bits, however many digits
    // follow.
    if (value > kLimit)
      value = kLimit;
  }
  if (negative)
    return static_cast<int32_t>(-value);
  return value >= kLimit ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(value);
}

} // namespace

bool TryUtf8ToUtf16(std::string_view utf8, std::u16string &out) {
  out.clear();
  // No sequence gives more UTF-16 units than it has bytes (four bytes give two units), so the
  // string does not grow again.
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    char32_t cp = 0;
    // On failure out keeps the units decoded before the bad sequence, so its content counts only
    // when the result is true.
    if (!DecodeOne(utf8, i, cp))
      return false;
    AppendUtf16(out, cp);
  }
  return true;
}

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  if (!TryUtf8ToUtf16(utf8, out))
    throw BadConversion();
  return out;
}

bool IsValidUtf8(std::string_view utf8) {
  for (size_t i = 0; i < utf8.size();) {
    char32_t cp = 0;
    if (!DecodeOne(utf8, i, cp))
      return false;
  }
  return true;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  // A single unit takes at most three bytes and a pair takes four for its two units, so this is
  // always enough.
  out.reserve(utf16.size() * 3);
  for (size_t i = 0; i < utf16.size(); ++i) {
    const char16_t unit = utf16[i];
    // Only a high surrogate directly followed by a low one is a pair; the bounds test must come
    // before utf16[i + 1] is read.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      // The reverse of the split in AppendUtf16: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
      // 0x1F600. The extra step of i then passes over the low half.
      AppendUtf8(out, 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (char32_t{utf16[i + 1]} - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      out.push_back('?');
    } else {
      AppendUtf8(out, unit);
    }
  }
  return out;
}

std::u16string WidenBytes(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  // Without the step through unsigned char, byte E9 would widen to 0xFFE9 where char is signed.
  for (const char byte : bytes)
    out.push_back(static_cast<char16_t>(static_cast<unsigned char>(byte)));
  return out;
}

void AppendWidenedUtf8(std::string &out, std::string_view bytes) {
  out.reserve(out.size() + bytes.size());
  for (const char byte : bytes) {
    const auto unit = static_cast<unsigned char>(byte);
    if (unit < 0x80) {
      out.push_back(byte);
    } else {
      // Two bytes cover 80 to FF: E9 becomes C3 A9.
      out.push_back(static_cast<char>(0xC0 | (unit >> 6)));
      out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
    }
  }
}

std::string NarrowUnits(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  // Units above 0xFF lose their high byte: U+7248 becomes 0x48, the letter H.
  for (const char16_t unit : text)
    out.push_back(static_cast<char>(unit & 0xFF));
  return out;
}

int32_t WcsToL(std::u16string_view text) {
  return LeadingLong(text);
}
int32_t StrToL(std::string_view text) {
  return LeadingLong(text);
}

std::string_view Trim(std::string_view text, std::string_view characters) {
  // The result is a view into the caller's buffer and lives no longer than it. A text made up
  // wholly of the set gives an empty view.
  const size_t first = text.find_first_not_of(characters);
  if (first == std::string_view::npos)
    return {};
  const size_t last = text.find_last_not_of(characters);
  return text.substr(first, last - first + 1);
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

namespace {

bool IsControl(uint32_t unit) {
  return unit < 0x20 || (unit >= 0x7F && unit <= 0x9F);
}

// Not controls, yet a text view starts a new line at each of them.
bool IsLineBreaking(uint32_t unit) {
  return unit == 0x2028 || unit == 0x2029 || (unit >= 0xFDD0 && unit <= 0xFDEF);
}

bool NeedsEscape(uint32_t unit) {
  return IsControl(unit) || IsLineBreaking(unit);
}

// The character of a three-byte UTF-8 sequence at the start of utf8; 0 when
// there is none.
uint32_t ThreeByteCharacter(std::string_view utf8) {
  if (utf8.size() < 3)
    return 0;
  const auto lead = static_cast<unsigned char>(utf8[0]);
  const auto second = static_cast<unsigned char>(utf8[1]);
  const auto third = static_cast<unsigned char>(utf8[2]);
  // Overlong forms are not refused here; they give values below 0x800, which IsLineBreaking does
  // not match, as it does not match the 0 for no sequence.
  if ((lead & 0xF0) != 0xE0 || (second & 0xC0) != 0x80 || (third & 0xC0) != 0x80)
    return 0;
  return (uint32_t{lead & 0x0Fu} << 12) | (uint32_t{second & 0x3Fu} << 6) | (third & 0x3Fu);
}

// The escape of one control character, in ASCII, into either kind of text.
template <typename Text> void AppendEscape(Text &out, uint32_t unit) {
  using Unit = typename Text::value_type;
  constexpr char kHex[] = "0123456789abcdef";
  out.push_back(static_cast<Unit>('\\'));
  switch (unit) {
  case '\r':
    out.push_back(static_cast<Unit>('r'));
    break;
  case '\n':
    out.push_back(static_cast<Unit>('n'));
    break;
  case '\t':
    out.push_back(static_cast<Unit>('t'));
    break;
  case 0:
    out.push_back(static_cast<Unit>('0'));
    break;
  default: {
    // The shift starts at the highest digit: 12 for four digits, so 0x2028 gives 2, 0, 2, 8, and 4
    // for two, so 0x85 gives 8, 5.
    const int digits = unit > 0xFF ? 4 : 2;
    out.push_back(static_cast<Unit>(digits == 4 ? 'u' : 'x'));
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
      out.push_back(static_cast<Unit>(kHex[(unit >> shift) & 0xF]));
  }
  }
}

} // namespace

std::u16string EscapeControls(std::u16string_view text) {
  if (std::none_of(text.begin(), text.end(), [](char16_t unit) { return NeedsEscape(unit); }))
    return std::u16string(text);
  std::u16string escaped;
  escaped.reserve(text.size() + 8);
  for (const char16_t unit : text) {
    if (NeedsEscape(unit))
      AppendEscape(escaped, unit);
    else
      escaped += unit;
  }
  return escaped;
}

// In UTF-8 a control character is one byte (C0, DEL) or C2 80 to C2 9F (C1);
// the line-breaking characters take three bytes.
void AppendEscapedUtf8(std::string &out, std::string_view utf8) {
  out.reserve(out.size() + utf8.size());
  for (size_t i = 0; i < utf8.size(); ++i) {
    const auto unit = static_cast<unsigned char>(utf8[i]);
    // At the last byte next is 0, which fails the test for a second byte, so a C2 that ends the
    // text is copied as it is.
    const auto next = i + 1 < utf8.size() ? static_cast<unsigned char>(utf8[i + 1]) : 0;
    // The limit to ASCII matters: 80 to 9F also occur as continuation bytes, as in E7 89 88, and
    // must not be escaped there.
    if (unit < 0x80 && IsControl(unit)) {
      AppendEscape(out, unit);
    } else if (unit == 0xC2 && next >= 0x80 && IsControl(next)) {
      AppendEscape(out, next);
      ++i;
    } else if (const uint32_t character = ThreeByteCharacter(utf8.substr(i)); IsLineBreaking(character)) {
      AppendEscape(out, character);
      // Together with the loop's own step this passes the whole three-byte sequence.
      i += 2;
    } else {
      out.push_back(utf8[i]);
    }
  }
}

void AppendWidenedEscapedUtf8(std::string &out, std::string_view bytes) {
  out.reserve(out.size() + bytes.size());
  for (const char byte : bytes) {
    const auto unit = static_cast<unsigned char>(byte);
    // Here each byte is a character of its own, so 80 to 9F are controls wherever they stand. The
    // line-breaking characters lie above 0xFF and cannot come from one byte.
    if (IsControl(unit)) {
      AppendEscape(out, unit);
    } else if (unit < 0x80) {
      out.push_back(byte);
    } else {
      out.push_back(static_cast<char>(0xC0 | (unit >> 6)));
      out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
    }
  }
}

} // namespace ostral
