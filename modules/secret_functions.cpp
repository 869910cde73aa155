#include "modules/secret_functions.h"

#include <algorithm>
#include <array>

namespace ostral {
namespace {

// Every function of the library tables that takes a PIN, password or key
// from the page.
constexpr std::array<std::string_view, 23> kSecretFunctions{
    // PKCS11
    "Login", "ChangeCardPasswd", "ChangePin",
    // ATM family
    "VerifyANPin", "VerifyPin", "ResetANPIN", "TermAuth",
    // CARD
    "ResetPIN", "VerrifyPIN", "ChangeANPin", "UnlockKey",
    // CAPI (SymEncrypt and SymDecrypt also PKCS11)
    "ChangePfxPasswd", "ChangePfxPasswdEx", "QueryPfxInfo", "ImportPfxToIE", "ExportPfxFromIE",
    "ExportMobileFromPfx", "ExportMobileFromIE", "CAPI_PFXSign", "XMLCAPI_IFXSign", "CAPI_ExportPKCS12",
    "SymEncrypt", "SymDecrypt"};

} // namespace

bool FunctionTakesSecret(std::string_view functionName) {
  return std::find(kSecretFunctions.begin(), kSecretFunctions.end(), functionName) != kSecretFunctions.end();
}

} // namespace ostral
