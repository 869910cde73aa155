#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "support/call_reply.h"

namespace ostral {

// Parameter names to values, as the HTTP library decoded them (the same type
// as httplib::Params, ordered by name, equal names in arrival order).
using CallParams = std::multimap<std::string, std::string>;

struct CallHandlers {
  // InitDLL value (raw UTF-8) and the caller's Origin header value.
  std::function<CallReply(std::string_view initDll, const std::string &origin)> loadModule;
  // DLLToken text exactly as received, the ten slots, the caller's origin.
  std::function<CallReply(std::string_view tokenText, const CallSlots &slots, const std::string &origin)>
      dispatch;
};

// Decides what a call is and hands it on. Throws BadConversion when a value
// that the call uses is not valid UTF-8.
CallReply ParseCall(const CallParams &params, const std::string &origin, const CallHandlers &handlers);

} // namespace ostral
