#include "calls/parse_call.h"

#include <iterator>

#include "support/text.h"

namespace ostral {
namespace {

constexpr char kInitDll[] = "InitDLL";
constexpr char kToken[] = "DLLToken";
constexpr char kMethod[] = "ExecMethod";

// Param1..Param9 name slots 1..9; anything else is not a slot.
int ParamSlot(const std::string &name) {
  if (name.size() == 6 && name.compare(0, 5, "Param") == 0 && name[5] >= '1' && name[5] <= '9')
    return name[5] - '0';
  return -1;
}

// multimap::find may return any of several equal names: InitDLL takes the
// first value sent, DLLToken the last, like every other parameter.
CallParams::const_iterator FirstValue(const CallParams &params, const char *name) {
  const auto first = params.lower_bound(name);
  return first != params.end() && first->first == name ? first : params.end();
}

CallParams::const_iterator LastValue(const CallParams &params, const char *name) {
  const auto end = params.upper_bound(name);
  return end != params.begin() && std::prev(end)->first == name ? std::prev(end) : params.end();
}

} // namespace

CallReply ParseCall(const CallParams &params, const std::string &origin, const CallHandlers &handlers) {
  if (params.empty())
    return {};
  if (const auto init = FirstValue(params, kInitDll); init != params.end())
    return handlers.loadModule(init->second, origin);
  const auto token = LastValue(params, kToken);
  if (token == params.end())
    return ReplyText(-1, u"CGI內容錯誤");

  CallSlots slots;
  // Later values of a name overwrite earlier ones: the last one sent wins.
  std::u16string method = Utf8ToUtf16(token->second);
  for (const auto &[name, value] : params) {
    if (name == kMethod)
      method = Utf8ToUtf16(value);
    else if (const int slot = ParamSlot(name); slot > 0)
      slots[static_cast<size_t>(slot)] = Utf8ToUtf16(value);
  }
  slots[0] = std::move(method);
  return handlers.dispatch(token->second, slots, origin);
}

} // namespace ostral
