#pragma once

#include <filesystem>

namespace ostral {

// The value of an environment variable as a path; empty when unset or empty.
std::filesystem::path EnvironmentPath(const char *name);
// The same, but empty also for a relative path: the XDG base folder
// variables only count when absolute, or the user's files would land in
// whatever folder the program was started in.
std::filesystem::path AbsoluteEnvironmentPath(const char *name);
// $HOME, else the passwd entry's home.
std::filesystem::path HomeDirectory();
// ${XDG_STATE_HOME:-$HOME/.local/state}/Ostral: the logs.
std::filesystem::path LogFolder();
// ${XDG_CONFIG_HOME:-$HOME/.config}/Ostral: the per-user copy of setting.ini.
std::filesystem::path UserConfigFolder();
// ${XDG_DATA_HOME:-$HOME/.local/share}/Ostral: the per-user certificate, key and CA.
std::filesystem::path UserDataFolder();

} // namespace ostral
