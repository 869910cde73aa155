#include <cstdlib>
#include <mutex>

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/provider.h>

#include "platform/key_store.h"
#include "platform/key_store_openssl.h"

namespace ostral {
namespace {

using keystore::EvpPkeyPtr;
using keystore::OpenSslFailure;

constexpr char kTctiVariable[] = "TPM2OPENSSL_TCTI";
constexpr char kTpmProperties[] = "provider=tpm2";
constexpr char kTpmKeyHeader[] = "-----BEGIN TSS2 PRIVATE KEY-----";

// The provider reads its TPM connection from the environment when it is
// loaded, and a TPM without a resource manager takes one connection at a
// time, so sessions are made one after the other.
std::mutex &TpmSessionMutex() {
  static std::mutex mutex;
  return mutex;
}

// Without the variable the provider probes for a TPM on its own and takes any
// simulator listening on localhost. The environment is changed only when the
// setting differs from it, as other threads may be reading it.
bool PointProviderAt(const std::string &tcti) {
  const char *current = std::getenv(kTctiVariable);
  return (current != nullptr && tcti == current) || ::setenv(kTctiVariable, tcti.c_str(), 1) == 0;
}

// The tpm2 provider in a library context of its own, connected to the TPM
// for as long as the session lives. Nothing of it outlives one operation, so
// a TPM that restarted in between is simply reached again.
class TpmSession {
public:
  static KeyResult<std::unique_ptr<TpmSession>> Open(const std::string &tcti) {
    auto session = std::unique_ptr<TpmSession>(new TpmSession());
    if (!PointProviderAt(tcti))
      return {KeyStatus::Failed, nullptr, std::string("cannot set ") + kTctiVariable};
    session->context_.reset(OSSL_LIB_CTX_new());
    if (!session->context_)
      return {KeyStatus::Failed, nullptr, OpenSslFailure("cannot make a library context")};
    session->standard_.reset(OSSL_PROVIDER_load(session->context(), "default"));
    if (!session->standard_)
      return {KeyStatus::Failed, nullptr, OpenSslFailure("cannot load the default provider")};
    session->tpm_.reset(OSSL_PROVIDER_load(session->context(), "tpm2"));
    if (!session->tpm_)
      return {KeyStatus::Failed, nullptr, OpenSslFailure("no TPM through " + tcti)};
    return {KeyStatus::Ok, std::move(session), {}};
  }

  TpmSession(const TpmSession &) = delete;
  TpmSession &operator=(const TpmSession &) = delete;

  OSSL_LIB_CTX *context() const { return context_.get(); }

  KeyResult<EvpPkeyPtr> Generate() const {
    const PkeyContextPtr generator(EVP_PKEY_CTX_new_from_name(context(), "EC", kTpmProperties));
    char group[] = "P-256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                                 OSSL_PARAM_construct_end()};
    EVP_PKEY *key = nullptr;
    if (!generator || EVP_PKEY_keygen_init(generator.get()) != 1 ||
        EVP_PKEY_CTX_set_params(generator.get(), params) != 1 ||
        EVP_PKEY_generate(generator.get(), &key) != 1)
      return {KeyStatus::Failed, nullptr, OpenSslFailure("the TPM made no P-256 key")};
    return {KeyStatus::Ok, EvpPkeyPtr(key), {}};
  }

  KeyResult<std::string> Encode(EVP_PKEY *key) const {
    const EncoderContextPtr encoder(OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_KEYPAIR, "PEM",
                                                                  "PrivateKeyInfo", kTpmProperties));
    unsigned char *data = nullptr;
    size_t size = 0;
    if (!encoder || OSSL_ENCODER_to_data(encoder.get(), &data, &size) != 1)
      return {KeyStatus::Failed, {}, OpenSslFailure("cannot encode the TPM key")};
    std::string text(reinterpret_cast<const char *>(data), size);
    OPENSSL_free(data);
    return {KeyStatus::Ok, std::move(text), {}};
  }

  // Loads the key into the TPM; it leaves the TPM again when freed.
  KeyResult<EvpPkeyPtr> Load(const std::string &keyFile) const {
    EVP_PKEY *key = nullptr;
    const DecoderContextPtr decoder(OSSL_DECODER_CTX_new_for_pkey(
        &key, "PEM", nullptr, "EC", OSSL_KEYMGMT_SELECT_KEYPAIR, context(), kTpmProperties));
    const auto *data = reinterpret_cast<const unsigned char *>(keyFile.data());
    size_t size = keyFile.size();
    if (!decoder || OSSL_DECODER_from_data(decoder.get(), &data, &size) != 1 || key == nullptr)
      return {KeyStatus::Failed, nullptr, OpenSslFailure("the TPM cannot load the key")};
    return {KeyStatus::Ok, EvpPkeyPtr(key), {}};
  }

private:
  TpmSession() : lock_(TpmSessionMutex()) {}

  // Members are released in reverse order: providers before their context,
  // the lock last.
  std::unique_lock<std::mutex> lock_;
  LibraryContextPtr context_;
  ProviderPtr standard_;
  ProviderPtr tpm_;
};

// A key file of the TPM store; the key is loaded for each operation because
// a TPM without a resource manager holds only three objects.
class TpmKey final : public StoredKey {
public:
  TpmKey(std::string tcti, std::string keyFile) : tcti_(std::move(tcti)), keyFile_(std::move(keyFile)) {}

  KeyResult<EcPublicPoint> PublicPoint() override {
    return WithLoadedKey<EcPublicPoint>(
        [](const TpmSession &, EVP_PKEY *key) { return keystore::PublicPointOf(key); });
  }

  KeyResult<RawEcdsaSignature> SignHash(const Sha256Hash &hash) override {
    return WithLoadedKey<RawEcdsaSignature>([&hash](const TpmSession &session, EVP_PKEY *key) {
      return keystore::SignHashWith(key, session.context(), kTpmProperties, hash);
    });
  }

private:
  template <typename T, typename Operation> KeyResult<T> WithLoadedKey(Operation operation) const {
    auto session = TpmSession::Open(tcti_);
    if (!session.ok())
      return {session.status, {}, std::move(session.why)};
    auto key = session.value->Load(keyFile_);
    if (!key.ok())
      return {key.status, {}, std::move(key.why)};
    return operation(*session.value, key.value.get());
  }

  std::string tcti_;
  std::string keyFile_;
};

class TpmKeyStore final : public keystore::KeyFileStore {
public:
  TpmKeyStore(std::filesystem::path folder, std::string tcti)
      : KeyFileStore(std::move(folder), ".tss2"), tcti_(std::move(tcti)) {}

  std::string_view providerName() const override { return kPlatformProviderName; }

  KeyOutcome Create(std::string_view name) override {
    if (!IsValidKeyName(name))
      return keystore::InvalidName(name);
    if (KeyOutcome ready = PrepareFolder(); !ready.ok())
      return ready;
    std::string keyFile;
    {
      auto session = TpmSession::Open(tcti_);
      if (!session.ok())
        return keystore::Failure(std::move(session.why));
      auto key = session.value->Generate();
      if (!key.ok())
        return keystore::Failure(std::move(key.why));
      auto encoded = session.value->Encode(key.value.get());
      if (!encoded.ok())
        return keystore::Failure(std::move(encoded.why));
      keyFile = std::move(encoded.value);
    }
    return WriteAtomically(name, keyFile);
  }

  KeyResult<std::unique_ptr<StoredKey>> Open(std::string_view name) override {
    KeyResult<std::string> keyFile = ReadKeyFile(name);
    if (!keyFile.ok())
      return {keyFile.status, nullptr, std::move(keyFile.why)};
    if (keyFile.value.rfind(kTpmKeyHeader, 0) != 0)
      return {KeyStatus::Failed, nullptr, "the key file of " + std::string(name) + " is not a TPM key"};
    return {KeyStatus::Ok, std::make_unique<TpmKey>(tcti_, std::move(keyFile.value)), {}};
  }

private:
  std::string tcti_;
};

} // namespace

KeyResult<std::shared_ptr<KeyStore>> OpenPlatformKeyStore(const std::filesystem::path &folder,
                                                          const std::string &tcti) {
  const auto probe = TpmSession::Open(tcti);
  if (!probe.ok())
    return {probe.status, nullptr, probe.why};
  return {KeyStatus::Ok, std::make_shared<TpmKeyStore>(folder, tcti), {}};
}

} // namespace ostral
