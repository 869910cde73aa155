#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace ostral {

// The provider names a page chooses between; they are also written to the log.
inline constexpr char kPlatformProviderName[] = "Microsoft Platform Crypto Provider";
inline constexpr char kSoftwareProviderName[] = "Microsoft Software Key Storage Provider";
inline constexpr char kDefaultTpmTcti[] = "device:/dev/tpmrm0";

// Key names become file names: only ASCII letters, digits, ".", "_" and "-",
// at most kMaxKeyNameLength of them, and never "." or "..".
inline constexpr size_t kMaxKeyNameLength = 200;
bool IsValidKeyName(std::string_view name);

// Uncompressed P-256 point without its 04 prefix: X then Y, 32 bytes each.
using EcPublicPoint = std::array<uint8_t, 64>;
// Raw ECDSA signature: r then s, 32 bytes each, big-endian, zero-padded.
using RawEcdsaSignature = std::array<uint8_t, 64>;
using Sha256Hash = std::array<uint8_t, 32>;

enum class KeyStatus { Ok, NotFound, Failed };

template <typename T> struct KeyResult {
  KeyStatus status = KeyStatus::Failed;
  T value{};
  std::string why; // for the log when status is not Ok
  bool ok() const { return status == KeyStatus::Ok; }
};

struct KeyOutcome {
  KeyStatus status = KeyStatus::Failed;
  std::string why;
  bool ok() const { return status == KeyStatus::Ok; }
};

// One persisted ECDSA P-256 key of a store, opened by name. The private key
// stays with the back end; the TPM back end loads it for each operation.
class StoredKey {
public:
  virtual ~StoredKey() = default;
  StoredKey(const StoredKey &) = delete;
  StoredKey &operator=(const StoredKey &) = delete;

  virtual KeyResult<EcPublicPoint> PublicPoint() = 0;
  virtual KeyResult<RawEcdsaSignature> SignHash(const Sha256Hash &hash) = 0;

protected:
  StoredKey() = default;
};

// An opened key storage back end: one folder of key files, shared by every
// user of the machine.
class KeyStore {
public:
  virtual ~KeyStore() = default;
  KeyStore(const KeyStore &) = delete;
  KeyStore &operator=(const KeyStore &) = delete;

  virtual std::string_view providerName() const = 0;
  const std::filesystem::path &folder() const { return folder_; }

  // NotFound when no key of that name exists (or the name is not valid).
  virtual KeyOutcome Exists(std::string_view name) = 0;
  virtual KeyOutcome Delete(std::string_view name) = 0;
  // Generates a new key and persists it atomically under the name.
  virtual KeyOutcome Create(std::string_view name) = 0;
  virtual KeyResult<std::unique_ptr<StoredKey>> Open(std::string_view name) = 0;

protected:
  explicit KeyStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

private:
  std::filesystem::path folder_;
};

// The software store: one PEM PKCS#8 file per key in folder.
KeyResult<std::shared_ptr<KeyStore>> OpenSoftwareKeyStore(const std::filesystem::path &folder);
// The TPM 2.0 store reached through tcti: one TSS2 key file per key in folder.
// Fails when the TPM does not answer.
KeyResult<std::shared_ptr<KeyStore>> OpenPlatformKeyStore(const std::filesystem::path &folder,
                                                          const std::string &tcti);

} // namespace ostral
