#include "tests/web/web_fixture.h"

#include <algorithm>

#include "modules/secret_functions.h"
#include "web/request_gate.h"

namespace ostral::test {

WebTest::WebTest() : log(root.path() / "Ostral", "web") {
  log.EnsureFolder();
  log.FindLogIndex();
  ProvisionAgentDir(agentDir());
  basePort = FindFreePortRange(3);
}

void WebTest::BuildAndRoute() {
  ASSERT_TRUE(listener.Build(agentDir()));
  RegisterRoutes(*listener.server(), GateContext{log,
                                                 [this](const CallParams &params, const std::string &origin) {
                                                   return RecordAndParse(params, origin);
                                                 },
                                                 FunctionTakesSecret});
}

void WebTest::StartServing() {
  BuildAndRoute();
  listener.Start(basePort);
  ASSERT_TRUE(listener.IsRunning());
}

CallReply WebTest::RecordAndParse(const CallParams &params, const std::string &origin) {
  {
    // Held for the push alone, so that calls on other connections can be parsed meanwhile.
    const std::lock_guard lock(receivedMutex_);
    received_.push_back({params, origin});
  }
  // slots[0] holds the requested function name, so ExecMethod=Login is answered with ||0||Login||.
  const CallHandlers handlers{
      [](std::string_view, const std::string &) { return ReplyToken(7); },
      [](std::string_view, const CallSlots &slots, const std::string &) { return ReplyText(0, slots[0]); }};
  return ParseCall(params, origin, handlers);
}

std::unique_ptr<httplib::SSLClient> WebTest::Client() const {
  return MakeClient(listener.ActivePort(), agentDir());
}

std::vector<ReceivedCall> WebTest::Received() const {
  const std::lock_guard lock(receivedMutex_);
  return received_;
}

std::string Repeat(std::string_view piece, size_t times) {
  std::string text;
  for (size_t i = 0; i < times; ++i)
    text += piece;
  return text;
}

} // namespace ostral::test
