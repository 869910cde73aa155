// ParseCall on a form body decoded as the gate decodes one: any bytes, any
// repetition of names, values that are not UTF-8.
#include <cstdlib>

#include <httplib.h>

#include "calls/parse_call.h"
#include "support/text.h"

namespace {

ostral::CallReply Loaded(std::string_view, const std::string &) {
  return ostral::ReplyToken(1);
}

ostral::CallReply Dispatched(std::string_view, const ostral::CallSlots &slots, const std::string &) {
  return ostral::ReplyText(0, slots[0]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ostral::CallParams params;
  httplib::detail::parse_query_text(std::string(reinterpret_cast<const char *>(data), size), params);
  try {
    const ostral::CallReply reply = ostral::ParseCall(params, "https://bank.example", {Loaded, Dispatched});
    if (params.empty() != reply.empty())
      std::abort();
  } catch (const ostral::BadConversion &) {
    // A value that is not UTF-8 has no reply; the gate answers it.
  }
  return 0;
}
