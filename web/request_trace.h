#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <httplib.h>

#include "calls/parse_call.h"

namespace ostral {

// True for a function name whose Param1..Param9 carry a PIN, password or key.
using SecretPredicate = std::function<bool(std::string_view execMethod)>;

// What the gate read of a request: the parameters the HTTP library would have
// parsed (query string and form body), whether there were any, and the body.
struct RequestContent {
  CallParams params;
  bool libraryParsed = false;
  std::string body;
};

// The multi-line block written before a request is handled, in UTF-8.
// Parameter values of a call to a secret-taking function show as "******"
// with their length.
std::string TraceRequest(const httplib::Request &req, const RequestContent &content,
                         const SecretPredicate &takesSecret);
// The block written for the filled response, in UTF-8.
std::string TraceResponse(const httplib::Response &res);
// The line written for a request refused before it was read whole.
std::string TraceRefusedRequest(std::string_view reason);

} // namespace ostral
