#include "modules/module_kind.h"

#include <algorithm>
#include <array>

namespace ostral {
namespace {

struct KindRecord {
  ModuleKind kind;
  std::u16string_view progId;
};

constexpr std::array<KindRecord, 5> kKinds{{
    {ModuleKind::Card, u"ZELCCARD.ZELCCARDCtrl.1"},
    {ModuleKind::Pkcs11, u"MORVPkcs11ATL.PKCS11Lib"},
    {ModuleKind::Capi, u"MORVCapiATL.CAPI"},
    {ModuleKind::Atm, u"ZELCATM.ZELCATMCtrl.1"},
    {ModuleKind::Tpm, u"ZELCTPM.ZELCTPMCtrl.1"},
}};

const KindRecord *FindKind(int32_t code) {
  const auto *found = std::find_if(kKinds.begin(), kKinds.end(), [code](const KindRecord &record) {
    return static_cast<int32_t>(record.kind) == code;
  });
  return found == kKinds.end() ? nullptr : found;
}

} // namespace

std::optional<ModuleKind> ModuleKindFromCode(int32_t code) {
  const KindRecord *record = FindKind(code);
  if (record == nullptr) {
    return std::nullopt;
  }
  return record->kind;
}

std::u16string_view ProgIdOf(ModuleKind kind) {
  const KindRecord *record = FindKind(static_cast<int32_t>(kind));
  return record == nullptr ? std::u16string_view() : record->progId;
}

} // namespace ostral
