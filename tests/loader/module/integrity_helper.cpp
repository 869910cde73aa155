// A library that a module finds only through its own search path (RUNPATH
// $ORIGIN) or beside the agent: loading it leaves a mark in
// $OSTRAL45_INTEGRITY_MARK, which the tests expect never to appear.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

extern "C" __attribute__((visibility("default"))) void LeaveIntegrityMark(const char *who) {
  const char *file = std::getenv("OSTRAL45_INTEGRITY_MARK");
  const int fd = file == nullptr ? -1 : ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return;
  const ssize_t written = ::write(fd, who, std::char_traits<char>::length(who));
  static_cast<void>(written);
  ::close(fd);
}

namespace {
__attribute__((constructor)) void MarkHelper() {
  LeaveIntegrityMark("helper\n");
}
} // namespace
