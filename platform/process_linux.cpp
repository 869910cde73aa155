#include "platform/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/paths.h"

extern char **environ;

namespace ostral {

bool IsProcessElevated() { return ::geteuid() == 0; }

bool StartDetached(const std::filesystem::path &program, const std::vector<std::string> &args) {
  std::vector<std::string> storage;
  storage.reserve(args.size() + 1);
  storage.push_back(program.string());
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (auto &arg : storage)
    argv.push_back(arg.data());
  argv.push_back(nullptr);

  // The agent blocks SIGINT and SIGTERM in every thread (it reads them from
  // a signalfd); the child starts with nothing blocked and default actions.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int signal : {SIGINT, SIGTERM, SIGPIPE})
    sigaddset(&defaults, signal);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  pid_t child = 0;
  const int rc = posix_spawn(&child, program.c_str(), nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  return rc == 0;
}

std::optional<SingleInstanceLock> SingleInstanceLock::Acquire(const std::string &programFileName) {
  const auto runtime = RuntimeDirectory();
  // /tmp is shared by every user, so the uid keeps users apart there.
  const std::string name = runtime == "/tmp" ? programFileName + "." + std::to_string(::getuid()) + ".lock"
                                             : programFileName + ".lock";
  const int fd = ::open((runtime / name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return SingleInstanceLock(-1);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool heldElsewhere = errno == EWOULDBLOCK;
    ::close(fd);
    return heldElsewhere ? std::nullopt : std::optional(SingleInstanceLock(-1));
  }
  return SingleInstanceLock(fd);
}

SingleInstanceLock::SingleInstanceLock(SingleInstanceLock &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

SingleInstanceLock::~SingleInstanceLock() {
  if (fd_ >= 0)
    ::close(fd_);
}

} // namespace ostral
