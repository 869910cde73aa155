#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ostral {

// Thrown when a UTF-8 text from outside does not decode; the message is the
// one the request gate's exception handler sees.
class BadConversion : public std::range_error {
public:
  BadConversion() : std::range_error("bad conversion") {}
};

// Strict UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
std::u16string Utf8ToUtf16(std::string_view utf8);
bool TryUtf8ToUtf16(std::string_view utf8, std::u16string &out);
bool IsValidUtf8(std::string_view utf8);

// A lone surrogate has no UTF-8 form; it becomes "?", the way a code page
// conversion writes its default character.
std::string Utf16ToUtf8(std::u16string_view utf16);

// Each byte becomes one UTF-16 unit (Latin-1 widening).
std::u16string WidenBytes(std::string_view bytes);
// The same widening, appended as UTF-8: Utf16ToUtf8(WidenBytes(bytes)).
void AppendWidenedUtf8(std::string &out, std::string_view bytes);
// Each UTF-16 unit keeps its low byte (the 8-bit narrowing of module texts).
std::string NarrowUnits(std::u16string_view text);

// Every control character (C0, DEL, C1) as an escape: "\r", "\n", "\t", "\0",
// else "\x" and two hex digits ("\x1b"); so too what a text view breaks a
// line at (U+2028, U+2029, and the noncharacters U+FDD0 to U+FDEF, which Qt
// takes for frame borders), as "\u" and four ("\u2029"). Text from outside is
// written to the log this way, so it can neither forge a line, in the file
// or in the log window, nor drive a terminal.
std::u16string EscapeControls(std::u16string_view text);
// The same escapes, appended as UTF-8: of valid UTF-8 text, and of bytes
// widened one by one (Utf16ToUtf8(EscapeControls(WidenBytes(bytes)))).
void AppendEscapedUtf8(std::string &out, std::string_view utf8);
void AppendWidenedEscapedUtf8(std::string &out, std::string_view bytes);

// wcstol(text, end, 10) over UTF-16: leading white space, optional sign,
// decimal digits up to the first other character; clamped to the 32-bit
// range as a 32-bit long is. "" and "abc" give 0, "12abc" gives 12.
int32_t WcsToL(std::u16string_view text);
// The same rule over 8-bit text (token texts arrive as UTF-8).
int32_t StrToL(std::string_view text);

// text without the leading and trailing characters of the set.
std::string_view Trim(std::string_view text, std::string_view characters = " \t\r\n");

// 0..15 for a hexadecimal digit of either case, -1 for any other character.
int HexDigitValue(char c);

} // namespace ostral
