#include "support/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ostral {
namespace {

bool WriteAll(int fd, std::string_view contents) {
  while (!contents.empty()) {
    const ssize_t written = ::write(fd, contents.data(), contents.size());
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0)
      return false;
    contents.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

bool Fail(std::string *error, std::string_view step, const std::string &path, int code) {
  if (error)
    *error = std::string(step) + " " + path + ": " + std::strerror(code);
  return false;
}

} // namespace

bool WriteFileAtomically(const std::filesystem::path &path, std::string_view contents, mode_t mode,
                         std::string *error) {
  std::string temporary = path.string() + ".tmpXXXXXX";
  const int fd = ::mkstemp(temporary.data()); // mode 0600 until fchmod
  if (fd < 0)
    return Fail(error, "cannot create a file beside", path.string(), errno);
  const auto abandon = [&](std::string_view step, const std::string &shown, int code) {
    ::unlink(temporary.c_str());
    return Fail(error, step, shown, code);
  };
  if (::fchmod(fd, mode) != 0 || !WriteAll(fd, contents) || ::fsync(fd) != 0) {
    const int code = errno;
    ::close(fd);
    return abandon("cannot write", temporary, code);
  }
  if (::close(fd) != 0)
    return abandon("cannot close", temporary, errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0)
    return abandon("cannot rename onto", path.string(), errno);
  SyncFolder(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
  return true;
}

void SyncFolder(const std::filesystem::path &folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

} // namespace ostral
