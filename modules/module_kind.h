#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ostral {

// The kind code of a module service; the numbers are part of the protocol
// (they travel in log lines and decide the function table).
enum class ModuleKind : int32_t { Card = 10, Pkcs11 = 11, Capi = 12, Atm = 13, Tpm = 14 };

// The kind for a code, or nullopt for a code without a row in kModuleKinds
// (modules/module_kinds.h).
std::optional<ModuleKind> ModuleKindFromCode(int32_t code);

// The component identifier that names a kind ("MORVCapiATL.CAPI", ...).
std::u16string_view ProgIdOf(ModuleKind kind);

} // namespace ostral
