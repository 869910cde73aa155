#pragma once

#include <filesystem>

#include "modules/module_service.h"
#include "support/call_reply.h"
#include "support/log_writer.h"

namespace ostral {

struct ModuleCallContext {
  LogWriter &log;
  std::filesystem::path agentDir; // the agent version is read from its setting.ini per call
};

// Hands a call to the function table of the service's kind (TPM: TpmCall).
// A kind outside 10..14 gives the empty reply text.
CallReply CallModuleFunction(ModuleService &service, const CallSlots &slots,
                             const ModuleCallContext &context);

} // namespace ostral
