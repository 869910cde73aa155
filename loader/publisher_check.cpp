#include "loader/publisher_check.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include "loader/appended_signature.h"
#include "loader/authenticode.h"
#include "loader/der_reader.h"
#include "modules/module_kinds.h"
#include "support/byte_buffer.h"
#include "support/ini_profile.h"
#include "support/openssl_handles.h"
#include "support/per_user_files.h"
#include "support/settings.h"

namespace ostral {
namespace {

constexpr std::array<std::string_view, 3> kTrustedIssuerNames{"Symantec Class", "DigiCert Global Root",
                                                              "GlobalSign"};

constexpr std::array kDisplayNameAttributes{NID_commonName, NID_organizationalUnitName, NID_organizationName,
                                            NID_pkcs9_emailAddress};

constexpr char kSpcIndirectDataOid[] = "1.3.6.1.4.1.311.2.1.4";

// Clears OpenSSL's per-thread error queue on the way out, so that failures
// here never surface in another component's error checks on this thread.
struct ErrorQueueGuard {
  ErrorQueueGuard() = default;
  ~ErrorQueueGuard() { ERR_clear_error(); }
  ErrorQueueGuard(const ErrorQueueGuard &) = delete;
  ErrorQueueGuard &operator=(const ErrorQueueGuard &) = delete;
};

X509StorePtr LoadTrustedRoots(const std::filesystem::path &agentDir) {
  X509StorePtr store(X509_STORE_new());
  if (!store)
    return nullptr;
  const std::filesystem::path bundle = agentDir / kPublisherRootsFile;
  std::error_code error;
  const bool loaded = std::filesystem::exists(bundle, error)
                          ? X509_STORE_load_file(store.get(), bundle.c_str()) == 1
                          : X509_STORE_set_default_paths(store.get()) == 1;
  return loaded ? std::move(store) : nullptr;
}

bool ChainReachesTrustedRoot(X509 *signer, STACK_OF(X509) * untrusted, X509_STORE *roots) {
  X509StoreContextPtr context(X509_STORE_CTX_new());
  if (!context || X509_STORE_CTX_init(context.get(), roots, signer, untrusted) != 1)
    return false;
  // The chain itself is checked for any use; the signer's own extensions are
  // then held to code signing.
  X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_ANY);
  return X509_verify_cert(context.get()) == 1;
}

bool AllowsCodeSigning(X509 *signer) {
  const uint32_t flags = X509_get_extension_flags(signer);
  if ((flags & EXFLAG_XKUSAGE) != 0 &&
      (X509_get_extended_key_usage(signer) & (XKU_CODE_SIGN | XKU_ANYEKU)) == 0)
    return false;
  return (flags & EXFLAG_KUSAGE) == 0 || (X509_get_key_usage(signer) & KU_DIGITAL_SIGNATURE) != 0;
}

// "%02x " per byte of the serial number's encoding, most significant first.
void WriteSerialNumberLine(X509 *signer) {
  unsigned char *der = nullptr;
  const int length = i2d_ASN1_INTEGER(X509_get0_serialNumber(signer), &der);
  if (length <= 0)
    return;
  std::string line = "Serial Number: ";
  if (const auto integer = ReadDerElement({der, static_cast<size_t>(length)}, kDerInteger)) {
    for (const uint8_t byte : integer->contents) {
      std::array<char, 4> text{};
      std::snprintf(text.data(), text.size(), "%02x ", byte);
      line += text.data();
    }
  }
  OPENSSL_free(der);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

bool AcceptSigner(X509 *signer, STACK_OF(X509) * untrusted, X509_STORE *roots) {
  if (signer == nullptr || !ChainReachesTrustedRoot(signer, untrusted, roots) || !AllowsCodeSigning(signer))
    return false;
  WriteSerialNumberLine(signer);
  const auto issuer = SimpleDisplayName(X509_get_issuer_name(signer));
  return issuer && IsTrustedIssuerName(*issuer) &&
         SimpleDisplayName(X509_get_subject_name(signer)).has_value();
}

BioPtr ReadOnlyBio(std::span<const uint8_t> bytes) {
  if (bytes.size() > static_cast<size_t>(INT_MAX))
    return nullptr;
  return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// Every kind's first name in row order, then the further ones: the order the
// names have always been listed in.
std::vector<std::string> ModuleNameFragments() {
  std::vector<std::string> names;
  for (size_t rank = 0; rank < std::tuple_size_v<decltype(ModuleKindInfo::publisherNames)>; ++rank)
    for (const ModuleKindInfo &info : kModuleKinds)
      if (!info.publisherNames[rank].empty())
        names.emplace_back(info.publisherNames[rank]);
  return names;
}

bool IsSpcIndirectData(const ASN1_OBJECT *type) {
  std::array<char, 64> text{};
  const int length = OBJ_obj2txt(text.data(), static_cast<int>(text.size()), type, 1);
  return length > 0 && std::string_view(text.data()) == kSpcIndirectDataOid;
}

// The SpcIndirectDataContent SEQUENCE, whole, from the signature's content.
std::span<const uint8_t> IndirectDataOf(PKCS7 *signature) {
  if (OBJ_obj2nid(signature->type) != NID_pkcs7_signed || signature->d.sign == nullptr)
    return {};
  const PKCS7 *content = signature->d.sign->contents;
  if (content == nullptr || !IsSpcIndirectData(content->type) || content->d.other == nullptr ||
      content->d.other->type != V_ASN1_SEQUENCE || content->d.other->value.sequence == nullptr)
    return {};
  const ASN1_STRING *sequence = content->d.other->value.sequence;
  return {ASN1_STRING_get0_data(sequence), static_cast<size_t>(ASN1_STRING_length(sequence))};
}

bool ImageDigestMatches(std::span<const uint8_t> file, const PeSignatureLayout &layout,
                        const SpcIndirectData &indirect) {
  const auto digest = PeImageDigest(file, layout, ImageDigestAlgorithm(indirect.algorithm));
  return digest && digest->size() == indirect.digest.size() &&
         CRYPTO_memcmp(digest->data(), indirect.digest.data(), digest->size()) == 0;
}

bool VerifyAuthenticode(std::span<const uint8_t> file, X509_STORE *roots) {
  const auto layout = ParseAuthenticode(file);
  if (!layout || layout->pkcs7.size() > static_cast<size_t>(LONG_MAX))
    return false;
  const unsigned char *cursor = layout->pkcs7.data();
  Pkcs7Ptr signature(d2i_PKCS7(nullptr, &cursor, static_cast<long>(layout->pkcs7.size())));
  if (!signature)
    return false;
  const auto indirect = ParseSpcIndirectData(IndirectDataOf(signature.get()));
  if (!indirect || !ImageDigestMatches(file, *layout, *indirect) ||
      sk_PKCS7_SIGNER_INFO_num(PKCS7_get_signer_info(signature.get())) != 1)
    return false;
  BioPtr content = ReadOnlyBio(indirect->signedContent);
  if (!content || PKCS7_verify(signature.get(), nullptr, nullptr, content.get(), nullptr,
                               PKCS7_NOVERIFY | PKCS7_BINARY) != 1)
    return false;
  X509ViewStackPtr signers(PKCS7_get0_signers(signature.get(), nullptr, 0));
  if (!signers || sk_X509_num(signers.get()) != 1)
    return false;
  return AcceptSigner(sk_X509_value(signers.get(), 0), signature->d.sign->cert, roots);
}

bool VerifyAppendedSignature(std::span<const uint8_t> file, X509_STORE *roots) {
  const auto parts = SplitAppendedSignature(file);
  if (!parts)
    return false;
  const unsigned char *cursor = parts->signature.data();
  CmsPtr signature(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(parts->signature.size())));
  if (!signature || cursor != parts->signature.data() + parts->signature.size() ||
      OBJ_obj2nid(CMS_get0_type(signature.get())) != NID_pkcs7_signed ||
      CMS_is_detached(signature.get()) != 1)
    return false;
  BioPtr content = ReadOnlyBio(parts->content);
  if (!content || CMS_verify(signature.get(), nullptr, nullptr, content.get(), nullptr,
                             CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1)
    return false;
  X509ViewStackPtr signers(CMS_get0_signers(signature.get()));
  if (!signers || sk_X509_num(signers.get()) != 1)
    return false;
  X509StackPtr certificates(CMS_get1_certs(signature.get()));
  return AcceptSigner(sk_X509_value(signers.get(), 0), certificates.get(), roots);
}

} // namespace

bool CheckPublisher(const std::filesystem::path &file, const std::filesystem::path &agentDir) {
  const ErrorQueueGuard clearErrors;
  const auto bytes = ByteBuffer::ReadRegularFile(file);
  return bytes && CheckPublisherBytes(bytes->bytes(), agentDir);
}

bool CheckPublisherBytes(std::span<const uint8_t> file, const std::filesystem::path &agentDir) {
  const ErrorQueueGuard clearErrors;
  const X509StorePtr roots = LoadTrustedRoots(agentDir);
  return roots && VerifyPublisherSignature(file, roots.get());
}

bool VerifyPublisherSignature(std::span<const uint8_t> file, X509_STORE *roots) {
  return IsPeFile(file) ? VerifyAuthenticode(file, roots) : VerifyAppendedSignature(file, roots);
}

std::vector<std::string> PublisherCheckedNames(const std::filesystem::path &agentDir) {
  std::vector<std::string> names = ModuleNameFragments();
  const IniProfile settings(SettingsFileToRead(agentDir));
  for (int i = 1; i <= kConfiguredNameCount; ++i) {
    const auto name = settings.ReadString(kPublisherNamesSection, "Name" + std::to_string(i));
    if (name && !name->empty())
      names.push_back(*name);
  }
  return names;
}

std::optional<std::string> SimpleDisplayName(const X509_NAME *name) {
  if (name == nullptr)
    return std::nullopt;
  for (const int attribute : kDisplayNameAttributes) {
    const int index = X509_NAME_get_index_by_NID(name, attribute, -1);
    if (index < 0)
      continue;
    unsigned char *utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
    if (length < 0)
      return std::nullopt;
    std::string text(reinterpret_cast<const char *>(utf8), static_cast<size_t>(length));
    OPENSSL_free(utf8);
    return text;
  }
  return std::nullopt;
}

bool IsTrustedIssuerName(std::string_view displayName) {
  return std::any_of(kTrustedIssuerNames.begin(), kTrustedIssuerNames.end(),
                     [displayName](std::string_view fragment) {
                       return displayName.find(fragment) != std::string_view::npos;
                     });
}

} // namespace ostral
