#include "tests/modules/expected_rows.h"

#include <algorithm>
#include <array>
#include <map>
#include <sstream>

namespace ostral::test {
namespace {

constexpr ExpectedReply N = ExpectedReply::Number;
constexpr ExpectedReply T = ExpectedReply::Text;

// A function calling the export of the same name.
ExpectedRow R(std::string_view function, std::string_view arguments, ExpectedReply reply) {
  return {function, {{function, arguments}}, reply};
}
// A function calling an export of another name.
ExpectedRow As(std::string_view function, std::string_view exportName, std::string_view arguments,
               ExpectedReply reply) {
  return {function, {{exportName, arguments}}, reply};
}
ExpectedRow Agent(std::string_view function) {
  return {function, {}, ExpectedReply::AgentVersion};
}
ExpectedRow Finalize() {
  return {"finalizeAgent", {}, ExpectedReply::Finalize};
}

void Append(std::vector<ExpectedRow> &rows, const std::vector<ExpectedRow> &more) {
  rows.insert(rows.end(), more.begin(), more.end());
}

std::vector<ExpectedRow> PdfRows() {
  return {R("DecryptPdf", "T1 I2", N), R("SavePdf", "", N), R("ShowPdf", "", N), R("GetPdfFileName", "", T),
          R("DeletePdf", "", N)};
}

std::vector<ExpectedRow> CapiRows() {
  std::vector<ExpectedRow> rows{
      Agent("GetAgentVersion"),
      Agent("GetVersion"),
      Agent("GetDllVersion"),
      Agent("GetDLLVersion"),
      R("GetErrorCode", "", N),
      R("GetErrorMsg", "", T),
      R("GetCapiErrorCode", "", N),
      R("GetCapiErrorMsg", "", T),
      R("GetMacAddress", "", T),
      R("GetOSName", "", T),
      R("GetUserHomePath", "", T),
      R("Hash", "T1 I2", T),
      R("HashFile", "T1 I2", T),
      R("SetProviderName", "T1", N),
      R("CreatePKCS10", "T1 I2 I3", T),
      R("CreatePKCS10Pair", "T1 I2 I3", N),
      R("CreateEccPKCS10", "T1 I2", T),
      R("AcceptPKCS7Ecc", "T1", N),
      R("GetCsrForSign", "", T),
      R("GetCsrForEncrypt", "", T),
      R("AcceptPKCS7", "T1", N),
      R("SetDefaultPfxFileName", "T1", N),
      R("PresetPasswdLengthRange", "I1 I2", N),
      R("ChangePfxPasswd", "T1 T2 T3 T4 I5", N),
      R("ChangePfxPasswdEx", "T1 T2 T3 T4 I6", N),
      R("QueryPfxInfo", "T1 T2 T3 I4 I5", N),
      R("ImportPfxToIE", "T1 T2 T3 I4 I5", N),
      R("GetImportedPfxFilePath", "", T),
      R("GetImportedPfxFileName", "", T),
      R("ExportPfxFromIE", "T1 T2 T3 I4 I5", N),
      R("ExportMobileFromPfx", "T1 T2 T3 I4 I5", T),
      R("ExportMobileFromIE", "T1 T2 I3 I4", T),
      R("GetExportedPfxFilePath", "", T),
      R("GetExportedPfxFileName", "", T),
      R("SelectSigner", "T1 I2 I3", N),
      R("SelectSignerEx", "T1 T2 T3 T4 T5 I6 I7", N),
      R("SelectSignerExOrder", "D", N),
      R("GetSignerPfxFilePath", "", T),
      R("GetSignerPfxFileName", "", T),
      R("SignPkcs1", "T1 I2", T),
      R("SignPkcs7", "T1 I2", T),
      R("SelectSignerEx2", "T1 T2 T3 I4 T5 I6 I7", N),
      R("GetPortEx", "", N),
      R("SignPkcs1Hashed", "T1 I2", T),
      R("SignPkcs7Hashed", "T1 I2", T),
      R("SelectSignerTSE", "T1 I2", N),
      {"SignPKCS7ByBigFile", {{"HashFile", "T1 I2"}, {"SignPkcs7Hashed", "H I3"}}, T},
      R("GetCertB64", "", T),
      R("GetCertSubject", "", T),
      R("GetCertSubjectCN", "", T),
      R("GetCertIssuer", "", T),
      R("GetCertSerial", "", T),
      R("GetCertNotBefore", "", T),
      R("GetCertNotAfter", "", T),
      R("GetCertFinger", "", T),
      R("GetCertKeyUsage", "", N),
      R("SymEncrypt", "T1 T2 I3 I4", T),
      R("SymDecrypt", "T1 T2 I3 I4", T),
      R("CertEncryptPkcs7", "T1 T2 I3 I4", T),
      R("CertDecryptPkcs7", "T1 I2", T),
      R("GetIECertCount", "", N),
      R("GetIECertSerial", "I1", T),
      R("GetIECertCommonName", "I1", T),
      R("GetIECertSubject", "I1", T),
      R("GetIECertIssuer", "I1", T),
      R("GetIECertNotBefore", "I1", T),
      R("GetIECertNotAfter", "I1", T),
      R("GetIECertFinger", "I1", T),
      R("DeleteIECert", "I1", N),
      R("SetCommunityType", "I1", N),
      R("GetUrl", "", T),
      R("FireFoxCom", "", N),
  };
  Append(rows, PdfRows());
  Append(rows, {
                   R("XMLCAPI_IFXSign", "T1 T2 T3 T4 I5 I6", T),
                   R("CAPI_PFXSign", "T1 T2 T3 I4 I5", T),
                   R("CAPI_GetRtnCert", "", T),
                   R("CAPI_CertGetSerialNumber", "T1", T),
                   R("CAPI_CertGetSubject", "T1", T),
                   R("CAPI_CertGetIssuer", "T1", T),
                   R("CAPI_CertGetDigest", "T1", T),
                   R("CAPI_CertGetNotBefore", "T1", T),
                   R("CAPI_CertGetNotAfter", "T1", T),
                   R("CAPI_SetKeyBits", "I1", N),
                   R("CAPI_SetProviderName", "T1", N),
                   R("CAPI_SetProviderType", "I1", N),
                   R("CAPI_SetKeySpec", "I1", N),
                   R("CAPI_SetGenKeyFlags", "I1", N),
                   R("CAPI_SetHashAlgorithm", "I1", N),
                   As("CAPI_CreatePKCS10", "CreatePKCS10", "T1 #2048 #1", T),
                   As("CAPI_AcceptPKCS7", "AcceptPKCS7", "T1", N),
                   R("CAPI_ExportPKCS12", "T1 I2 I3 T4 T5 T6", N),
                   R("CAPI_Sign", "T1 T2 I3 I4", T),
                   Finalize(),
               });
  return rows;
}

std::vector<ExpectedRow> Pkcs11Rows() {
  std::vector<ExpectedRow> rows{
      Agent("GetAgentVersion"),
      Agent("GetVersion"),
      Agent("GetDllVersion"),
      Agent("GetDLLVersion"),
      R("GetErrorCode", "", N),
      R("GetErrorMsg", "", T),
      R("SetTokenType", "I1", N),
      As("SetTokenType2", "SetTokenType", "I1", N),
      R("GetCardType", "", N),
      R("GetCardStatus", "", N),
      R("Login", "T1 T2", N),
      As("DefaultPinCheck", "Login2", "P", N),
      R("Logout", "", N),
      R("SelectCert", "I1", N),
      R("GetCertFinger", "", T),
      As("GetSelectedCertFinger", "GetCertFinger", "", T),
      R("GetSelectedCertB64", "", T),
      R("GetSelectedCertSerial", "", T),
      R("GetSelectedCertSubject", "", T),
      R("GetSelectedCertIssuer", "", T),
      R("GetSelectedCertNotBefore", "", T),
      R("GetSelectedCertNotAfter", "", T),
      R("GetZELCPKICardInfo", "", N),
      R("GetZELCCardSN", "", T),
      R("GetZELCCardType", "", T),
      R("GetHiCertType", "", T),
      R("GetHiCertTailCitizenID", "", T),
      R("GetHiCertUniformOrganizationID", "", T),
      R("GetCardPriSec", "", T),
      R("SignPKCS7", "T1", N),
      R("SignPKCS7ByFile", "T1", N),
      R("GetPKCS7Data", "", T),
      R("SignPKCS7UTF8", "T1", N),
      R("SignPKCS7ByBigFile", "T1", N),
      R("GetGPKICardNo", "", T),
      R("readGPKIUserData", "T1 T2", N),
      R("getGPKIUserData", "", T),
      R("VerifyPKCS7", "T1", N),
      R("GetVerifiedContent", "", T),
      R("GetVerifiedCertB64", "", T),
      R("GetVerifiedCertSerial", "", T),
      R("GetVerifiedCertSubject", "", T),
      R("GetVerifiedCertIssuer", "", T),
      R("GetVerifiedCertNotBefore", "", T),
      R("GetVerifiedCertNotAfter", "", T),
      R("CertEncrypt", "T1 T2", N),
      R("GetCertEncryptedData", "", T),
      R("Hash", "T1 I2", N),
      R("HashFile", "T1 I2", N),
      R("GetHashedData", "", T),
      R("SymEncrypt", "T1 T2 S", N),
      R("SymDecrypt", "T1 T2 S", N),
      R("GetSymEncryptedData", "", T),
      R("GetSymDecryptedData", "", T),
      R("SignPKCS1", "T1", N),
      R("GetPKCS1Data", "", T),
      As("GetPKCS1SignData", "GetPKCS1Data", "", T),
      R("SignPkcs1Hashed", "T1 I2", N),
      R("MakePKCS10", "I1 I2 T3", N),
      R("GetBase64CSR", "", T),
      R("GetBase64MAC", "", T),
      R("ImportCert", "T1 T2", N),
      R("GetHiCertCaName", "", T),
      R("GetHiCertSubjectTypeCht", "", T),
      R("GetHiCertSubjectTypeEng", "", T),
      R("GetHiCertEntityOID", "", T),
      R("IFXSign", "T1 T2 T3 I4", N),
      R("GetIFXSignData", "", T),
      As("GetIfxSignData", "GetIFXSignData", "", T),
      R("IFXVerify", "T1", N),
      R("ICCardInsertCheck", "I1", N),
  };
  Append(rows, PdfRows());
  Append(rows, {
                   R("SetEncoding", "I1", N),
                   R("ChangeCardPasswd", "T1 T2 I3", N),
                   As("ChangePin", "ChangeCardPasswd", "T1 T2 #0", N),
                   R("GetCardSerial", "", T),
                   R("GetBasicData", "", T),
                   R("SignPKCS1ByFile", "T1", N),
                   R("LoginUI", "", N),
                   R("ClearExpiredCert", "", N),
                   R("AcceptPKCS7", "T1 I2", N),
                   R("SlotDetect", "", N),
                   Finalize(),
               });
  return rows;
}

// The ATM family's functions that the CARD table answers the same way.
std::vector<ExpectedRow> AtmFamilyRows() {
  return {
      R("ReadSN", "", N),
      R("Read1001", "", N),
      R("ReadCardNo", "", N),
      R("VerifyANPin", "T1", N),
      R("GenRandom", "", N),
      R("TermAuth", "T1 T2", N),
      R("UnlockANPin", "", N),
      R("ResetANPIN", "T1", N),
      R("ConnectCard", "", N),
      R("DisConnectCard", "", N),
      R("GetCardType", "", N),
      R("ClearCard", "", N),
      R("VerifyPin", "T1", N),
      R("GenerateTAC", "T1", N),
      R("VerifyServerResponse", "T1", N),
      R("TWNCH1", "T1 T2", N),
      R("TWNCH2", "T1 T2", N),
      R("TWNCH3", "T1 T2 T3 T4", N),
      R("FISC1", "T1 T2 T3 T4", N),
      R("FISC2", "T1 T2 T3 T4 T5", T),
      R("Get1001", "", T),
      R("GetRand", "", T),
      R("GetTAC", "", T),
      R("GetCardNo", "", T),
      R("GetErrorMsg", "", T),
      R("GetServerCode", "", T),
      R("GetServerAuth", "", N),
  };
}

std::vector<ExpectedRow> CardRows() {
  std::vector<ExpectedRow> rows{
      Agent("GetAgentVersion"),
      Agent("GetVersion"),
      As("GetDllVersion", "GetDllVersion", "", T),
      As("GetDLLVersion", "GetDllVersion", "", T),
      R("Unlock00CA", "", N),
      R("Unlock00C3", "", N),
      R("GetSN", "", ExpectedReply::SerialText),
  };
  Append(rows, AtmFamilyRows());
  Append(rows, {
                   R("GetErrorCode", "", N),
                   R("WriteCertMAC", "T1", N),
                   R("WriteEF8000", "T1", N),
                   R("ResetPIN", "T1", N),
                   R("VerrifyPIN", "T1", N),
                   R("UnlockKey", "T1", N),
                   R("MoveCert", "T1 T2", N),
                   R("ChangeANPin", "T1 T2", N),
                   R("ReadBinary", "", T),
                   R("ReadPKMAC", "", T),
                   R("ReadEF1001", "I1", T),
                   R("WriteEF1001", "I1 T2", N),
                   R("Read8000", "I1 T2", T),
                   R("Check", "", N),
                   R("GetCardStatus", "", N),
                   Finalize(),
               });
  return rows;
}

std::vector<ExpectedRow> AtmRows() {
  std::vector<ExpectedRow> rows{
      Agent("GetAgentVersion"),
      Agent("GetVersion"),
      As("GetDllVersion", "GetAtmDllVersion", "", T),
      As("GetDLLVersion", "GetAtmDllVersion", "", T),
      R("GetSN", "", T),
      R("GetAtmDllVersion", "", T),
  };
  Append(rows, AtmFamilyRows());
  rows.push_back(Finalize());
  return rows;
}

} // namespace

std::vector<std::string_view> ExpectedCall::Tokens() const {
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  while (start < arguments.size()) {
    const std::size_t end = std::min(arguments.find(' ', start), arguments.size());
    tokens.push_back(arguments.substr(start, end - start));
    start = end + 1;
  }
  return tokens;
}

int ExpectedCall::DecoratedBytes() const {
  return static_cast<int>(4 * Tokens().size());
}

const std::vector<ExpectedRow> &ExpectedRows(ModuleKind kind) {
  static const std::map<ModuleKind, std::vector<ExpectedRow>> kRows{
      {ModuleKind::Capi, CapiRows()},
      {ModuleKind::Pkcs11, Pkcs11Rows()},
      {ModuleKind::Card, CardRows()},
      {ModuleKind::Atm, AtmRows()},
  };
  return kRows.at(kind);
}

const std::vector<std::string_view> kSecretTakingFunctions{"Login",
                                                           "ChangeCardPasswd",
                                                           "ChangePin",
                                                           "VerifyANPin",
                                                           "VerifyPin",
                                                           "ResetANPIN",
                                                           "ResetPIN",
                                                           "VerrifyPIN",
                                                           "ChangeANPin",
                                                           "UnlockKey",
                                                           "ChangePfxPasswd",
                                                           "ChangePfxPasswdEx",
                                                           "QueryPfxInfo",
                                                           "ImportPfxToIE",
                                                           "ExportPfxFromIE",
                                                           "ExportMobileFromPfx",
                                                           "ExportMobileFromIE",
                                                           "CAPI_PFXSign",
                                                           "XMLCAPI_IFXSign",
                                                           "CAPI_ExportPKCS12",
                                                           "SymEncrypt",
                                                           "SymDecrypt",
                                                           "TermAuth"};

bool ExpectedToTakeSecret(std::string_view function) {
  return std::find(kSecretTakingFunctions.begin(), kSecretTakingFunctions.end(), function) !=
         kSecretTakingFunctions.end();
}

bool AnsweredByDispatcher(std::string_view function) {
  static constexpr std::array<std::string_view, 3> kNames{"GetServerAuth", "GetServerCode",
                                                          "VerifyServerResponse"};
  return std::find(kNames.begin(), kNames.end(), function) != kNames.end();
}

std::string ModuleSecretSettings() {
  return std::string("[ModuleSecrets]\nDefaultPin=") + kTestDefaultPinHex +
         "\nSymCipherConstant=" + kTestSymmetricConstantText + "\n";
}

} // namespace ostral::test
