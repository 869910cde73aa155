#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace ostral {
namespace {

std::filesystem::path FromEnvironment(const char *name) {
  const char *value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::filesystem::path(value) : std::filesystem::path();
}

} // namespace

std::filesystem::path ProgramPath() {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/exe", error);
}

std::string ProgramFileName() { return ProgramPath().filename().string(); }

std::filesystem::path AgentDirectory() {
  if (auto overridden = FromEnvironment("OSTRAL45_AGENT_DIR"); !overridden.empty())
    return overridden;
  return ProgramPath().parent_path();
}

std::filesystem::path HomeDirectory() {
  if (auto home = FromEnvironment("HOME"); !home.empty())
    return home;
  if (const passwd *entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr)
    return entry->pw_dir;
  return {};
}

std::filesystem::path LogFolder() {
  auto state = FromEnvironment("XDG_STATE_HOME");
  if (state.empty()) {
    const auto home = HomeDirectory();
    if (home.empty())
      return {};
    state = home / ".local" / "state";
  }
  return state / "Ostral";
}

std::filesystem::path RuntimeDirectory() {
  if (auto runtime = FromEnvironment("XDG_RUNTIME_DIR"); !runtime.empty())
    return runtime;
  return "/tmp";
}

} // namespace ostral
