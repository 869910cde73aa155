#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "calls/parse_call.h"
#include "support/log_writer.h"
#include "tests/common/test_env.h"
#include "web/listener.h"

namespace ostral::test {

// What the call parser was handed for one call.
struct ReceivedCall {
  CallParams params;
  std::string origin;
};

// The listener built from a provisioned agent folder, with the request gate
// routed to the real call parser. The parser's module side answers with the
// function name it was asked for, so a reply shows what the call became.
class WebTest : public testing::Test {
protected:
  WebTest();

  void BuildAndRoute();
  // Builds, routes and starts on basePort (or the next free of three).
  void StartServing();
  std::unique_ptr<httplib::SSLClient> Client() const;
  std::vector<ReceivedCall> Received() const;
  std::vector<std::string> LogLines() const { return ReadLogLines(logFolder()); }
  std::filesystem::path logFolder() const { return root.path() / "Ostral"; }
  std::filesystem::path agentDir() const { return root.path() / "agent"; }

private:
  CallReply RecordAndParse(const CallParams &params, const std::string &origin);

  // Before the listener: its connection threads record calls until it stops.
  mutable std::mutex receivedMutex_;
  std::vector<ReceivedCall> received_;

protected:
  TempDir root;
  LogWriter log;
  HttpsListener listener{log};
  int basePort = 0;
};

// The piece `times` times over.
std::string Repeat(std::string_view piece, size_t times);

} // namespace ostral::test
