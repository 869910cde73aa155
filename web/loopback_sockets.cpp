#include "web/loopback_sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace ostral {
namespace {

enum class BindResult { Bound, Taken, NoSuchAddress };

BindResult BindOne(int family, int port, const LoopbackSockets::SocketOption &option, int backlog, int &fd) {
  fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0)
    return errno == EAFNOSUPPORT && family == AF_INET6 ? BindResult::NoSuchAddress : BindResult::Taken;
  const int on = 1;
  if (family == AF_INET6)
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  option(fd);
  // Accepted connections inherit it: without it every reply waits for
  // Nagle and the peer's delayed ACK.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_storage address{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto &v4 = reinterpret_cast<sockaddr_in &>(address);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(port));
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof v4;
  } else {
    auto &v6 = reinterpret_cast<sockaddr_in6 &>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(port));
    v6.sin6_addr = in6addr_loopback;
    length = sizeof v6;
  }
  if (::bind(fd, reinterpret_cast<sockaddr *>(&address), length) == 0 && ::listen(fd, backlog) == 0)
    return BindResult::Bound;
  // A machine without ::1 has no second address to guard.
  const BindResult result =
      family == AF_INET6 && errno == EADDRNOTAVAIL ? BindResult::NoSuchAddress : BindResult::Taken;
  ::close(fd);
  fd = -1;
  return result;
}

} // namespace

std::optional<LoopbackSockets> LoopbackSockets::Bind(int port, const SocketOption &option, int backlog) {
  LoopbackSockets sockets;
  for (const int family : {AF_INET, AF_INET6}) {
    int fd = -1;
    switch (BindOne(family, port, option, backlog, fd)) {
    case BindResult::Bound:
      sockets.fds_.push_back(fd);
      break;
    case BindResult::NoSuchAddress:
      break;
    case BindResult::Taken:
      return std::nullopt;
    }
  }
  return sockets;
}

LoopbackSockets::LoopbackSockets(LoopbackSockets &&other) noexcept : fds_(std::move(other.fds_)) {
  other.fds_.clear();
}

LoopbackSockets &LoopbackSockets::operator=(LoopbackSockets &&other) noexcept {
  if (this != &other) {
    Close();
    fds_ = std::move(other.fds_);
    other.fds_.clear();
  }
  return *this;
}

LoopbackSockets::~LoopbackSockets() {
  Close();
}

void LoopbackSockets::Close() {
  for (const int fd : fds_) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  fds_.clear();
}

} // namespace ostral
