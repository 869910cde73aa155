#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ostral {

inline constexpr char kLeafCertificateFile[] = "resources/localhost-cert.der";
inline constexpr char kLeafKeyFile[] = "resources/localhost-key.der";
inline constexpr char kCaCertificateFile[] = "ZELC.crt";

// A system installation's agent folder is read-only for its users, so each
// user gets files of their own beside it: the settings are copied on the first
// write to UserConfigFolder(), and the certificate, key, CA and server-code
// key are looked up in UserDataFolder() first. An agent folder whose
// setting.ini the user can write (or, while it has none, the folder itself)
// is a development or test installation and keeps every file itself.
bool UsesPerUserFiles(const std::filesystem::path &agentDir);

// The setting.ini that is read: the per-user copy once it exists, else the
// agent folder's.
std::filesystem::path SettingsFileToRead(const std::filesystem::path &agentDir);
// One file as a lookup found it: its status, none when it does not exist.
struct FoundFile {
  std::filesystem::path path;
  std::optional<struct stat> status;
};
// What SettingsFileToRead and ServerCodeKeyFile answer, with each file's
// status, found with one look at each file and one per-user decision: the
// look that tells whether a settings reading is still current, on every call.
struct SettingsFiles {
  FoundFile settings;
  FoundFile codeKey;
};
SettingsFiles FindSettingsFiles(const std::filesystem::path &agentDir);
// The setting.ini that takes a write. The first write of a per-user
// installation copies the agent folder's file to the per-user folder (0600)
// so that the write changes the copy and keeps every other key. Empty when
// the copy cannot be made.
std::filesystem::path SettingsFileToWrite(const std::filesystem::path &agentDir);
// One key of the settings, written where SettingsFileToWrite says.
bool WriteSetting(const std::filesystem::path &agentDir, std::string_view section, std::string_view key,
                  std::string_view value);

// The folder whose resources/ holds the certificate and key in use (and
// whose ZELC.crt signed them): the per-user folder when it holds both, else
// the agent folder. The three files are only ever made and used together.
std::filesystem::path CertificateFolder(const std::filesystem::path &agentDir);
// The folder holds a certificate and key that this user can read.
bool HoldsCertificate(const std::filesystem::path &folder);
// resources/server-code.key: the per-user one when present, else the agent
// folder's (one code for every user of the installation).
std::filesystem::path ServerCodeKeyFile(const std::filesystem::path &agentDir);
// The agent folder holds a server-code key this user can read, so a user of
// the installation needs none of their own.
bool InstallationHasServerCodeKey(const std::filesystem::path &agentDir);

// Makes the folder (and its parents) and gives it mode 0700: a folder that
// holds a user's private key or settings.
bool MakePrivateFolder(const std::filesystem::path &folder, std::string *error = nullptr);
// True when the user may create and replace files in the folder.
bool UserCanWrite(const std::filesystem::path &folder);

} // namespace ostral
