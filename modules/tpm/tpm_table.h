#pragma once

#include "modules/module_call.h"

namespace ostral {

// The function table of TPM services ("setProvider", "genECCKey", ...).
CallReply TpmCall(ModuleService &service, const CallSlots &slots, const ModuleCallContext &context);

} // namespace ostral
