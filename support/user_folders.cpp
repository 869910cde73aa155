/*
 * Finds the per-user folders for logs, settings and data: the XDG variable when it holds an
 * absolute path, else a fixed subfolder of the home. The three folder functions pass their
 * variable and fallback to one helper. An empty path means that no base was found, and nothing is
 * created on disk here.
 */
#include "support/user_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace ostral {
namespace {

constexpr char kFolderName[] = "Ostral";

// The XDG base folder named by `variable`, else `homeRelative` under the home.
std::filesystem::path OstralFolderIn(const char *variable, const char *homeRelative) {
  auto base = AbsoluteEnvironmentPath(variable);
  if (base.empty()) {
    const auto home = HomeDirectory();
    // Without this test an empty home would give a relative path such as .config/Ostral, under the
    // current folder.
    if (home.empty())
      return {};
    base = home / homeRelative;
  }
  return base / kFolderName;
}

} // namespace

std::filesystem::path EnvironmentPath(const char *name) {
  const char *value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::filesystem::path(value) : std::filesystem::path();
}

std::filesystem::path AbsoluteEnvironmentPath(const char *name) {
  auto path = EnvironmentPath(name);
  return path.is_absolute() ? path : std::filesystem::path();
}

std::filesystem::path HomeDirectory() {
  if (auto home = EnvironmentPath("HOME"); !home.empty())
    return home;
  if (const passwd *entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr)
    return entry->pw_dir;
  return {};
}

std::filesystem::path LogFolder() {
  return OstralFolderIn("XDG_STATE_HOME", ".local/state");
}
std::filesystem::path UserConfigFolder() {
  return OstralFolderIn("XDG_CONFIG_HOME", ".config");
}
std::filesystem::path UserDataFolder() {
  return OstralFolderIn("XDG_DATA_HOME", ".local/share");
}

} // namespace ostral
