#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostral {

// A reply is one line of UTF-8: "||" code "||" value "||".
using CallReply = std::string;

// Slot 0 is the function name, slots 1..9 are Param1..Param9.
using CallSlots = std::array<std::u16string, 10>;

CallReply ReplyText(int32_t code, std::u16string_view text);
CallReply ReplyNumbers(int32_t code, int32_t number);
CallReply ReplyToken(uint32_t token);

} // namespace ostral
