#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "modules/module_binding.h"

namespace ostral {

// One argument of an export call: an integer or a NUL-terminated UTF-16 text.
using ExportArgument = std::variant<int32_t, const char16_t *>;

// The most arguments any export of the module kinds takes.
inline constexpr std::size_t kMaxExportArguments = 7;

// The export's integer result, or nullopt when it cannot be resolved (nothing
// is called then). More than kMaxExportArguments arguments call nothing.
std::optional<int32_t> CallIntegerExport(const ModuleBinding &binding, std::string_view exportName,
                                         int argumentBytes, std::span<const ExportArgument> arguments);
// The export's text copied at once (a null result is the empty text), or
// nullopt when it cannot be resolved.
std::optional<std::u16string> CallTextExport(const ModuleBinding &binding, std::string_view exportName,
                                             int argumentBytes, std::span<const ExportArgument> arguments);

template <typename Function> Function ExportEntryAs(void *entry) {
  return reinterpret_cast<Function>(entry);
}

// For the few exports whose arguments are neither integers nor texts: the
// caller spells out the argument types; the decorated size follows from
// their count.
template <typename R, typename... A>
std::optional<R> CallExportWith(const ModuleBinding &binding, std::string_view exportName, A... arguments) {
  void *entry = binding.Resolve(exportName, static_cast<int>(4 * sizeof...(A)));
  if (entry == nullptr) {
    return std::nullopt;
  }
  return ExportEntryAs<R (*)(A...)>(entry)(arguments...);
}

} // namespace ostral
