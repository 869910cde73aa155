#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace ostral {

// Installation secrets of the PKCS11 library functions, kept in setting.ini
// (section "ModuleSecrets") so that no installation carries a shared value.
// They are read on every call that needs them and never written back, logged
// or shown.
inline constexpr char kModuleSecretsSection[] = "ModuleSecrets";
inline constexpr char kDefaultPinKey[] = "DefaultPin";             // 16 hexadecimal digits
inline constexpr char kSymmetricCipherKey[] = "SymCipherConstant"; // 8 characters

inline constexpr char16_t kDefaultPinNotConfigured[] = u"未設定預設 PIN 碼";
inline constexpr char16_t kSymmetricCipherNotConfigured[] = u"未設定對稱加密常數";

// The 8 PIN bytes as a NUL-terminated 8-bit text; nullopt when the setting is
// absent or not exactly 16 hexadecimal digits.
std::optional<std::string> ReadDefaultPin(const std::filesystem::path &agentDir);
// nullopt when the setting is absent or not exactly 8 characters.
std::optional<std::u16string> ReadSymmetricCipherConstant(const std::filesystem::path &agentDir);

} // namespace ostral
