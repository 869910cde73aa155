#include "modules/module_call.h"

#include "modules/module_kinds.h"

namespace ostral {

CallReply CallModuleFunction(ModuleService &service, const CallSlots &slots,
                             const ModuleCallContext &context) {
  const ModuleKindInfo *info = FindModuleKind(static_cast<int32_t>(service.kind()));
  if (info == nullptr) {
    return CallReply();
  }
  return info->call(service, slots, context);
}

} // namespace ostral
