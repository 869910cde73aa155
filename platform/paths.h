#pragma once

#include <filesystem>
#include <string>

namespace ostral {

// The directory of /proc/self/exe, or $OSTRAL45_AGENT_DIR when set.
std::filesystem::path AgentDirectory();
// The running program's file name (no directory).
std::string ProgramFileName();
std::filesystem::path ProgramPath();
// $HOME, else the passwd entry's home.
std::filesystem::path HomeDirectory();
// ${XDG_STATE_HOME:-$HOME/.local/state}/Ostral
std::filesystem::path LogFolder();
// $XDG_RUNTIME_DIR, else /tmp.
std::filesystem::path RuntimeDirectory();

} // namespace ostral
