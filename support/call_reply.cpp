#include "support/call_reply.h"

#include "support/text.h"

namespace ostral {

CallReply ReplyText(int32_t code, std::u16string_view text) {
  return "||" + std::to_string(code) + "||" + Utf16ToUtf8(text) + "||";
}

// std::to_string sizes its own buffer, so no number is ever cut short.
CallReply ReplyNumbers(int32_t code, int32_t number) {
  return "||" + std::to_string(code) + "||" + std::to_string(number) + "||";
}

CallReply ReplyToken(uint32_t token) {
  return "||0||" + std::to_string(token) + "||";
}

} // namespace ostral
