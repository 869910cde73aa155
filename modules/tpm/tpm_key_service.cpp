#include "modules/tpm/tpm_key_service.h"

#include <openssl/evp.h>

#include <cstdio>
#include <new>
#include <optional>

#include "modules/tpm/key_encoding.h"
#include "support/byte_buffer.h"
#include "support/ini_profile.h"
#include "support/per_user_files.h"
#include "support/settings.h"
#include "support/text.h"

namespace ostral {
namespace {

// The diagnostic lines of the key service go to standard output.
void Diagnose(const char *line) {
  std::fputs(line, stdout);
  std::fflush(stdout);
}

void LogFailure(LogWriter &log, std::string_view what, std::string_view why) {
  log.LogError(std::string(what) + ": " + std::string(why));
}

// A page's key name as the 8-bit text a key store accepts; anything outside
// ASCII has no such form and never names a key.
std::optional<std::string> KeyNameOf(std::u16string_view name) {
  std::string narrow;
  narrow.reserve(name.size());
  for (const char16_t unit : name) {
    if (unit > 0x7F)
      return std::nullopt;
    narrow.push_back(static_cast<char>(unit));
  }
  if (!IsValidKeyName(narrow))
    return std::nullopt;
  return narrow;
}

// SHA-256 in one step, which frees what it made on every path; nullopt when
// the digest is unavailable.
std::optional<Sha256Hash> HashOf(std::string_view data) {
  Sha256Hash hash{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), hash.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != hash.size())
    return std::nullopt;
  return hash;
}

// Runs one operation under the service's lock; running out of memory is a
// result code, not an exception that reaches the page.
template <typename Operation> int32_t Guarded(std::mutex &mutex, Operation operation) {
  const std::lock_guard<std::mutex> lock(mutex);
  try {
    return operation();
  } catch (const std::bad_alloc &) {
    Diagnose("Error allocating memory.\n");
    return tpm_result::kOutOfMemory;
  }
}

} // namespace

TpmServiceSettings ReadTpmServiceSettings(const std::filesystem::path &agentDir) {
  const IniProfile profile(SettingsFileToRead(agentDir));
  TpmServiceSettings settings;
  if (auto folder = profile.ReadString(kTpmSettingsSection, kKeyStoreFolderKey); folder && !folder->empty())
    settings.keyStoreFolder = agentDir / std::filesystem::path(*folder);
  if (auto tcti = profile.ReadString(kTpmSettingsSection, kTctiKey); tcti && !tcti->empty())
    settings.tcti = *tcti;
  settings.platformAllowed = profile.ReadInt(kTpmSettingsSection, kPlatformAllowedKey, 0) != 0;
  return settings;
}

TpmKeyService::TpmKeyService(TpmServiceSettings settings) : settings_(std::move(settings)) {}

TpmKeyService::~TpmKeyService() = default;

std::string TpmKeyService::publicKeyText() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return publicKeyText_;
}

std::string TpmKeyService::signatureText() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return signatureText_;
}

int32_t TpmKeyService::SetProvider(int32_t choice, LogWriter &log) {
  return Guarded(mutex_, [&] { return OpenProvider(choice, log); });
}

int32_t TpmKeyService::GenEccKey(std::u16string_view name, LogWriter &log) {
  return Guarded(mutex_, [&] { return CreateKey(name, log); });
}

int32_t TpmKeyService::SelectSigner(std::u16string_view name, LogWriter &log) {
  return Guarded(mutex_, [&] { return OpenKey(name, log); });
}

int32_t TpmKeyService::Sign(std::u16string_view data, LogWriter &log) {
  return Guarded(mutex_, [&] { return SignData(data, log); });
}

int32_t TpmKeyService::OpenProvider(int32_t choice, LogWriter &log) {
  const bool platform = choice == 0;
  // A failed choice leaves nothing chosen, neither the store chosen before nor
  // a key selected from it, so later keys cannot land in it and a later sign
  // cannot use it.
  provider_.reset();
  if (platform && !settings_.platformAllowed) {
    DropSelectedKey();
    return tpm_result::kPlatformNotAllowed;
  }
  auto opened = platform ? OpenPlatformKeyStore(settings_.keyStoreFolder / kPlatformKeyFolder, settings_.tcti)
                         : OpenSoftwareKeyStore(settings_.keyStoreFolder / kSoftwareKeyFolder);
  const char *name = platform ? kPlatformProviderName : kSoftwareProviderName;
  if (!opened.ok()) {
    DropSelectedKey();
    LogFailure(log, name, opened.why);
    return tpm_result::kProviderUnavailable;
  }
  provider_ = std::move(opened.value);
  log.LogDebugValue("TPM key store", name);
  return tpm_result::kOk;
}

int32_t TpmKeyService::CreateKey(std::u16string_view name, LogWriter &log) {
  const std::optional<std::string> keyName = KeyNameOf(name);
  if (!keyName) {
    log.LogError("TPM key name refused");
    return tpm_result::kKeyCreation;
  }
  if (!provider_) {
    log.LogError("TPM key store not chosen");
    return tpm_result::kKeyCreation;
  }
  const KeyOutcome existing = provider_->Exists(*keyName);
  if (existing.status == KeyStatus::Failed) {
    LogFailure(log, "TPM key lookup", existing.why);
    return tpm_result::kKeyCreation;
  }
  if (existing.ok()) {
    if (const KeyOutcome deleted = provider_->Delete(*keyName); !deleted.ok()) {
      LogFailure(log, "TPM key deletion", deleted.why);
      return tpm_result::kKeyCreation;
    }
    Diagnose("Existing key deleted\n");
  }
  if (const KeyOutcome created = provider_->Create(*keyName); !created.ok()) {
    LogFailure(log, "TPM key creation", created.why);
    return tpm_result::kKeyCreation;
  }
  return tpm_result::kOk;
}

void TpmKeyService::DropSelectedKey() {
  publicKeyText_.clear();
  key_.reset();
}

int32_t TpmKeyService::OpenKey(std::u16string_view name, LogWriter &log) {
  DropSelectedKey();
  const std::optional<std::string> keyName = KeyNameOf(name);
  if (!keyName) {
    log.LogError("TPM key name refused");
    return tpm_result::kNoKey;
  }
  if (!provider_) {
    log.LogError("TPM key store not chosen");
    return tpm_result::kNoKey;
  }
  auto opened = provider_->Open(*keyName);
  if (!opened.ok()) {
    LogFailure(log, "TPM key selection", opened.why);
    return tpm_result::kNoKey;
  }
  const KeyResult<EcPublicPoint> point = opened.value->PublicPoint();
  if (!point.ok()) {
    LogFailure(log, "TPM public key export", point.why);
    return tpm_result::kNoKey;
  }
  const std::vector<uint8_t> der = EcPublicKeyDer(point.value);
  publicKeyText_ = Base64Encode(der.data(), der.size());
  key_ = std::move(opened.value);
  return tpm_result::kOk;
}

int32_t TpmKeyService::SignData(std::u16string_view data, LogWriter &log) {
  if (!key_)
    return tpm_result::kNoKey;
  signatureText_.clear();
  const std::optional<Sha256Hash> hash = HashOf(Utf16ToUtf8(data));
  if (!hash) {
    Diagnose("Error ComputeHash.\n");
    log.LogError("TPM hashing failed");
    return tpm_result::kNoKey;
  }
  const KeyResult<RawEcdsaSignature> signature = key_->SignHash(*hash);
  if (!signature.ok()) {
    Diagnose("Error signing data.\n");
    LogFailure(log, "TPM signing", signature.why);
    return tpm_result::kNoKey;
  }
  const std::vector<uint8_t> der = EcdsaSignatureDer(signature.value);
  signatureText_ = Base64Encode(der.data(), der.size());
  return tpm_result::kOk;
}

std::unique_ptr<TpmKeyService> CreateTpmKeyService(const std::filesystem::path &agentDir) {
  return std::make_unique<TpmKeyService>(ReadTpmServiceSettings(agentDir));
}

} // namespace ostral
