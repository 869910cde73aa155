#include "platform/paths.h"

namespace ostral {

std::filesystem::path ProgramPath() {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/exe", error);
}

std::string ProgramFileName() {
  return ProgramPath().filename().string();
}

std::filesystem::path AgentDirectory() {
  if (auto overridden = EnvironmentPath("OSTRAL45_AGENT_DIR"); !overridden.empty())
    return overridden;
  return ProgramPath().parent_path();
}

std::filesystem::path RuntimeDirectory() {
  if (auto runtime = AbsoluteEnvironmentPath("XDG_RUNTIME_DIR"); !runtime.empty())
    return runtime;
  return "/tmp";
}

} // namespace ostral
