#pragma once

#include "modules/module_call.h"

namespace ostral {

CallReply CardCall(ModuleService &service, const CallSlots &slots, const ModuleCallContext &context);

} // namespace ostral
