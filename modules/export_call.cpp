#include "modules/export_call.h"

#include <array>
#include <utility>

namespace ostral {
namespace {

template <bool IsText> using ArgumentType = std::conditional_t<IsText, const char16_t *, int32_t>;

// Calls entry as R(A0, A1, ...) where bit i of Mask says that argument i is a
// text. Every call shape is its own instantiation, so an export is always
// called through the exact function type that its arguments describe.
template <typename R, std::size_t Count, unsigned Mask>
R InvokeShape(void *entry, const ExportArgument *arguments) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    using Function = R (*)(ArgumentType<((Mask >> I) & 1U) != 0>...);
    return ExportEntryAs<Function>(entry)(std::get<(Mask >> I) & 1U>(arguments[I])...);
  }
  (std::make_index_sequence<Count>{});
}

template <typename R> using Invoker = R (*)(void *, const ExportArgument *);

template <typename R, std::size_t Count>
R InvokeWithCount(void *entry, std::span<const ExportArgument> arguments) {
  static constexpr auto kShapes = []<unsigned... Mask>(std::integer_sequence<unsigned, Mask...>) {
    return std::array<Invoker<R>, sizeof...(Mask)>{&InvokeShape<R, Count, Mask>...};
  }
  (std::make_integer_sequence<unsigned, 1U << Count>{});
  unsigned mask = 0;
  for (std::size_t i = 0; i < Count; ++i) {
    mask |= static_cast<unsigned>(arguments[i].index()) << i;
  }
  return kShapes[mask](entry, arguments.data());
}

template <typename R> R Invoke(void *entry, std::span<const ExportArgument> arguments) {
  static constexpr auto kByCount = []<std::size_t... Count>(std::index_sequence<Count...>) {
    return std::array<R (*)(void *, std::span<const ExportArgument>), sizeof...(Count)>{
        &InvokeWithCount<R, Count>...};
  }
  (std::make_index_sequence<kMaxExportArguments + 1>{});
  return kByCount[arguments.size()](entry, arguments);
}

template <typename R>
std::optional<R> CallExport(const ModuleBinding &binding, std::string_view exportName, int argumentBytes,
                            std::span<const ExportArgument> arguments) {
  if (arguments.size() > kMaxExportArguments) {
    return std::nullopt;
  }
  void *entry = binding.Resolve(exportName, argumentBytes);
  if (entry == nullptr) {
    return std::nullopt;
  }
  return Invoke<R>(entry, arguments);
}

} // namespace

std::optional<int32_t> CallIntegerExport(const ModuleBinding &binding, std::string_view exportName,
                                         int argumentBytes, std::span<const ExportArgument> arguments) {
  return CallExport<int32_t>(binding, exportName, argumentBytes, arguments);
}

std::optional<std::u16string> CallTextExport(const ModuleBinding &binding, std::string_view exportName,
                                             int argumentBytes, std::span<const ExportArgument> arguments) {
  const std::optional<const char16_t *> text =
      CallExport<const char16_t *>(binding, exportName, argumentBytes, arguments);
  if (!text) {
    return std::nullopt;
  }
  return *text == nullptr ? std::u16string() : std::u16string(*text);
}

} // namespace ostral
