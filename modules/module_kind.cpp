#include "modules/module_kind.h"

#include "modules/module_kinds.h"

namespace ostral {

std::optional<ModuleKind> ModuleKindFromCode(int32_t code) {
  const ModuleKindInfo *info = FindModuleKind(code);
  if (info == nullptr) {
    return std::nullopt;
  }
  return info->kind;
}

std::u16string_view ProgIdOf(ModuleKind kind) {
  const ModuleKindInfo *info = FindModuleKind(static_cast<int32_t>(kind));
  return info == nullptr ? std::u16string_view() : info->progId;
}

} // namespace ostral
