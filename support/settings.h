#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace ostral {

inline constexpr char kProgramTitle[] = "Ostral45";
inline constexpr char kSettingsFileName[] = "setting.ini";
inline constexpr char kServerCodeKeyFile[] = "resources/server-code.key";

// The listener takes the port and the next two, so a usable port setting is
// 1 to 65533; anything else serves on the default port.
inline constexpr int32_t kDefaultPort = 46100;
inline constexpr int32_t kHighestBasePort = 65533;
// A stored code is the hex of its AES-CBC ciphertext, and a settings text
// keeps 99 characters: 49 bytes of ciphertext, so three blocks, so a code of
// at most 47 bytes (one byte of padding at least).
inline constexpr size_t kMaxServerAuthCodeBytes = 47;
inline constexpr uint64_t kDefaultLogBytesPerDay = uint64_t{1} << 30;
inline constexpr uint32_t kDefaultServicesPerOrigin = 64;

// The values of setting.ini. Texts are UTF-8 (the narrow copies of the
// original are the same bytes here).
struct AgentSettings {
  std::filesystem::path settingsPath;
  std::string productVersion;
  std::string toolTipPrefix;
  std::string verInfo;
  std::string installDir;
  int32_t port = kDefaultPort;
  std::string portText; // the port setting as written
  std::string serverAuthCodeStored;
  std::string serverAuthCode; // in clear
  // Read, never written back: an installation sets them itself.
  uint64_t logBytesPerDay = kDefaultLogBytesPerDay;       // [Log] MaxBytesPerDay
  uint32_t servicesPerOrigin = kDefaultServicesPerOrigin; // [Agent] MaxServicesPerOrigin
};

// Reads every key of setting.ini in agentDir, writing defaults for missing keys.
// The last reading is reused while setting.ini and the server-code key file
// keep their identity (device, inode, size, modification time in
// nanoseconds), so an edit by another process is seen by the next call.
AgentSettings ReadSettings(const std::filesystem::path &agentDir);

// Whether the installation set its own server authorisation code. The
// built-in default is public and an empty code gives a public answer key, so
// with neither does any answer prove that it came from the server.
bool ServerAuthCodeIsSet(std::string_view codeInClear);

// The port the listener starts from: the setting when it is 1 to 65533,
// else the default port.
int32_t ListenPortOf(const AgentSettings &settings);

// AES-256-CBC with the installation's server-code key (64 hex digits in
// resources/server-code.key), zero IV, standard padding. Decrypt gives the
// text up to its first zero byte, empty when anything fails.
std::string DecryptServerAuthCode(const std::filesystem::path &agentDir, std::string_view hexCipher);
std::string EncryptServerAuthCode(const std::filesystem::path &agentDir, std::string_view code);

} // namespace ostral
