#include "app/restart_launcher.h"

#include "platform/process.h"

namespace ostral {

bool DetachedRestartLauncher::StartProgram(const std::filesystem::path &program) {
  return StartDetached(program, {});
}

} // namespace ostral
