// The request and response traces over whatever a request may carry:
// methods, paths, header bytes, parameters cut inside a character, long
// bodies, and secret-taking function names.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>

#include <httplib.h>

#include "modules/secret_functions.h"
#include "support/text.h"
#include "web/request_trace.h"

namespace {

constexpr size_t kMaxField = 2100; // past the trace's 1000-byte cut

void AddHeaders(FuzzedDataProvider &input, httplib::Headers &headers) {
  for (int n = input.ConsumeIntegralInRange(0, 8); n > 0; --n) {
    std::string name = input.ConsumeRandomLengthString(64);
    headers.emplace(std::move(name), input.ConsumeRandomLengthString(kMaxField));
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider input(data, size);
  httplib::Request req;
  req.method = input.ConsumeRandomLengthString(16);
  req.path = input.ConsumeRandomLengthString(kMaxField);
  AddHeaders(input, req.headers);
  ostral::RequestContent content;
  content.body = input.ConsumeRandomLengthString(kMaxField);
  httplib::detail::parse_query_text(content.body, content.params);
  content.libraryParsed = input.ConsumeBool() && !content.params.empty();

  httplib::Response res;
  AddHeaders(input, res.headers);
  res.body = input.ConsumeBytesAsString(input.remaining_bytes());

  const std::string request = ostral::TraceRequest(req, content, ostral::FunctionTakesSecret);
  const std::string response = ostral::TraceResponse(res);
  if (!request.ends_with(" http Request end\n") || !response.ends_with(" https Response end\n") ||
      !ostral::IsValidUtf8(request) || !ostral::IsValidUtf8(response))
    std::abort();
  return 0;
}
