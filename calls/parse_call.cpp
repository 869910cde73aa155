#include "calls/parse_call.h"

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

} // namespace

CallReply ParseCall(const CallParams &params, const std::string &origin, const CallHandlers &handlers) {
  if (params.empty())
    return {};
  if (const auto init = params.find(kInitDll); init != params.end())
    return handlers.loadModule(init->second, origin);
  const auto token = params.find(kToken);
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
