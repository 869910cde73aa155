#include "support/settings.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <array>
#include <charconv>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "support/byte_buffer.h"
#include "support/ini_profile.h"
#include "support/openssl_handles.h"
#include "support/per_user_files.h"

namespace ostral {
namespace {

constexpr char kMissingMarker[] = "ERROR";
constexpr char kDefaultServerAuthCode[] = "QMZR58E2-9D41-4C07-B3F6";

struct TextKey {
  const char *section;
  const char *key;
  std::string defaultValue;
  std::string AgentSettings::*field;
};

const std::array<TextKey, 4> &TextKeys() {
  static const std::array<TextKey, 4> keys{{
      {"StringFileInfo", "ProductVersion", "1.0.0.1", &AgentSettings::productVersion},
      {"ToolTip", "toolTipPrefix",
       std::string(kProgramTitle) + "-MORVOstral45 - 版本 : ", &AgentSettings::toolTipPrefix},
      {"verInfo", "verInfo", std::string(kProgramTitle) + " ", &AgentSettings::verInfo},
      {"NSIS_INSTALLER_FILE_INFO", "InstallDir", "Basic", &AgentSettings::installDir},
  }};
  return keys;
}

// A value equal to the marker counts as missing, as the profile read that
// uses the marker as its default cannot tell the two apart.
std::optional<std::string> ReadPresent(const IniSnapshot &current, const char *section, const char *key) {
  auto value = current.ReadString(section, key);
  if (!value || *value == kMissingMarker)
    return std::nullopt;
  return value;
}

std::optional<std::array<uint8_t, 32>> ServerCodeKey(const std::filesystem::path &agentDir) {
  std::ifstream in(ServerCodeKeyFile(agentDir));
  std::string hex;
  if (!(in >> hex))
    return std::nullopt;
  const auto bytes = ByteBuffer::FromHex(hex);
  if (!bytes || bytes->size() != 32)
    return std::nullopt;
  std::array<uint8_t, 32> key{};
  std::copy(bytes->bytes().begin(), bytes->bytes().end(), key.begin());
  return key;
}

using CipherContext = CipherContextPtr;

// AES-256-CBC, zero IV, PKCS#7 padding, in either direction.
std::optional<std::vector<uint8_t>> RunAes(const std::array<uint8_t, 32> &key, const uint8_t *data,
                                           size_t size, bool encrypt) {
  CipherContext context(EVP_CIPHER_CTX_new());
  const uint8_t iv[16] = {};
  if (!context ||
      EVP_CipherInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv, encrypt ? 1 : 0) != 1)
    return std::nullopt;
  std::vector<uint8_t> out(size + 32);
  int written = 0;
  int final = 0;
  if (EVP_CipherUpdate(context.get(), out.data(), &written, data, static_cast<int>(size)) != 1 ||
      EVP_CipherFinal_ex(context.get(), out.data() + written, &final) != 1)
    return std::nullopt;
  out.resize(static_cast<size_t>(written + final));
  return out;
}

// A positive decimal number that fits, else the default: a cap of 0 or a
// mistyped cap must not silence the log or refuse every service.
template <typename Number>
Number ReadPositive(const IniSnapshot &current, const char *section, const char *key, Number defaultValue) {
  const auto value = current.ReadString(section, key);
  Number number = 0;
  if (!value || value->empty())
    return defaultValue;
  const char *end = value->data() + value->size();
  const auto [last, error] = std::from_chars(value->data(), end, number);
  return error == std::errc() && last == end && number > 0 ? number : defaultValue;
}

// What tells one version of a file from another without reading it.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modifiedNs = 0;
  bool operator==(const FileIdentity &) const = default;
};

std::optional<FileIdentity> IdentityOf(const FoundFile &file) {
  if (!file.status)
    return std::nullopt;
  const struct stat &info = *file.status;
  return FileIdentity{info.st_dev, info.st_ino, info.st_size,
                      int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec};
}

// File times advance in clock ticks of a few milliseconds, so two writes of
// the same size within one tick look alike. A file changed less than this
// long before it was read is read again next time.
constexpr int64_t kSettledNs = 1000000000;

bool Settled(const FileIdentity &identity) {
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  return now - identity.modifiedNs >= kSettledNs;
}

// The settings file and the server-code key file as one reading found them.
struct ReadingKey {
  FileIdentity settings;
  std::optional<FileIdentity> codeKey;
  bool operator==(const ReadingKey &) const = default;
};

std::optional<ReadingKey> ReadingKeyOf(const std::filesystem::path &agentDir) {
  const SettingsFiles files = FindSettingsFiles(agentDir);
  const auto settings = IdentityOf(files.settings);
  if (!settings)
    return std::nullopt; // the reading creates the file
  return ReadingKey{*settings, IdentityOf(files.codeKey)};
}

// The last reading per agent folder. Its lock guards only the map: the
// files are looked at and read outside it.
class ReadingCache {
public:
  std::optional<AgentSettings> Find(const std::filesystem::path &agentDir, const ReadingKey &key) {
    const std::lock_guard lock(mutex_);
    const auto found = readings_.find(agentDir);
    if (found == readings_.end() || !(found->second.key == key))
      return std::nullopt;
    return found->second.settings;
  }

  void Keep(const std::filesystem::path &agentDir, const ReadingKey &key, const AgentSettings &settings) {
    const std::lock_guard lock(mutex_);
    if (readings_.size() >= kMaxFolders && !readings_.contains(agentDir))
      readings_.clear();
    readings_.insert_or_assign(agentDir, Reading{key, settings});
  }

private:
  // A process serves one agent folder; tests make many.
  static constexpr size_t kMaxFolders = 16;
  struct Reading {
    ReadingKey key;
    AgentSettings settings;
  };
  std::mutex mutex_;
  std::map<std::filesystem::path, Reading> readings_;
};

ReadingCache &Readings() {
  static ReadingCache cache;
  return cache;
}

} // namespace

bool ServerAuthCodeIsSet(std::string_view codeInClear) {
  return !codeInClear.empty() && codeInClear != kDefaultServerAuthCode;
}

int32_t ListenPortOf(const AgentSettings &settings) {
  return settings.port >= 1 && settings.port <= kHighestBasePort ? settings.port : kDefaultPort;
}

std::string DecryptServerAuthCode(const std::filesystem::path &agentDir, std::string_view hexCipher) {
  const auto key = ServerCodeKey(agentDir);
  const auto cipher = ByteBuffer::FromHex(hexCipher);
  if (!key || !cipher)
    return {};
  const auto plain = RunAes(*key, cipher->data(), cipher->size(), false);
  if (!plain)
    return {};
  const std::string text(plain->begin(), plain->end());
  return text.substr(0, text.find('\0'));
}

std::string EncryptServerAuthCode(const std::filesystem::path &agentDir, std::string_view code) {
  const auto key = ServerCodeKey(agentDir);
  if (!key)
    return {};
  const auto cipher = RunAes(*key, reinterpret_cast<const uint8_t *>(code.data()), code.size(), true);
  return cipher ? HexUpper(cipher->data(), cipher->size()) : std::string{};
}

namespace {

AgentSettings ReadSettingsFile(const std::filesystem::path &agentDir) {
  AgentSettings settings;
  settings.settingsPath = SettingsFileToRead(agentDir);
  const IniProfile profile(settings.settingsPath);
  // Repairs below only add missing keys, so the values read stay current.
  const IniSnapshot current = profile.Load();

  for (const auto &entry : TextKeys()) {
    auto value = ReadPresent(current, entry.section, entry.key);
    if (!value) {
      WriteSetting(agentDir, entry.section, entry.key, entry.defaultValue);
      value = entry.defaultValue;
    }
    settings.*entry.field = *value;
  }

  settings.port = current.ReadInt("Agent", "port", -1);
  settings.portText = current.ReadString("Agent", "port").value_or("");
  if (settings.port == -1) {
    settings.port = kDefaultPort;
    settings.portText = std::to_string(kDefaultPort);
    WriteSetting(agentDir, "Agent", "port", settings.portText);
  }
  settings.logBytesPerDay = ReadPositive(current, "Log", "MaxBytesPerDay", kDefaultLogBytesPerDay);
  settings.servicesPerOrigin =
      ReadPositive(current, "Agent", "MaxServicesPerOrigin", kDefaultServicesPerOrigin);

  // The stored code is always ciphertext under the installation's key, so
  // the default is written encrypted too and reads back as itself. Only an
  // installation without its key file gets the default in clear.
  if (auto stored = ReadPresent(current, "SERVER_AUTH", "TAG_ServerAuthCode")) {
    settings.serverAuthCodeStored = *stored;
    settings.serverAuthCode = DecryptServerAuthCode(agentDir, *stored);
  } else {
    const auto encrypted = EncryptServerAuthCode(agentDir, kDefaultServerAuthCode);
    settings.serverAuthCodeStored = encrypted.empty() ? kDefaultServerAuthCode : encrypted;
    WriteSetting(agentDir, "SERVER_AUTH", "TAG_ServerAuthCode", settings.serverAuthCodeStored);
    settings.serverAuthCode = kDefaultServerAuthCode;
  }
  return settings;
}

} // namespace

// The identity is taken before the files are read: a change made while they
// are read leaves the kept reading under an identity the files no longer
// have, so the next call reads them again.
AgentSettings ReadSettings(const std::filesystem::path &agentDir) {
  const auto key = ReadingKeyOf(agentDir);
  if (key)
    if (auto kept = Readings().Find(agentDir, *key))
      return std::move(*kept);
  AgentSettings settings = ReadSettingsFile(agentDir);
  if (key && Settled(key->settings) && (!key->codeKey || Settled(*key->codeKey)))
    Readings().Keep(agentDir, *key, settings);
  return settings;
}

} // namespace ostral
