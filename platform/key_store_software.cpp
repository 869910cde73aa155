#include <openssl/bio.h>
#include <openssl/pem.h>

#include "platform/key_store.h"
#include "platform/key_store_openssl.h"

namespace ostral {
namespace {

using keystore::EvpPkeyPtr;
using keystore::OpenSslFailure;

// The private key stays in memory for as long as the key is selected, as a
// key handle of the software provider does.
class SoftwareKey final : public StoredKey {
public:
  explicit SoftwareKey(EvpPkeyPtr key) : key_(std::move(key)) {}

  KeyResult<EcPublicPoint> PublicPoint() override { return keystore::PublicPointOf(key_.get()); }
  KeyResult<RawEcdsaSignature> SignHash(const Sha256Hash &hash) override {
    return keystore::SignHashWith(key_.get(), nullptr, nullptr, hash);
  }

private:
  EvpPkeyPtr key_;
};

class SoftwareKeyStore final : public keystore::KeyFileStore {
public:
  explicit SoftwareKeyStore(std::filesystem::path folder) : KeyFileStore(std::move(folder), ".pem") {}

  std::string_view providerName() const override { return kSoftwareProviderName; }

  KeyOutcome Create(std::string_view name) override {
    if (!IsValidKeyName(name))
      return keystore::InvalidName(name);
    if (KeyOutcome ready = PrepareFolder(); !ready.ok())
      return ready;
    const EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key)
      return keystore::Failure(OpenSslFailure("cannot generate a P-256 key"));
    const BioPtr out(BIO_new(BIO_s_secmem()));
    if (!out || PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
      return keystore::Failure(OpenSslFailure("cannot encode the key"));
    char *pem = nullptr;
    const long size = BIO_get_mem_data(out.get(), &pem);
    return WriteAtomically(name, std::string_view(pem, static_cast<size_t>(size)));
  }

  KeyResult<std::unique_ptr<StoredKey>> Open(std::string_view name) override {
    KeyResult<std::string> pem = ReadKeyFile(name);
    if (!pem.ok())
      return {pem.status, nullptr, std::move(pem.why)};
    EvpPkeyPtr key;
    {
      const BioPtr in(BIO_new_mem_buf(pem.value.data(), static_cast<int>(pem.value.size())));
      key.reset(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr);
    }
    OPENSSL_cleanse(pem.value.data(), pem.value.size());
    if (!key || !EVP_PKEY_is_a(key.get(), "EC"))
      return {KeyStatus::Failed, nullptr,
              OpenSslFailure("the key file of " + std::string(name) + " holds no EC key")};
    return {KeyStatus::Ok, std::make_unique<SoftwareKey>(std::move(key)), {}};
  }
};

} // namespace

KeyResult<std::shared_ptr<KeyStore>> OpenSoftwareKeyStore(const std::filesystem::path &folder) {
  return {KeyStatus::Ok, std::make_shared<SoftwareKeyStore>(folder), {}};
}

} // namespace ostral
