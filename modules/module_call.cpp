#include "modules/module_call.h"

#include <algorithm>
#include <array>

#include "modules/atm/atm_table.h"
#include "modules/capi/capi_table.h"
#include "modules/card/card_table.h"
#include "modules/pkcs11/pkcs11_table.h"
#include "modules/tpm/tpm_table.h"

namespace ostral {
namespace {

using KindCall = CallReply (*)(ModuleService &, const CallSlots &, const ModuleCallContext &);

struct KindTable {
  ModuleKind kind;
  KindCall call;
};

constexpr std::array<KindTable, 5> kKindTables{{
    {ModuleKind::Card, &CardCall},
    {ModuleKind::Pkcs11, &Pkcs11Call},
    {ModuleKind::Capi, &CapiCall},
    {ModuleKind::Atm, &AtmCall},
    {ModuleKind::Tpm, &TpmCall},
}};

} // namespace

CallReply CallModuleFunction(ModuleService &service, const CallSlots &slots, const ModuleCallContext &context) {
  const auto *table = std::find_if(kKindTables.begin(), kKindTables.end(),
                                   [&service](const KindTable &entry) { return entry.kind == service.kind(); });
  if (table == kKindTables.end()) {
    return CallReply();
  }
  return table->call(service, slots, context);
}

} // namespace ostral
