#pragma once

#include <filesystem>
#include <string>

#include "support/user_folders.h"

namespace ostral {

// The directory of /proc/self/exe, or $OSTRAL45_AGENT_DIR when set.
std::filesystem::path AgentDirectory();
// The running program's file name (no directory).
std::string ProgramFileName();
std::filesystem::path ProgramPath();
// $XDG_RUNTIME_DIR when it is an absolute path, else /tmp.
std::filesystem::path RuntimeDirectory();

} // namespace ostral
