#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/key_store.h"
#include "support/log_writer.h"

namespace ostral {

// Result codes of the key service operations; they reach the page as the
// number of "||0||result||".
namespace tpm_result {
inline constexpr int32_t kOk = 0;
inline constexpr int32_t kNotReady = -1;
inline constexpr int32_t kPlatformNotAllowed = 1001;
inline constexpr int32_t kOutOfMemory = 1003;
inline constexpr int32_t kProviderUnavailable = 2003;
inline constexpr int32_t kKeyCreation = 2004;
inline constexpr int32_t kNoKey = 2005;
} // namespace tpm_result

// The settings of the key service, section "TpmKeyStore" of setting.ini
// (read, never written back).
inline constexpr char kTpmSettingsSection[] = "TpmKeyStore";
inline constexpr char kKeyStoreFolderKey[] = "KeyStoreFolder";
inline constexpr char kTctiKey[] = "TCTI";
inline constexpr char kPlatformAllowedKey[] = "PlatformAllowed";
inline constexpr char kDefaultKeyStoreFolder[] = "/var/lib/ostral45/keys";
// One key folder per back end below the key-store folder.
inline constexpr char kSoftwareKeyFolder[] = "software";
inline constexpr char kPlatformKeyFolder[] = "tpm";

struct TpmServiceSettings {
  std::filesystem::path keyStoreFolder = kDefaultKeyStoreFolder;
  std::string tcti = kDefaultTpmTcti;
  bool platformAllowed = false;
};

// A relative key-store folder is taken from agentDir.
TpmServiceSettings ReadTpmServiceSettings(const std::filesystem::path &agentDir);

// The device key of a page: the chosen key store back end, the selected key
// and the Base64 texts of its public key and of the last signature. One per
// TPM module service; its operations may be called from any thread.
class TpmKeyService {
public:
  explicit TpmKeyService(TpmServiceSettings settings);
  ~TpmKeyService();
  TpmKeyService(const TpmKeyService &) = delete;
  TpmKeyService &operator=(const TpmKeyService &) = delete;

  bool platformAllowed() const { return settings_.platformAllowed; }
  std::string publicKeyText() const;
  std::string signatureText() const;

  // 0 chooses the TPM (only where allowed), anything else the software store.
  int32_t SetProvider(int32_t choice, LogWriter &log);
  // Creates (replacing) a named P-256 key; the selected key is unchanged.
  int32_t GenEccKey(std::u16string_view name, LogWriter &log);
  // Selects a key and fills publicKeyText.
  int32_t SelectSigner(std::u16string_view name, LogWriter &log);
  // Signs the SHA-256 hash of the data's UTF-8 bytes with the selected key
  // and fills signatureText.
  int32_t Sign(std::u16string_view data, LogWriter &log);

private:
  int32_t OpenProvider(int32_t choice, LogWriter &log);
  int32_t CreateKey(std::u16string_view name, LogWriter &log);
  int32_t OpenKey(std::u16string_view name, LogWriter &log);
  int32_t SignData(std::u16string_view data, LogWriter &log);
  void DropSelectedKey();

  const TpmServiceSettings settings_;
  mutable std::mutex mutex_;
  std::shared_ptr<KeyStore> provider_;
  std::unique_ptr<StoredKey> key_;
  std::string publicKeyText_;
  std::string signatureText_;
};

std::unique_ptr<TpmKeyService> CreateTpmKeyService(const std::filesystem::path &agentDir);

} // namespace ostral
