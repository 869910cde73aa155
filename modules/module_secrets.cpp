#include "modules/module_secrets.h"

#include "support/byte_buffer.h"
#include "support/ini_profile.h"
#include "support/per_user_files.h"
#include "support/settings.h"
#include "support/text.h"

namespace ostral {
namespace {

constexpr std::size_t kDefaultPinBytes = 8;
constexpr std::size_t kSymmetricCipherLength = 8;

std::optional<std::string> ReadSecret(const std::filesystem::path &agentDir, const char *key) {
  return IniProfile(SettingsFileToRead(agentDir)).ReadString(kModuleSecretsSection, key);
}

} // namespace

std::optional<std::string> ReadDefaultPin(const std::filesystem::path &agentDir) {
  const std::optional<std::string> hex = ReadSecret(agentDir, kDefaultPinKey);
  if (!hex) {
    return std::nullopt;
  }
  const std::optional<ByteBuffer> bytes = ByteBuffer::FromHex(*hex);
  if (!bytes || bytes->size() != kDefaultPinBytes) {
    return std::nullopt;
  }
  return std::string(bytes->view());
}

std::optional<std::u16string> ReadSymmetricCipherConstant(const std::filesystem::path &agentDir) {
  const std::optional<std::string> value = ReadSecret(agentDir, kSymmetricCipherKey);
  std::u16string constant;
  if (!value || !TryUtf8ToUtf16(*value, constant) || constant.size() != kSymmetricCipherLength) {
    return std::nullopt;
  }
  return constant;
}

} // namespace ostral
