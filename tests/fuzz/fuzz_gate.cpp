// A whole request as raw HTTP bytes through the library's request parser,
// the gate's routes (parameter choice, origin policy, preflight), the call
// parser and both traces, in process: the answer must always be a complete
// HTTP response.
#include <cstdlib>

#include <httplib.h>

#include "calls/parse_call.h"
#include "modules/secret_functions.h"
#include "web/request_gate.h"

namespace {

// Opens the library's per-connection request handling to a memory stream.
class MemoryServer : public httplib::Server {
public:
  std::string Answer(std::string_view request) {
    httplib::detail::BufferStream stream;
    stream.write(request.data(), request.size());
    bool closed = false;
    process_request(stream, true, closed, [](httplib::Request &) {});
    return stream.get_buffer().substr(request.size());
  }
};

ostral::CallReply FixedReply(std::string_view, const std::string &) {
  return ostral::ReplyToken(1);
}

ostral::CallReply EchoFunction(std::string_view, const ostral::CallSlots &slots, const std::string &) {
  return ostral::ReplyText(0, slots[0]);
}

MemoryServer &Server() {
  static ostral::LogWriter log("", "fuzz"); // traces are built, not written
  static MemoryServer *server = [] {
    auto *made = new MemoryServer;
    const ostral::CallHandlers handlers{FixedReply, EchoFunction};
    ostral::RegisterRoutes(
        *made, ostral::GateContext{log,
                                   [handlers](const ostral::CallParams &params, const std::string &origin) {
                                     return ostral::ParseCall(params, origin, handlers);
                                   },
                                   ostral::FunctionTakesSecret});
    return made;
  }();
  return *server;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string answer = Server().Answer({reinterpret_cast<const char *>(data), size});
  if (!answer.empty() && !answer.starts_with("HTTP/1.1 "))
    std::abort();
  return 0;
}
