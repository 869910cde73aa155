#pragma once

#include <cstdint>

#include "modules/module_call.h"

namespace ostral {

CallReply Pkcs11Call(ModuleService &service, const CallSlots &slots, const ModuleCallContext &context);

// Calls the module's Logout (sweep and shutdown); -1 when the service is not
// ready or the export is missing.
int32_t Pkcs11Logout(ModuleService &service);

} // namespace ostral
