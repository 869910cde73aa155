#include "modules/card/card_table.h"

#include <algorithm>

#include "modules/atm/atm_rows.h"

namespace ostral {
namespace {

constexpr ReplyKind N = ReplyKind::Number;
constexpr ReplyKind T = ReplyKind::Text;

CallReply FilteredSerialNumber(const FunctionRow &row, const RowCall &call);

constexpr FunctionRow kCardRows[] = {
    Row("GetDllVersion", 0, {}, T),
    RowAs("GetDLLVersion", "GetDllVersion", 0, {}, T),
    Row("Unlock00CA", 0, {}, N),
    Row("Unlock00C3", 0, {}, N),
    SpecialRow("GetSN", "GetSN", 0, T, &FilteredSerialNumber),
    Row("GetErrorCode", 0, {}, N),
    Row("WriteCertMAC", 4, {Text(1)}, N),
    Row("WriteEF8000", 4, {Text(1)}, N),
    Row("ResetPIN", 4, {Text(1)}, N),
    Row("VerrifyPIN", 4, {Text(1)}, N),
    Row("UnlockKey", 4, {Text(1)}, N),
    Row("MoveCert", 8, {Text(1), Text(2)}, N),
    Row("ChangeANPin", 8, {Text(1), Text(2)}, N),
    Row("ReadBinary", 0, {}, T),
    Row("ReadPKMAC", 0, {}, T),
    Row("ReadEF1001", 4, {Int(1)}, T),
    Row("WriteEF1001", 8, {Int(1), Text(2)}, N),
    Row("Read8000", 8, {Int(1), Text(2)}, T),
    Row("Check", 0, {}, N),
    Row("GetCardStatus", 0, {}, N),
};
static_assert(RowsAreConsistent(kCardRows));

bool IsAsciiAlphanumeric(char16_t unit) {
  return (unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z') || (unit >= u'0' && unit <= u'9');
}

// The card's serial number without the separators and padding the module
// leaves in it.
CallReply FilteredSerialNumber(const FunctionRow &row, const RowCall &call) {
  const ModuleBinding *binding = call.service.binding();
  if (!call.service.ready() || binding == nullptr) {
    return NotReadyReply(row.reply);
  }
  std::optional<std::u16string> serial = CallTextExport(*binding, row.exportName, row.argumentBytes, {});
  if (serial) {
    std::erase_if(*serial, [](char16_t unit) { return !IsAsciiAlphanumeric(unit); });
  }
  return TextReply(call, std::move(serial));
}

constexpr std::span<const FunctionRow> kCardParts[] = {kAtmFamilyAgentRows, kCardRows, kAtmFamilyRows};
constexpr FunctionTable kCardTable{kCardParts, CallCodeRule::ExportCalled};

} // namespace

CallReply CardCall(ModuleService &service, const CallSlots &slots, const ModuleCallContext &context) {
  return CallTableFunction(kCardTable, service, slots, context);
}

} // namespace ostral
