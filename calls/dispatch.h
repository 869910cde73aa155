#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "calls/service_table.h"
#include "support/call_reply.h"
#include "support/log_writer.h"

namespace ostral {

struct DispatchContext {
  ServiceTable &table;
  LogWriter &log;
  std::filesystem::path agentDir;
};

// Finds the caller's service by token, answers the agent-level
// authentication functions, keeps unauthenticated ATM services closed and
// hands everything else to the function table of the service's kind.
CallReply DispatchCall(std::string_view tokenText, const CallSlots &slots, const std::string &origin,
                       const DispatchContext &context);

} // namespace ostral
