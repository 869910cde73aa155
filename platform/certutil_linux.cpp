#include "platform/certutil.h"
#include "platform/spawn_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>

extern char **environ;

namespace ostral {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How often a waiting run looks at the clock and the stop request.
constexpr auto kPollSlice = 20ms;
// Output beyond this is read and dropped, so a runaway child cannot fill memory.
constexpr size_t kMaxCaptured = 1 << 20;

class Pipe {
public:
  Pipe() {
    // Only the agent's end is non-blocking: the child writes as to any pipe.
    if (::pipe2(fds_.data(), O_CLOEXEC) != 0)
      fds_ = {-1, -1};
    else
      ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  Pipe(const Pipe &) = delete;
  Pipe &operator=(const Pipe &) = delete;
  bool ok() const { return fds_[0] >= 0; }
  int read() const { return fds_[0]; }
  int write() const { return fds_[1]; }
  void CloseRead() { Close(fds_[0]); }
  void CloseWrite() { Close(fds_[1]); }

private:
  static void Close(int &fd) {
    if (fd >= 0)
      ::close(fd);
    fd = -1;
  }
  std::array<int, 2> fds_{-1, -1};
};

std::vector<std::string> ChildEnvironment(const std::vector<std::string> &extra) {
  std::vector<std::string> environment;
  for (char **entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    const std::string_view name = text.substr(0, text.find('=') + 1);
    bool replaced = false;
    for (const auto &added : extra)
      replaced = replaced || std::string_view(added).starts_with(name);
    if (!replaced)
      environment.emplace_back(text);
  }
  environment.insert(environment.end(), extra.begin(), extra.end());
  return environment;
}

bool Spawn(pid_t &child, const std::filesystem::path &program, std::vector<std::string> argv,
           std::vector<std::string> environment, const Pipe &out, const Pipe &err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write(), STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  const SpawnAttributes attributes;
  auto argvPointers = PointersOf(argv);
  auto envPointers = PointersOf(environment);
  const int rc = posix_spawn(&child, program.c_str(), &actions, attributes.get(), argvPointers.data(),
                             envPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0;
}

enum class ReadResult { Data, Nothing, Closed };

ReadResult ReadSome(int fd, std::string &into) {
  std::array<char, 4096> chunk{};
  const ssize_t n = ::read(fd, chunk.data(), chunk.size());
  if (n < 0)
    return errno == EINTR || errno == EAGAIN ? ReadResult::Nothing : ReadResult::Closed;
  if (n == 0)
    return ReadResult::Closed;
  if (into.size() < kMaxCaptured)
    into.append(chunk.data(), std::min(static_cast<size_t>(n), kMaxCaptured - into.size()));
  return ReadResult::Data;
}

// Reads what is there now; false once the pipe is closed.
bool Drain(int fd, std::string &into) {
  ReadResult result = ReadResult::Data;
  while (result == ReadResult::Data)
    result = ReadSome(fd, into);
  return result != ReadResult::Closed;
}

std::string FirstLine(const std::string &text) {
  std::string line = text.substr(0, text.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
    line.pop_back();
  return line;
}

} // namespace

CommandOutcome RunProgram(const std::filesystem::path &program, const std::vector<std::string> &args,
                          const std::vector<std::string> &extraEnvironment,
                          std::chrono::milliseconds timeLimit, std::stop_token stop) {
  CommandOutcome outcome;
  Pipe out, err;
  if (stop.stop_requested() || !out.ok() || !err.ok())
    return outcome;
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t child = -1;
  if (!Spawn(child, program, std::move(argv), ChildEnvironment(extraEnvironment), out, err))
    return outcome;
  outcome.started = true;
  out.CloseWrite();
  err.CloseWrite();

  std::string errors;
  const auto deadline = Clock::now() + timeLimit;
  bool outOpen = true, errOpen = true;
  int status = 0;
  bool reaped = false;
  while (!reaped) {
    if (Clock::now() >= deadline || stop.stop_requested()) {
      outcome.timedOut = !stop.stop_requested();
      ::kill(child, SIGKILL);
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      return outcome;
    }
    std::array<pollfd, 2> fds{pollfd{outOpen ? out.read() : -1, POLLIN, 0},
                              pollfd{errOpen ? err.read() : -1, POLLIN, 0}};
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(kPollSlice.count()));
    if (ready > 0) {
      if (fds[0].revents != 0)
        outOpen = Drain(out.read(), outcome.output);
      if (fds[1].revents != 0)
        errOpen = Drain(err.read(), errors);
    }
    // A child of the child may hold the pipes open: the run ends when the
    // child itself is reaped, with what the pipes hold by then.
    reaped = ::waitpid(child, &status, WNOHANG) == child;
  }
  if (outOpen)
    Drain(out.read(), outcome.output);
  if (errOpen)
    Drain(err.read(), errors);
  outcome.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  outcome.firstErrorLine = FirstLine(errors);
  return outcome;
}

CommandRunner CertutilRunner(std::stop_token stop) {
  return [stop](const std::vector<std::string> &args) {
    return RunProgram(kCertutilPath, args, {"NSS_DEFAULT_DB_TYPE=sql"}, kCertutilTimeLimit, stop);
  };
}

} // namespace ostral
