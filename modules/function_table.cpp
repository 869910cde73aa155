#include "modules/function_table.h"

#include <algorithm>
#include <vector>

#include "support/settings.h"
#include "support/text.h"

namespace ostral {
namespace {

constexpr char16_t kUnknownFunction[] = u"無效的 Function 名稱";

std::vector<ExportArgument> ConvertArguments(const FunctionRow &row, const CallSlots &slots) {
  std::vector<ExportArgument> arguments;
  arguments.reserve(row.argumentCount);
  for (const ArgumentSource &source : row.argumentList()) {
    switch (source.kind) {
    case ArgumentSource::Kind::Text:
      arguments.emplace_back(slots[static_cast<std::size_t>(source.value)].c_str());
      break;
    case ArgumentSource::Kind::Integer:
      arguments.emplace_back(WcsToL(slots[static_cast<std::size_t>(source.value)]));
      break;
    case ArgumentSource::Kind::Constant:
      arguments.emplace_back(source.value);
      break;
    }
  }
  return arguments;
}

int32_t CallCode(const RowCall &call, bool exportCalled) {
  return call.rule == CallCodeRule::ServiceReady || exportCalled ? 0 : -1;
}

CallReply Finish(const RowCall &call, int32_t code, CallReply reply) {
  if (code == 0) {
    call.service.Touch();
  }
  return reply;
}

} // namespace

CallReply NotReadyReply(ReplyKind reply) {
  return reply == ReplyKind::Number ? ReplyNumbers(-1, -1) : ReplyText(-1, u"");
}

CallReply NumberReply(const RowCall &call, std::optional<int32_t> result) {
  const int32_t code = CallCode(call, result.has_value());
  return Finish(call, code, ReplyNumbers(code, result.value_or(-1)));
}

CallReply TextReply(const RowCall &call, std::optional<std::u16string> result) {
  const int32_t code = CallCode(call, result.has_value());
  return Finish(call, code, ReplyText(code, result.value_or(std::u16string())));
}

CallReply CallExportRow(const FunctionRow &row, const RowCall &call) {
  const ModuleBinding *binding = call.service.binding();
  if (!call.service.ready() || binding == nullptr) {
    return NotReadyReply(row.reply);
  }
  const std::vector<ExportArgument> arguments = ConvertArguments(row, call.slots);
  if (row.reply == ReplyKind::Number) {
    return NumberReply(call, CallIntegerExport(*binding, row.exportName, row.argumentBytes, arguments));
  }
  return TextReply(call, CallTextExport(*binding, row.exportName, row.argumentBytes, arguments));
}

CallReply AgentVersionRow(const FunctionRow &, const RowCall &call) {
  const std::string version = ReadSettings(call.context.agentDir).productVersion;
  std::u16string text;
  if (!TryUtf8ToUtf16(version, text)) {
    text = WidenBytes(version);
  }
  return ReplyText(0, text);
}

CallReply FinalizeAgentRow(const FunctionRow &, const RowCall &) {
  return ReplyNumbers(-1, -1);
}

const FunctionRow *FindRow(const FunctionTable &table, std::string_view name) {
  for (std::span<const FunctionRow> part : table.parts) {
    const auto found =
        std::find_if(part.begin(), part.end(), [name](const FunctionRow &row) { return row.name == name; });
    if (found != part.end()) {
      return &*found;
    }
  }
  return nullptr;
}

CallReply CallTableFunction(const FunctionTable &table, ModuleService &service, const CallSlots &slots,
                            const ModuleCallContext &context) {
  const std::string name = Utf16ToUtf8(slots[0]);
  context.log.LogDebugValue("執行 Function", name);
  const FunctionRow *row = FindRow(table, name);
  if (row == nullptr) {
    return ReplyText(-1, kUnknownFunction);
  }
  return row->handler(*row, RowCall{service, slots, context, table.rule});
}

} // namespace ostral
