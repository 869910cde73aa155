#include "platform/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/paths.h"
#include "platform/spawn_linux.h"

extern char **environ;

namespace ostral {

bool IsProcessElevated() {
  return ::geteuid() == 0;
}

bool StartDetached(const std::filesystem::path &program, const std::vector<std::string> &args) {
  std::vector<std::string> storage;
  storage.reserve(args.size() + 1);
  storage.push_back(program.string());
  storage.insert(storage.end(), args.begin(), args.end());
  const auto argv = PointersOf(storage);
  const SpawnAttributes attributes(POSIX_SPAWN_SETSID);
  pid_t child = 0;
  return posix_spawn(&child, program.c_str(), nullptr, attributes.get(), argv.data(), environ) == 0;
}

std::optional<SingleInstanceLock> SingleInstanceLock::Acquire(const std::string &programFileName) {
  const auto runtime = RuntimeDirectory();
  // /tmp is shared by every user, so the uid keeps users apart there.
  const std::string name = runtime == "/tmp" ? programFileName + "." + std::to_string(::getuid()) + ".lock"
                                             : programFileName + ".lock";
  const int fd = ::open((runtime / name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return SingleInstanceLock(-1);
  // In a folder others may write, another account can make the file first
  // and hold its lock; only a lock file of this user's own tells of a copy.
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_uid != ::geteuid()) {
    ::close(fd);
    return SingleInstanceLock(-1);
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool heldElsewhere = errno == EWOULDBLOCK;
    ::close(fd);
    return heldElsewhere ? std::nullopt : std::optional(SingleInstanceLock(-1));
  }
  return SingleInstanceLock(fd);
}

SingleInstanceLock::SingleInstanceLock(SingleInstanceLock &&other) noexcept : fd_(other.fd_) {
  other.fd_ = -1;
}

SingleInstanceLock::~SingleInstanceLock() {
  if (fd_ >= 0)
    ::close(fd_);
}

} // namespace ostral
