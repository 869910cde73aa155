#include "modules/capi/capi_table.h"

#include <vector>

#include "modules/function_table.h"
#include "modules/library_rows.h"
#include "support/byte_buffer.h"
#include "support/text.h"

namespace ostral {
namespace {

constexpr ReplyKind N = ReplyKind::Number;
constexpr ReplyKind T = ReplyKind::Text;

// The answer of SelectSignerExOrder when the order text is empty or holds a
// character other than a digit.
constexpr int32_t kBadSignerOrder = 5005;
constexpr char16_t kNoFileDigest[] = u"HashFile 未傳回檔案雜湊值, 無法簽章";

CallReply SelectSignerExOrder(const FunctionRow &row, const RowCall &call);
CallReply SignPkcs7ByBigFile(const FunctionRow &row, const RowCall &call);

constexpr FunctionRow kCapiRows[] = {
    // Errors and environment
    Row("GetErrorCode", 0, {}, N),
    Row("GetErrorMsg", 0, {}, T),
    Row("GetCapiErrorCode", 0, {}, N),
    Row("GetCapiErrorMsg", 0, {}, T),
    Row("GetMacAddress", 0, {}, T),
    Row("GetOSName", 0, {}, T),
    Row("GetUserHomePath", 0, {}, T),
    Row("GetUrl", 0, {}, T),
    Row("GetPortEx", 0, {}, N),
    Row("FireFoxCom", 0, {}, N),
    Row("SetCommunityType", 4, {Int(1)}, N),
    // Hashing, key generation and certificate requests
    Row("Hash", 8, {Text(1), Int(2)}, T),
    Row("HashFile", 8, {Text(1), Int(2)}, T),
    Row("SetProviderName", 4, {Text(1)}, N),
    Row("CreatePKCS10", 12, {Text(1), Int(2), Int(3)}, T),
    Row("CreatePKCS10Pair", 12, {Text(1), Int(2), Int(3)}, N),
    Row("CreateEccPKCS10", 8, {Text(1), Int(2)}, T),
    Row("AcceptPKCS7Ecc", 4, {Text(1)}, N),
    Row("GetCsrForSign", 0, {}, T),
    Row("GetCsrForEncrypt", 0, {}, T),
    Row("AcceptPKCS7", 4, {Text(1)}, N),
    // PFX files and the user certificate store
    Row("SetDefaultPfxFileName", 4, {Text(1)}, N),
    Row("PresetPasswdLengthRange", 8, {Int(1), Int(2)}, N),
    Row("ChangePfxPasswd", 20, {Text(1), Text(2), Text(3), Text(4), Int(5)}, N),
    Row("ChangePfxPasswdEx", 20, {Text(1), Text(2), Text(3), Text(4), Int(6)}, N),
    Row("QueryPfxInfo", 20, {Text(1), Text(2), Text(3), Int(4), Int(5)}, N),
    Row("ImportPfxToIE", 20, {Text(1), Text(2), Text(3), Int(4), Int(5)}, N),
    Row("GetImportedPfxFilePath", 0, {}, T),
    Row("GetImportedPfxFileName", 0, {}, T),
    Row("ExportPfxFromIE", 20, {Text(1), Text(2), Text(3), Int(4), Int(5)}, N),
    Row("ExportMobileFromPfx", 20, {Text(1), Text(2), Text(3), Int(4), Int(5)}, T),
    Row("ExportMobileFromIE", 16, {Text(1), Text(2), Int(3), Int(4)}, T),
    Row("GetExportedPfxFilePath", 0, {}, T),
    Row("GetExportedPfxFileName", 0, {}, T),
    // Signer selection and signing
    Row("SelectSigner", 12, {Text(1), Int(2), Int(3)}, N),
    Row("SelectSignerEx", 28, {Text(1), Text(2), Text(3), Text(4), Text(5), Int(6), Int(7)}, N),
    SpecialRow("SelectSignerExOrder", "SelectSignerExOrder", 4, N, &SelectSignerExOrder),
    Row("SelectSignerEx2", 28, {Text(1), Text(2), Text(3), Int(4), Text(5), Int(6), Int(7)}, N),
    Row("SelectSignerTSE", 8, {Text(1), Int(2)}, N),
    Row("GetSignerPfxFilePath", 0, {}, T),
    Row("GetSignerPfxFileName", 0, {}, T),
    Row("SignPkcs1", 8, {Text(1), Int(2)}, T),
    Row("SignPkcs7", 8, {Text(1), Int(2)}, T),
    Row("SignPkcs1Hashed", 8, {Text(1), Int(2)}, T),
    Row("SignPkcs7Hashed", 8, {Text(1), Int(2)}, T),
    SpecialRow("SignPKCS7ByBigFile", "HashFile", 8, T, &SignPkcs7ByBigFile),
    // Selected certificate
    Row("GetCertB64", 0, {}, T),
    Row("GetCertSubject", 0, {}, T),
    Row("GetCertSubjectCN", 0, {}, T),
    Row("GetCertIssuer", 0, {}, T),
    Row("GetCertSerial", 0, {}, T),
    Row("GetCertNotBefore", 0, {}, T),
    Row("GetCertNotAfter", 0, {}, T),
    Row("GetCertFinger", 0, {}, T),
    Row("GetCertKeyUsage", 0, {}, N),
    // Encryption
    Row("SymEncrypt", 16, {Text(1), Text(2), Int(3), Int(4)}, T),
    Row("SymDecrypt", 16, {Text(1), Text(2), Int(3), Int(4)}, T),
    Row("CertEncryptPkcs7", 16, {Text(1), Text(2), Int(3), Int(4)}, T),
    Row("CertDecryptPkcs7", 8, {Text(1), Int(2)}, T),
    // Certificates of the user's store, by index
    Row("GetIECertCount", 0, {}, N),
    Row("GetIECertSerial", 4, {Int(1)}, T),
    Row("GetIECertCommonName", 4, {Int(1)}, T),
    Row("GetIECertSubject", 4, {Int(1)}, T),
    Row("GetIECertIssuer", 4, {Int(1)}, T),
    Row("GetIECertNotBefore", 4, {Int(1)}, T),
    Row("GetIECertNotAfter", 4, {Int(1)}, T),
    Row("GetIECertFinger", 4, {Int(1)}, T),
    Row("DeleteIECert", 4, {Int(1)}, N),
    // The CAPI_ family
    Row("XMLCAPI_IFXSign", 24, {Text(1), Text(2), Text(3), Text(4), Int(5), Int(6)}, T),
    Row("CAPI_PFXSign", 20, {Text(1), Text(2), Text(3), Int(4), Int(5)}, T),
    Row("CAPI_GetRtnCert", 0, {}, T),
    Row("CAPI_CertGetSerialNumber", 4, {Text(1)}, T),
    Row("CAPI_CertGetSubject", 4, {Text(1)}, T),
    Row("CAPI_CertGetIssuer", 4, {Text(1)}, T),
    Row("CAPI_CertGetDigest", 4, {Text(1)}, T),
    Row("CAPI_CertGetNotBefore", 4, {Text(1)}, T),
    Row("CAPI_CertGetNotAfter", 4, {Text(1)}, T),
    Row("CAPI_SetKeyBits", 4, {Int(1)}, N),
    Row("CAPI_SetProviderName", 4, {Text(1)}, N),
    Row("CAPI_SetProviderType", 4, {Int(1)}, N),
    Row("CAPI_SetKeySpec", 4, {Int(1)}, N),
    Row("CAPI_SetGenKeyFlags", 4, {Int(1)}, N),
    Row("CAPI_SetHashAlgorithm", 4, {Int(1)}, N),
    RowAs("CAPI_CreatePKCS10", "CreatePKCS10", 12, {Text(1), Fixed(2048), Fixed(1)}, T),
    RowAs("CAPI_AcceptPKCS7", "AcceptPKCS7", 4, {Text(1)}, N),
    Row("CAPI_ExportPKCS12", 24, {Text(1), Int(2), Int(3), Text(4), Text(5), Text(6)}, N),
    Row("CAPI_Sign", 16, {Text(1), Text(2), Int(3), Int(4)}, T),
};
static_assert(RowsAreConsistent(kCapiRows));

uint8_t HexPairValue(std::string_view pair) {
  unsigned value = 0;
  for (char digit : pair) {
    const int digitValue = HexDigitValue(digit);
    if (digitValue < 0) {
      break;
    }
    value = value * 16 + static_cast<unsigned>(digitValue);
  }
  return static_cast<uint8_t>(value & 0xFFU);
}

// Hexadecimal text read two characters at a time from the start, each pair
// (or a last single character) as a hexadecimal number up to its first
// non-hex character, keeping its low byte: the form of the module's file
// digests.
std::vector<uint8_t> HexPairBytes(std::string_view hex) {
  std::vector<uint8_t> bytes;
  bytes.reserve((hex.size() + 1) / 2);
  for (std::size_t start = 0; start < hex.size(); start += 2) {
    bytes.push_back(HexPairValue(hex.substr(start, 2)));
  }
  return bytes;
}

// The page's order text as one integer per digit; nullopt when it is empty or
// holds anything but the digits 0..9.
std::optional<std::vector<int32_t>> SignerOrderDigits(std::u16string_view order) {
  if (order.empty()) {
    return std::nullopt;
  }
  std::vector<int32_t> digits;
  digits.reserve(order.size());
  for (char16_t unit : order) {
    if (unit < u'0' || unit > u'9') {
      return std::nullopt;
    }
    digits.push_back(unit - u'0');
  }
  return digits;
}

CallReply SelectSignerExOrder(const FunctionRow &row, const RowCall &call) {
  const ModuleBinding *binding = call.service.binding();
  if (!call.service.ready() || binding == nullptr) {
    return NotReadyReply(row.reply);
  }
  void *entry = binding->Resolve(row.exportName, row.argumentBytes);
  if (entry == nullptr) {
    return NumberReply(call, std::nullopt);
  }
  const std::optional<std::vector<int32_t>> digits = SignerOrderDigits(call.slots[1]);
  if (!digits) {
    return NumberReply(call, kBadSignerOrder);
  }
  return NumberReply(call, ExportEntryAs<int32_t (*)(const int32_t *)>(entry)(digits->data()));
}

// The module hashes the file itself; the agent turns the hexadecimal digest
// into Base64 and has the module sign that hash. Without a digest there is
// nothing to sign: a signature over an empty hash is no answer.
CallReply SignPkcs7ByBigFile(const FunctionRow &row, const RowCall &call) {
  const ModuleBinding *binding = call.service.binding();
  if (!call.service.ready() || binding == nullptr) {
    return NotReadyReply(row.reply);
  }
  const int32_t hashAlgorithm = WcsToL(call.slots[2]);
  const int32_t signFlags = WcsToL(call.slots[3]);
  const ExportArgument hashArguments[] = {call.slots[1].c_str(), hashAlgorithm};
  const std::u16string digest =
      CallTextExport(*binding, row.exportName, row.argumentBytes, hashArguments).value_or(std::u16string());
  if (digest.empty()) {
    return ReplyText(-1, kNoFileDigest);
  }
  const std::vector<uint8_t> digestBytes = HexPairBytes(NarrowUnits(digest));
  const std::u16string hashBase64 = WidenBytes(Base64Encode(digestBytes.data(), digestBytes.size()));
  const ExportArgument signArguments[] = {hashBase64.c_str(), signFlags};
  return TextReply(call, CallTextExport(*binding, "SignPkcs7Hashed", 8, signArguments));
}

constexpr std::span<const FunctionRow> kCapiParts[] = {kLibraryAgentRows, kCapiRows, kPdfRows};
constexpr FunctionTable kCapiTable{kCapiParts, CallCodeRule::ServiceReady};

} // namespace

CallReply CapiCall(ModuleService &service, const CallSlots &slots, const ModuleCallContext &context) {
  return CallTableFunction(kCapiTable, service, slots, context);
}

} // namespace ostral
