#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "modules/export_call.h"
#include "modules/module_call.h"

namespace ostral {

// The machinery behind the four library function tables: every table is an
// array of rows, one per function name a page may send, and a row names the
// export, its decorated size, where each argument comes from and how the
// result becomes the reply.

enum class ReplyKind : uint8_t { Number, Text };

// How a table's rows report the call code: the CAPI and PKCS11 families answer
// 0 whenever the service is ready (a missing export then gives -1 or the empty
// text as the value); the ATM family and CARD answer 0 only when the export
// was found and called.
enum class CallCodeRule : uint8_t { ServiceReady, ExportCalled };

struct ArgumentSource {
  enum class Kind : uint8_t { Text, Integer, Constant };
  Kind kind = Kind::Text;
  int32_t value = 0; // the slot (1..9) for Text and Integer, the number for Constant
};

// Param<slot> as a text, as an integer read like wcstol base 10, a fixed integer.
constexpr ArgumentSource Text(int32_t slot) {
  return {ArgumentSource::Kind::Text, slot};
}
constexpr ArgumentSource Int(int32_t slot) {
  return {ArgumentSource::Kind::Integer, slot};
}
constexpr ArgumentSource Fixed(int32_t number) {
  return {ArgumentSource::Kind::Constant, number};
}

struct FunctionRow;
struct FunctionTable;

struct RowCall {
  ModuleService &service;
  const CallSlots &slots;
  const ModuleCallContext &context;
  CallCodeRule rule;
};

using RowHandler = CallReply (*)(const FunctionRow &row, const RowCall &call);

CallReply CallExportRow(const FunctionRow &row, const RowCall &call);
CallReply AgentVersionRow(const FunctionRow &row, const RowCall &call);
CallReply FinalizeAgentRow(const FunctionRow &row, const RowCall &call);

struct FunctionRow {
  std::string_view name;
  std::string_view exportName;
  int argumentBytes = 0;
  std::array<ArgumentSource, kMaxExportArguments> arguments{};
  std::size_t argumentCount = 0;
  ReplyKind reply = ReplyKind::Number;
  RowHandler handler = &CallExportRow;
  // Whether the export is called with exactly the listed arguments (false
  // for special and agent rows, whose handlers build their own).
  bool listedArguments = true;

  constexpr std::span<const ArgumentSource> argumentList() const { return {arguments.data(), argumentCount}; }
};

// A function whose export has the same name.
constexpr FunctionRow Row(std::string_view name, int bytes, std::initializer_list<ArgumentSource> arguments,
                          ReplyKind reply) {
  FunctionRow row{name, name, bytes, {}, arguments.size(), reply, &CallExportRow, true};
  std::size_t i = 0;
  for (const ArgumentSource &argument : arguments) {
    row.arguments[i++] = argument;
  }
  return row;
}

// A function that calls an export of another name.
constexpr FunctionRow RowAs(std::string_view name, std::string_view exportName, int bytes,
                            std::initializer_list<ArgumentSource> arguments, ReplyKind reply) {
  FunctionRow row = Row(name, bytes, arguments, reply);
  row.exportName = exportName;
  return row;
}

// A function with its own steps around the export.
constexpr FunctionRow SpecialRow(std::string_view name, std::string_view exportName, int bytes,
                                 ReplyKind reply, RowHandler handler) {
  return FunctionRow{name, exportName, bytes, {}, 0, reply, handler, false};
}

// Answered by the agent itself, without the module.
constexpr FunctionRow AgentRow(std::string_view name, RowHandler handler) {
  return FunctionRow{name, {}, 0, {}, 0, ReplyKind::Text, handler, false};
}

// Every ordinary row passes exactly as many arguments as its decorated size
// says, and reads only Param1..Param9.
constexpr bool RowsAreConsistent(std::span<const FunctionRow> rows) {
  for (const FunctionRow &row : rows) {
    if (!row.listedArguments) {
      continue;
    }
    if (row.argumentBytes != static_cast<int>(4 * row.argumentCount) ||
        row.argumentCount > kMaxExportArguments) {
      return false;
    }
    for (const ArgumentSource &argument : row.argumentList()) {
      if (argument.kind != ArgumentSource::Kind::Constant && (argument.value < 1 || argument.value > 9)) {
        return false;
      }
    }
  }
  return true;
}

struct FunctionTable {
  std::span<const std::span<const FunctionRow>> parts; // searched in order; the first match wins
  CallCodeRule rule;
};

const FunctionRow *FindRow(const FunctionTable &table, std::string_view name);
CallReply CallTableFunction(const FunctionTable &table, ModuleService &service, const CallSlots &slots,
                            const ModuleCallContext &context);

// Shared steps of the special rows.
CallReply NotReadyReply(ReplyKind reply);
// The reply of a number or text export (nullopt: it was not found), with the
// call code of the table's rule; a reply with code 0 marks the service used.
CallReply NumberReply(const RowCall &call, std::optional<int32_t> result);
CallReply TextReply(const RowCall &call, std::optional<std::u16string> result);

} // namespace ostral
