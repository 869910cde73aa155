/*
 * Starts outside programs for the desktop tests and waits on them by polling. ChildProcess holds
 * the pid that StartWithOutput returns and collects the child in Stop; PrivateBus and
 * VirtualDisplay each own one server this way and leave their constructors once it shows signs of
 * being ready, or throw. RunProgram is the blocking form for programs that end by themselves.
 */
#include "tests/desktop/desktop_env.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace ostral::test {
namespace {

// WNOHANG makes waitpid return 0 while the child still runs, so true means it has ended and has
// now been collected.
bool Reaped(pid_t pid, int &status) {
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

} // namespace

// The condition is tested before the clock, so it runs at least once, even with a timeout of 0.
bool WaitFor(const std::function<bool()> &condition, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

ChildProcess::ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> environment,
                           std::filesystem::path output)
    : pid_(StartWithOutput(argv, environment, output)) {}

ChildProcess::~ChildProcess() {
  Stop();
}

// Setting pid_ to -1 lets the destructor follow an explicit Stop without signalling a pid that the
// system may have given to another process.
void ChildProcess::Stop() {
  if (pid_ <= 0)
    return;
  int status = 0;
  ::kill(pid_, SIGTERM);
  if (!WaitFor([&] { return Reaped(pid_, status); }, 5000)) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

// address_ uses dir_, which the class declares first; daemon_ is declared last, so the daemon
// stops before its folder goes.
PrivateBus::PrivateBus() : address_("unix:path=" + (dir_.path() / "bus").string()) {
  daemon_ = std::make_unique<ChildProcess>(std::vector<std::string>{"dbus-daemon", "--session", "--nofork",
                                                                    "--nopidfile", "--address=" + address_},
                                           EnvironmentWith({}), dir_.path() / "daemon.log");
  if (!WaitFor([&] { return std::filesystem::exists(dir_.path() / "bus"); }))
    throw std::runtime_error("dbus-daemon did not start");
}

// -displayfd lets Xvfb pick a free display number and say which; the file
// is opened without close-on-exec so that Xvfb inherits it. -noreset keeps
// a probe that connects and leaves from resetting the server under the agent.
VirtualDisplay::VirtualDisplay() {
  const auto numberFile = dir_.path() / "display";
  const int fd = ::open(numberFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  server_ = std::make_unique<ChildProcess>(std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fd),
                                                                    "-screen", "0", "1024x768x24", "-noreset",
                                                                    "-nolisten", "tcp"},
                                           EnvironmentWith({}), dir_.path() / "xvfb.log");
  ::close(fd);
  // The newline marks a complete number: "99\n" becomes ":99".
  if (!WaitFor([&] { return ReadTextFile(numberFile).find('\n') != std::string::npos; }))
    throw std::runtime_error("Xvfb did not start: " + ReadTextFile(dir_.path() / "xvfb.log"));
  const std::string number = ReadTextFile(numberFile);
  display_ = ':';
  display_ += number.substr(0, number.find('\n'));
}

CommandResult RunProgram(const std::vector<std::string> &argv,
                         const std::map<std::string, std::string> &environment) {
  TempDir dir;
  const pid_t pid = StartWithOutput(argv, environment, dir.path() / "output");
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A program ended by a signal gives -1, which no exit status can equal.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadTextFile(dir.path() / "output")};
}

} // namespace ostral::test
