#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>

#include "calls/parse_call.h"
#include "support/log_writer.h"
#include "web/request_trace.h"

namespace ostral {

// The most parameters one call may carry (query string and body together).
inline constexpr size_t kMaxCallParameters = 1000;

struct GateContext {
  LogWriter &log; // traces go to the log file and the log window
  // Each call hands its own Origin header value; no state is shared between
  // the worker threads that run calls at the same time.
  std::function<CallReply(const CallParams &, const std::string &origin)> parseCall;
  SecretPredicate takesSecret; // may be empty: nothing is masked
};

// Registers the call and preflight handlers on "/ZELC" and "/"; HEAD, and a
// chunked request for any other method or path, is answered 404 with its body
// unread.
void RegisterRoutes(httplib::Server &server, GateContext context);

// The Access-Control-Allow-Origin value of a call's answer (nullopt: none).
std::optional<std::string> CallAllowOrigin(std::string_view origin);
// The origin a call's tokens are bound to: its Origin header; for a
// browser's request without one (it carries Sec-Fetch-Site: a cross-site
// image or link, a typed address) a class of its own that no Origin value and
// no local program's origin-less request can match; else empty.
std::string CallerOrigin(const httplib::Request &req);
// The Access-Control-Allow-Origin value of a preflight's answer.
std::string PreflightAllowOrigin(std::string_view origin);

} // namespace ostral
