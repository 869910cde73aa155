/*
 * Chooses, for each file of an installation, between the agent folder and the user's own folders.
 * One test decides the mode: whether writing the agent's settings is refused. In per-user mode,
 * lookups take the user's file when it is there and otherwise fall back to the agent's, while a
 * settings write first makes the user's copy. The mode is worked out afresh on each call and
 * nothing is cached.
 */
#include "support/per_user_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "support/atomic_file.h"
#include "support/ini_profile.h"
#include "support/settings.h"
#include "support/user_folders.h"

namespace ostral {
namespace {

constexpr mode_t kPrivateFileMode = 0600;
constexpr mode_t kPrivateFolderMode = 0700;

bool Exists(const std::filesystem::path &path) {
  return ::access(path.c_str(), F_OK) == 0;
}

bool Readable(const std::filesystem::path &path) {
  return ::access(path.c_str(), R_OK) == 0;
}

// Only a refusal counts: a folder that does not exist (yet) is not a
// protected one, and writes to it fail as they always did.
bool WriteRefused(const std::filesystem::path &path) {
  // errno is read only after access has failed, since a success leaves an old value in it. EROFS
  // covers a read-only mount, where the file's mode bits alone would allow the write.
  return ::access(path.c_str(), W_OK) != 0 && (errno == EACCES || errno == EROFS || errno == EPERM);
}

std::filesystem::path UserSettingsCopy() {
  return UserConfigFolder() / kSettingsFileName;
}

std::optional<std::string> ReadWholeFile(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  // An empty file makes this insertion set failbit on the string stream, but str() still gives the
  // empty string, so empty and unopenable files stay distinct.
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

FoundFile Find(std::filesystem::path path) {
  struct stat status {};
  // Any stat failure counts as no status, and the path is kept so that the caller still knows
  // where the file was looked for.
  if (::stat(path.c_str(), &status) != 0)
    return {std::move(path), std::nullopt};
  return {std::move(path), status};
}

FoundFile FindFirst(std::filesystem::path own, std::filesystem::path fallback) {
  FoundFile found = Find(std::move(own));
  // When neither file exists the answer names the fallback, with no status.
  return found.status ? found : Find(std::move(fallback));
}

// Whether a folder whose setting.ini exists (or not) keeps its files per user.
bool PerUserFolder(const std::filesystem::path &agentDir, const std::filesystem::path &settings,
                   bool settingsExist) {
  // An existing settings file decides alone: if it is root's with mode 0644, an ordinary user gets
  // EACCES and so per-user files, whatever the folder allows.
  return WriteRefused(settingsExist ? settings : agentDir);
}

} // namespace

bool UsesPerUserFiles(const std::filesystem::path &agentDir) {
  const auto settings = agentDir / kSettingsFileName;
  return PerUserFolder(agentDir, settings, Exists(settings));
}

SettingsFiles FindSettingsFiles(const std::filesystem::path &agentDir) {
  FoundFile settings = Find(agentDir / kSettingsFileName);
  if (!PerUserFolder(agentDir, settings.path, settings.status.has_value()))
    return {std::move(settings), Find(agentDir / kServerCodeKeyFile)};
  // The copy replaces the agent's entry only if it exists; until the first write the agent's
  // settings stay in force.
  if (FoundFile copy = Find(UserSettingsCopy()); copy.status)
    settings = std::move(copy);
  return {std::move(settings),
          FindFirst(UserDataFolder() / kServerCodeKeyFile, agentDir / kServerCodeKeyFile)};
}

bool UserCanWrite(const std::filesystem::path &folder) {
  // Adding or replacing a name in a folder takes search permission as well as write permission.
  return ::access(folder.c_str(), W_OK | X_OK) == 0;
}

std::filesystem::path SettingsFileToRead(const std::filesystem::path &agentDir) {
  if (UsesPerUserFiles(agentDir)) {
    if (auto copy = UserSettingsCopy(); Exists(copy))
      return copy;
  }
  return agentDir / kSettingsFileName;
}

std::filesystem::path SettingsFileToWrite(const std::filesystem::path &agentDir) {
  if (!UsesPerUserFiles(agentDir))
    return agentDir / kSettingsFileName;
  const auto copy = UserSettingsCopy();
  if (Exists(copy))
    return copy;
  // A missing agent file gives an empty copy, as a first write would.
  const auto original = agentDir / kSettingsFileName;
  // An agent file that exists but cannot be read gives nullopt and stops the write. An empty copy
  // in its place would hide the agent's settings from every later read.
  const auto contents = Exists(original) ? ReadWholeFile(original) : std::optional<std::string>("");
  if (!contents || !MakePrivateFolder(copy.parent_path()) ||
      !WriteFileAtomically(copy, *contents, kPrivateFileMode))
    return {};
  return copy;
}

bool WriteSetting(const std::filesystem::path &agentDir, std::string_view section, std::string_view key,
                  std::string_view value) {
  const auto target = SettingsFileToWrite(agentDir);
  return !target.empty() && IniProfile(target).WriteString(section, key, value);
}

// Asks for readability, not mere existence: a key the user cannot open counts as missing, and
// CertificateFolder then falls back for both files, never pairing a leaf with another folder's
// key.
bool HoldsCertificate(const std::filesystem::path &folder) {
  return Readable(folder / kLeafCertificateFile) && Readable(folder / kLeafKeyFile);
}

std::filesystem::path CertificateFolder(const std::filesystem::path &agentDir) {
  if (UsesPerUserFiles(agentDir)) {
    if (auto own = UserDataFolder(); HoldsCertificate(own))
      return own;
  }
  return agentDir;
}

std::filesystem::path ServerCodeKeyFile(const std::filesystem::path &agentDir) {
  if (UsesPerUserFiles(agentDir)) {
    if (auto own = UserDataFolder() / kServerCodeKeyFile; Exists(own))
      return own;
  }
  return agentDir / kServerCodeKeyFile;
}

bool InstallationHasServerCodeKey(const std::filesystem::path &agentDir) {
  return Readable(agentDir / kServerCodeKeyFile);
}

bool MakePrivateFolder(const std::filesystem::path &folder, std::string *error) {
  std::error_code made;
  std::filesystem::create_directories(folder, made);
  // create_directories reports no error for a folder that already exists, and chmod then tightens
  // that one too. Parents it creates keep the mode the umask gives them.
  if (made || ::chmod(folder.c_str(), kPrivateFolderMode) != 0) {
    if (error)
      *error = "cannot make " + folder.string() + ": " + (made ? made.message() : std::strerror(errno));
    return false;
  }
  return true;
}

} // namespace ostral
