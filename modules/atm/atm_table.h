#pragma once

#include "modules/module_call.h"

namespace ostral {

CallReply AtmCall(ModuleService &service, const CallSlots &slots, const ModuleCallContext &context);

} // namespace ostral
