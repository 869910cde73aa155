#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/common/test_env.h"

namespace ostral::test {

// An outside program started with an argument vector, its output in a file;
// stopped (SIGTERM, then SIGKILL) when it goes.
class ChildProcess {
public:
  ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> environment,
               std::filesystem::path output);
  ~ChildProcess();
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;
  void Stop();
  pid_t pid() const { return pid_; }

private:
  pid_t pid_ = -1;
};

// Polls `condition` every 50 ms until it holds or timeoutMs passes.
bool WaitFor(const std::function<bool()> &condition, int timeoutMs = 15000);

// A private dbus-daemon listening on a socket in a temporary folder.
class PrivateBus {
public:
  PrivateBus();
  const std::string &address() const { return address_; }

private:
  TempDir dir_;
  std::string address_;
  std::unique_ptr<ChildProcess> daemon_;
};

// Xvfb on a display number of its own choosing.
class VirtualDisplay {
public:
  VirtualDisplay();
  const std::string &display() const { return display_; }

private:
  TempDir dir_;
  std::string display_;
  std::unique_ptr<ChildProcess> server_;
};

// Runs a program to its end with the environment given; its exit status and output.
CommandResult RunProgram(const std::vector<std::string> &argv,
                         const std::map<std::string, std::string> &environment);

} // namespace ostral::test
