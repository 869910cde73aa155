#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace ostral {

inline constexpr char kProgramTitle[] = "Ostral45";
inline constexpr char kSettingsFileName[] = "setting.ini";
inline constexpr char kServerCodeKeyFile[] = "resources/server-code.key";

// The values of setting.ini. Texts are UTF-8 (the narrow copies of the
// original are the same bytes here).
struct AgentSettings {
  std::filesystem::path settingsPath;
  std::string productVersion;
  std::string toolTipPrefix;
  std::string verInfo;
  std::string installDir;
  int32_t port = 46100;
  std::string serverAuthCodeStored;
  std::string serverAuthCode; // in clear
};

// Reads every key of setting.ini in agentDir, writing defaults for missing keys.
// The last reading is reused while setting.ini and the server-code key file
// keep their identity (device, inode, size, modification time in
// nanoseconds), so an edit by another process is seen by the next call.
AgentSettings ReadSettings(const std::filesystem::path &agentDir);

// AES-256-CBC with the installation's server-code key (64 hex digits in
// resources/server-code.key), zero IV, standard padding. Decrypt gives the
// text up to its first zero byte, empty when anything fails.
std::string DecryptServerAuthCode(const std::filesystem::path &agentDir, std::string_view hexCipher);
std::string EncryptServerAuthCode(const std::filesystem::path &agentDir, std::string_view code);

} // namespace ostral
