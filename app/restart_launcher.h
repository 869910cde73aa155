#pragma once

#include "app/shell.h"

namespace ostral {

// A new process of the program file with no arguments (so it has a tray even
// when this one ran without), in a session of its own, never through a shell.
class DetachedRestartLauncher : public RestartLauncher {
public:
  bool StartProgram(const std::filesystem::path &program) override;
};

} // namespace ostral
