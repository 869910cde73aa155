#include "tests/tpm/software_tpm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

extern char **environ;

namespace ostral::test {
namespace {

using namespace std::chrono_literals;

bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// Waits for the child for up to the timeout; true when it has ended.
bool Reaped(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

} // namespace

SoftwareTpm::SoftwareTpm() : port_(FindFreePortRange(2)) {}

SoftwareTpm::~SoftwareTpm() {
  Stop();
}

bool SoftwareTpm::Start() {
  if (pid_ > 0)
    return true;
  const std::string state = "dir=" + state_.path().string();
  const std::string server = "type=tcp,port=" + std::to_string(port_);
  const std::string control = "type=tcp,port=" + std::to_string(port_ + 1);
  std::vector<std::string> args{"swtpm",
                                "socket",
                                "--tpm2",
                                "--tpmstate",
                                state,
                                "--server",
                                server,
                                "--ctrl",
                                control,
                                "--flags",
                                "not-need-init,startup-clear"};
  std::vector<char *> argv;
  for (std::string &arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const int spawned = ::posix_spawnp(&pid_, "swtpm", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    pid_ = -1;
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Accepts(port_))
      return true;
    if (Reaped(pid_, 10ms)) {
      pid_ = -1;
      return false;
    }
  }
  Stop();
  return false;
}

void SoftwareTpm::Stop() {
  if (pid_ <= 0)
    return;
  ::kill(pid_, SIGTERM);
  if (!Reaped(pid_, 5s)) {
    ::kill(pid_, SIGKILL);
    Reaped(pid_, 5s);
  }
  pid_ = -1;
}

std::string SoftwareTpm::tcti() const {
  return "swtpm:host=127.0.0.1,port=" + std::to_string(port_);
}

} // namespace ostral::test
