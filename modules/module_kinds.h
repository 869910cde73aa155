#pragma once

#include <algorithm>
#include <array>
#include <string_view>

#include "modules/atm/atm_table.h"
#include "modules/capi/capi_table.h"
#include "modules/card/card_table.h"
#include "modules/module_call.h"
#include "modules/module_kind.h"
#include "modules/pkcs11/pkcs11_table.h"
#include "modules/tpm/tpm_table.h"

namespace ostral {

using ModuleKindCall = CallReply (*)(ModuleService &, const CallSlots &, const ModuleCallContext &);

// Everything the agent knows about one module kind. The loader, the service
// table, the binding and the tests read it from here; a new kind is one row
// below plus its function table.
struct ModuleKindInfo {
  ModuleKind kind;
  const char *fragment; // searched in the upper-cased InitDLL value, rows in order
  const char *file;     // the library loaded for the kind; null: built in
  std::u16string_view progId;
  ModuleKindCall call;
  // The loader's log lines and reply.
  const char *created; // a new service
  const char *loadFailed;
  const char16_t *loadFailedReply;
  const char *noObject; // the service object is not made
  // The service table's log lines; null: none.
  const char *sweep;   // which kind the sweep is looking at
  const char *release; // shutdown line before the token
  // File-name fragments that put a library under the publisher check; the
  // second is a further library of the same kind.
  std::array<std::string_view, 2> publisherNames;
};

// Each field stands on a line of its own: CMake reads the fragments and file
// names from here (cmake/ModuleKinds.cmake).
inline constexpr std::array<ModuleKindInfo, 5> kModuleKinds{{
    {
        .kind = ModuleKind::Capi,
        .fragment = "CAPI",
        .file = "ZELCCapiATL.dll",
        .progId = u"MORVCapiATL.CAPI",
        .call = &CapiCall,
        .created = "建立 CAPI 服務子程序",
        .loadFailed = "中介程式 CAPI DLL 載入失敗",
        .loadFailedReply = u"中介程式 CAPI DLL 載入失敗",
        .noObject = "無法建立 CAPI 服務子程序(capiObject == NULL)",
        .sweep = "子程式為 CAPI 元件",
        .release = "中介程式即將結束, 強制結束 CAPI 元件, tokenId",
        .publisherNames = {"ZELCCapiATL"},
    },
    {
        .kind = ModuleKind::Pkcs11,
        .fragment = "PKCS11",
        .file = "ZELCPkcs11ATL.dll",
        .progId = u"MORVPkcs11ATL.PKCS11Lib",
        .call = &Pkcs11Call,
        .created = "建立 PKCS11 服務子程序",
        .loadFailed = "中介程式 PKCS11 DLL 載入失敗",
        .loadFailedReply = u"中介程式 PKCS11 DLL 載入失敗",
        .noObject = "無法建立 PKCS11 服務子程序(pkcs11Object == NULL)",
        .sweep = "子程式為 PKCS11 元件",
        .release = "中介程式即將結束, 強制結束 PKCS11 元件, tokenId",
        .publisherNames = {"ZELCPkcs11ATL", "ZELCPKCS11V3"},
    },
    {
        .kind = ModuleKind::Card,
        .fragment = "CARD",
        .file = "ZELCCARD.dll",
        .progId = u"ZELCCARD.ZELCCARDCtrl.1",
        .call = &CardCall,
        .created = "建立 CARD 服務子程序",
        .loadFailed = "中介程式 CARD DLL 載入失敗",
        .loadFailedReply = u"中介程式 CARD DLL 載入失敗",
        .noObject = "無法建立 CARD 服務子程序(cardObject == NULL)",
        .sweep = nullptr,
        .release = "中介程式即將結束, 強制結束 CARD 元件, tokenId",
        .publisherNames = {"ZELCCARD"},
    },
    {
        .kind = ModuleKind::Atm,
        .fragment = "ATM",
        .file = "ZELCATM.dll",
        .progId = u"ZELCATM.ZELCATMCtrl.1",
        .call = &AtmCall,
        .created = "建立 ATM 服務子程序",
        .loadFailed = "中介程式 ATM DLL 載入失敗",
        .loadFailedReply = u"中介程式 ATM OCX 載入失敗",
        .noObject = "無法建立 ATM 服務子程序(ATMObject == NULL)",
        .sweep = nullptr,
        .release = nullptr,
        .publisherNames = {"ZELCATM"},
    },
    {
        .kind = ModuleKind::Tpm,
        .fragment = "TPM",
        .file = nullptr,
        .progId = u"ZELCTPM.ZELCTPMCtrl.1",
        .call = &TpmCall,
        .created = "建立 TPM 服務子程序",
        .loadFailed = nullptr,
        .loadFailedReply = nullptr,
        .noObject = "無法建立 TPM 服務子程序(TPMObject == NULL)",
        .sweep = nullptr,
        .release = nullptr,
        .publisherNames = {},
    },
}};

// The row of a kind code, or null for a code without one.
constexpr const ModuleKindInfo *FindModuleKind(int32_t code) {
  const auto *found =
      std::find_if(kModuleKinds.begin(), kModuleKinds.end(),
                   [code](const ModuleKindInfo &info) { return static_cast<int32_t>(info.kind) == code; });
  return found == kModuleKinds.end() ? nullptr : found;
}

// Every ModuleKind has a row.
constexpr const ModuleKindInfo &ModuleKindOf(ModuleKind kind) {
  return *FindModuleKind(static_cast<int32_t>(kind));
}

} // namespace ostral
