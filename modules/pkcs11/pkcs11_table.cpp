#include "modules/pkcs11/pkcs11_table.h"

#include <optional>
#include <string>

#include "modules/function_table.h"
#include "modules/library_rows.h"
#include "modules/module_secrets.h"

namespace ostral {
namespace {

constexpr ReplyKind N = ReplyKind::Number;
constexpr ReplyKind T = ReplyKind::Text;

CallReply DefaultPinCheck(const FunctionRow &row, const RowCall &call);
CallReply SymmetricCipherRow(const FunctionRow &row, const RowCall &call);

constexpr FunctionRow kPkcs11Rows[] = {
    // Errors and token state
    Row("GetErrorCode", 0, {}, N),
    Row("GetErrorMsg", 0, {}, T),
    Row("SetTokenType", 4, {Int(1)}, N),
    RowAs("SetTokenType2", "SetTokenType", 4, {Int(1)}, N),
    Row("GetCardType", 0, {}, N),
    Row("GetCardStatus", 0, {}, N),
    Row("SlotDetect", 0, {}, N),
    Row("ICCardInsertCheck", 4, {Int(1)}, N),
    Row("SetEncoding", 4, {Int(1)}, N),
    // Login
    Row("Login", 8, {Text(1), Text(2)}, N),
    SpecialRow("DefaultPinCheck", "Login2", 4, N, &DefaultPinCheck),
    Row("LoginUI", 0, {}, N),
    Row("Logout", 0, {}, N),
    Row("ChangeCardPasswd", 12, {Text(1), Text(2), Int(3)}, N),
    RowAs("ChangePin", "ChangeCardPasswd", 12, {Text(1), Text(2), Fixed(0)}, N),
    // Certificate selection and the selected certificate
    Row("SelectCert", 4, {Int(1)}, N),
    Row("GetCertFinger", 0, {}, T),
    RowAs("GetSelectedCertFinger", "GetCertFinger", 0, {}, T),
    Row("GetSelectedCertB64", 0, {}, T),
    Row("GetSelectedCertSerial", 0, {}, T),
    Row("GetSelectedCertSubject", 0, {}, T),
    Row("GetSelectedCertIssuer", 0, {}, T),
    Row("GetSelectedCertNotBefore", 0, {}, T),
    Row("GetSelectedCertNotAfter", 0, {}, T),
    Row("ClearExpiredCert", 0, {}, N),
    Row("ImportCert", 8, {Text(1), Text(2)}, N),
    Row("AcceptPKCS7", 8, {Text(1), Int(2)}, N),
    // Card information
    Row("GetZELCPKICardInfo", 0, {}, N),
    Row("GetZELCCardSN", 0, {}, T),
    Row("GetZELCCardType", 0, {}, T),
    Row("GetHiCertType", 0, {}, T),
    Row("GetHiCertTailCitizenID", 0, {}, T),
    Row("GetHiCertUniformOrganizationID", 0, {}, T),
    Row("GetHiCertCaName", 0, {}, T),
    Row("GetHiCertSubjectTypeCht", 0, {}, T),
    Row("GetHiCertSubjectTypeEng", 0, {}, T),
    Row("GetHiCertEntityOID", 0, {}, T),
    Row("GetCardPriSec", 0, {}, T),
    Row("GetCardSerial", 0, {}, T),
    Row("GetBasicData", 0, {}, T),
    Row("GetGPKICardNo", 0, {}, T),
    Row("readGPKIUserData", 8, {Text(1), Text(2)}, N),
    Row("getGPKIUserData", 0, {}, T),
    // Signing and verifying
    Row("SignPKCS7", 4, {Text(1)}, N),
    Row("SignPKCS7ByFile", 4, {Text(1)}, N),
    Row("SignPKCS7UTF8", 4, {Text(1)}, N),
    Row("SignPKCS7ByBigFile", 4, {Text(1)}, N),
    Row("GetPKCS7Data", 0, {}, T),
    Row("SignPKCS1", 4, {Text(1)}, N),
    Row("SignPKCS1ByFile", 4, {Text(1)}, N),
    Row("SignPkcs1Hashed", 8, {Text(1), Int(2)}, N),
    Row("GetPKCS1Data", 0, {}, T),
    RowAs("GetPKCS1SignData", "GetPKCS1Data", 0, {}, T),
    Row("IFXSign", 16, {Text(1), Text(2), Text(3), Int(4)}, N),
    Row("GetIFXSignData", 0, {}, T),
    RowAs("GetIfxSignData", "GetIFXSignData", 0, {}, T),
    Row("IFXVerify", 4, {Text(1)}, N),
    Row("VerifyPKCS7", 4, {Text(1)}, N),
    Row("GetVerifiedContent", 0, {}, T),
    Row("GetVerifiedCertB64", 0, {}, T),
    Row("GetVerifiedCertSerial", 0, {}, T),
    Row("GetVerifiedCertSubject", 0, {}, T),
    Row("GetVerifiedCertIssuer", 0, {}, T),
    Row("GetVerifiedCertNotBefore", 0, {}, T),
    Row("GetVerifiedCertNotAfter", 0, {}, T),
    // Certificate requests
    Row("MakePKCS10", 12, {Int(1), Int(2), Text(3)}, N),
    Row("GetBase64CSR", 0, {}, T),
    Row("GetBase64MAC", 0, {}, T),
    // Hashing and encryption
    Row("Hash", 8, {Text(1), Int(2)}, N),
    Row("HashFile", 8, {Text(1), Int(2)}, N),
    Row("GetHashedData", 0, {}, T),
    Row("CertEncrypt", 8, {Text(1), Text(2)}, N),
    Row("GetCertEncryptedData", 0, {}, T),
    SpecialRow("SymEncrypt", "SymEncrypt", 12, N, &SymmetricCipherRow),
    SpecialRow("SymDecrypt", "SymDecrypt", 12, N, &SymmetricCipherRow),
    Row("GetSymEncryptedData", 0, {}, T),
    Row("GetSymDecryptedData", 0, {}, T),
};
static_assert(RowsAreConsistent(kPkcs11Rows));

bool ServiceCallable(const RowCall &call) {
  return call.service.ready() && call.service.binding() != nullptr;
}

// Tries whether the token still carries the PIN its issuer sets; the PIN
// comes from the installation's settings and is never logged.
CallReply DefaultPinCheck(const FunctionRow &row, const RowCall &call) {
  if (!ServiceCallable(call)) {
    return NotReadyReply(row.reply);
  }
  const std::optional<std::string> pin = ReadDefaultPin(call.context.agentDir);
  if (!pin) {
    return ReplyText(-1, kDefaultPinNotConfigured);
  }
  return NumberReply(call, CallExportWith<int32_t>(*call.service.binding(), row.exportName, pin->c_str()));
}

// SymEncrypt and SymDecrypt: Param1, Param2 and the installation's
// symmetric-cipher constant.
CallReply SymmetricCipherRow(const FunctionRow &row, const RowCall &call) {
  if (!ServiceCallable(call)) {
    return NotReadyReply(row.reply);
  }
  const std::optional<std::u16string> constant = ReadSymmetricCipherConstant(call.context.agentDir);
  if (!constant) {
    return ReplyText(-1, kSymmetricCipherNotConfigured);
  }
  const ExportArgument arguments[] = {call.slots[1].c_str(), call.slots[2].c_str(), constant->c_str()};
  return NumberReply(
      call, CallIntegerExport(*call.service.binding(), row.exportName, row.argumentBytes, arguments));
}

constexpr std::span<const FunctionRow> kPkcs11Parts[] = {kLibraryAgentRows, kPkcs11Rows, kPdfRows};
constexpr FunctionTable kPkcs11Table{kPkcs11Parts, CallCodeRule::ServiceReady};

} // namespace

CallReply Pkcs11Call(ModuleService &service, const CallSlots &slots, const ModuleCallContext &context) {
  return CallTableFunction(kPkcs11Table, service, slots, context);
}

int32_t Pkcs11Logout(ModuleService &service) {
  const ModuleBinding *binding = service.binding();
  if (!service.ready() || binding == nullptr) {
    return -1;
  }
  return CallIntegerExport(*binding, "Logout", 0, {}).value_or(-1);
}

} // namespace ostral
