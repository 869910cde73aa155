#include "support/local_certificates.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <memory>
#include <span>

#include "support/byte_buffer.h"
#include "support/openssl_handles.h"

namespace ostral::provision {
namespace {

using Key = PkeyPtr;
using Certificate = X509Ptr;
using Bio = BioPtr;
using BigNumber = BigNumberPtr;

// 825 days is the longest server certificate lifetime that every browser and
// platform accepts, even under a locally trusted CA. The CA lives as long as
// its only leaf, since it can sign nothing after provisioning.
constexpr long kValidDays = 825;
// Allows for a clock that runs a little behind the provisioning machine's.
constexpr long kBackdateSeconds = 3600;

struct Extension {
  int nid;
  const char *value;
};

constexpr std::array kCaExtensions{
    Extension{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
    Extension{NID_key_usage, "critical,keyCertSign,cRLSign"},
    Extension{NID_subject_key_identifier, "hash"},
    Extension{NID_name_constraints, "critical,permitted;DNS:localhost,permitted;IP:127.0.0.1/255.255.255.255,"
                                    "permitted;IP:::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
};

constexpr std::array kLeafExtensions{
    Extension{NID_basic_constraints, "critical,CA:FALSE"},
    // An ECDSA key signs the handshake; it never enciphers a key.
    Extension{NID_key_usage, "critical,digitalSignature"},
    Extension{NID_ext_key_usage, "serverAuth"},
    Extension{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1"},
    Extension{NID_subject_key_identifier, "hash"},
    Extension{NID_authority_key_identifier, "keyid:always"},
};

std::string OpenSslReason(const char *step) {
  std::array<char, 256> text{};
  ERR_error_string_n(ERR_get_error(), text.data(), text.size());
  return std::string(step) + ": " + text.data();
}

bool SetRandomSerial(X509 *certificate) {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    return false;
  bytes[0] &= 0x7F; // a positive serial
  bytes[0] |= 0x01; // with no leading zero byte
  const BigNumber serial(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  return serial && BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate)) != nullptr;
}

bool SetCommonName(X509 *certificate, const char *commonName) {
  X509_NAME *name = X509_get_subject_name(certificate);
  return X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char *>("Ostral45"), -1, -1, 0) == 1 &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char *>(commonName), -1, -1, 0) == 1;
}

bool AddExtensions(X509 *certificate, X509 *issuer, std::span<const Extension> extensions) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  for (const auto &extension : extensions) {
    X509_EXTENSION *made = X509V3_EXT_conf_nid(nullptr, &context, extension.nid, extension.value);
    const bool added = made != nullptr && X509_add_ext(certificate, made, -1) == 1;
    X509_EXTENSION_free(made);
    if (!added)
      return false;
  }
  return true;
}

// A certificate for `subjectKey`, issued by `issuer` (itself when null) and
// signed with `signingKey`.
Certificate MakeCertificate(EVP_PKEY *subjectKey, const char *commonName, X509 *issuer, EVP_PKEY *signingKey,
                            std::span<const Extension> extensions, std::string &error) {
  Certificate certificate(X509_new());
  X509 *self = certificate.get();
  const bool made = self != nullptr && X509_set_version(self, X509_VERSION_3) == 1 && SetRandomSerial(self) &&
                    X509_gmtime_adj(X509_getm_notBefore(self), -kBackdateSeconds) != nullptr &&
                    X509_gmtime_adj(X509_getm_notAfter(self), kValidDays * 24 * 3600) != nullptr &&
                    SetCommonName(self, commonName) && X509_set_pubkey(self, subjectKey) == 1 &&
                    X509_set_issuer_name(self, X509_get_subject_name(issuer ? issuer : self)) == 1 &&
                    AddExtensions(self, issuer ? issuer : self, extensions) &&
                    X509_sign(self, signingKey, EVP_sha256()) > 0;
  if (!made) {
    error = OpenSslReason(commonName);
    return Certificate();
  }
  return certificate;
}

std::optional<std::string> BioText(BIO *bio) {
  char *data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  if (size <= 0)
    return std::nullopt;
  return std::string(data, static_cast<size_t>(size));
}

std::optional<std::string> CertificateDer(X509 *certificate) {
  const Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || i2d_X509_bio(bio.get(), certificate) != 1)
    return std::nullopt;
  return BioText(bio.get());
}

std::optional<std::string> CertificatePem(X509 *certificate) {
  const Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1)
    return std::nullopt;
  return BioText(bio.get());
}

std::optional<std::string> KeyPkcs8Der(EVP_PKEY *key) {
  const Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || i2d_PKCS8PrivateKey_bio(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return std::nullopt;
  return BioText(bio.get());
}

} // namespace

std::optional<LocalCertificates> MakeLocalCertificates(std::string &error) {
  // The CA key never leaves this function: once the leaf is signed nothing
  // can be signed by this CA again.
  const Key caKey(EVP_EC_gen("P-256"));
  // A P-256 leaf: its handshake signature costs a fraction of RSA-2048's,
  // and every supported browser takes it.
  const Key leafKey(EVP_EC_gen("P-256"));
  if (!caKey || !leafKey) {
    error = OpenSslReason("key generation");
    return std::nullopt;
  }
  const Certificate ca =
      MakeCertificate(caKey.get(), "Ostral45 localhost CA", nullptr, caKey.get(), kCaExtensions, error);
  if (!ca)
    return std::nullopt;
  const Certificate leaf =
      MakeCertificate(leafKey.get(), "localhost", ca.get(), caKey.get(), kLeafExtensions, error);
  if (!leaf)
    return std::nullopt;

  auto leafDer = CertificateDer(leaf.get());
  auto keyDer = KeyPkcs8Der(leafKey.get());
  auto caPem = CertificatePem(ca.get());
  if (!leafDer || !keyDer || !caPem) {
    error = OpenSslReason("encoding");
    return std::nullopt;
  }
  return LocalCertificates{std::move(*leafDer), std::move(*keyDer), std::move(*caPem)};
}

std::optional<std::string> MakeServerCodeKey() {
  std::array<uint8_t, 32> key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
    return std::nullopt;
  return HexUpper(key.data(), key.size());
}

} // namespace ostral::provision
