#include "modules/atm/atm_table.h"

#include "modules/atm/atm_rows.h"

namespace ostral {
namespace {

constexpr FunctionRow kAtmOnlyRows[] = {
    RowAs("GetDllVersion", "GetAtmDllVersion", 0, {}, ReplyKind::Text),
    RowAs("GetDLLVersion", "GetAtmDllVersion", 0, {}, ReplyKind::Text),
    Row("GetSN", 0, {}, ReplyKind::Text),
    Row("GetAtmDllVersion", 0, {}, ReplyKind::Text),
};
static_assert(RowsAreConsistent(kAtmOnlyRows));

constexpr std::span<const FunctionRow> kAtmParts[] = {kAtmFamilyAgentRows, kAtmOnlyRows, kAtmFamilyRows};
constexpr FunctionTable kAtmTable{kAtmParts, CallCodeRule::ExportCalled};

} // namespace

CallReply AtmCall(ModuleService &service, const CallSlots &slots, const ModuleCallContext &context) {
  return CallTableFunction(kAtmTable, service, slots, context);
}

} // namespace ostral
