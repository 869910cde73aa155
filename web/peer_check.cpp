#include "web/peer_check.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "support/unique_fd.h"

namespace ostral {
namespace {

struct Endpoints {
  sockaddr_storage local{};
  sockaddr_storage peer{};
};

std::optional<Endpoints> EndpointsOf(int sock) {
  Endpoints ends;
  socklen_t localLength = sizeof ends.local;
  socklen_t peerLength = sizeof ends.peer;
  if (::getsockname(sock, reinterpret_cast<sockaddr *>(&ends.local), &localLength) != 0 ||
      ::getpeername(sock, reinterpret_cast<sockaddr *>(&ends.peer), &peerLength) != 0 ||
      ends.local.ss_family != ends.peer.ss_family)
    return std::nullopt;
  return ends;
}

// Port (network order) and address words of one end.
uint16_t PortOf(const sockaddr_storage &address) {
  return address.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in &>(address).sin_port
                                      : reinterpret_cast<const sockaddr_in6 &>(address).sin6_port;
}

void CopyAddress(const sockaddr_storage &address, __be32 (&words)[4]) {
  if (address.ss_family == AF_INET)
    std::memcpy(words, &reinterpret_cast<const sockaddr_in &>(address).sin_addr, sizeof(in_addr));
  else
    std::memcpy(words, &reinterpret_cast<const sockaddr_in6 &>(address).sin6_addr, sizeof(in6_addr));
}

// The request names the peer's socket as the kernel sees it: its source is
// the peer's end, its destination ours.
inet_diag_req_v2 RequestFor(const Endpoints &ends) {
  inet_diag_req_v2 request{};
  request.sdiag_family = static_cast<uint8_t>(ends.peer.ss_family);
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = ~0U;
  request.id.idiag_sport = PortOf(ends.peer);
  request.id.idiag_dport = PortOf(ends.local);
  CopyAddress(ends.peer, request.id.idiag_src);
  CopyAddress(ends.local, request.id.idiag_dst);
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return request;
}

// Opened on first use and kept; a socket that could not be opened (no
// descriptor left at that moment) is tried again at the next use, since the
// thread that keeps it serves many more connections.
int NetlinkSocketOfThisThread() {
  // One per connection thread, kept: opening one costs as much as the query.
  thread_local UniqueFd netlink;
  if (!netlink)
    netlink.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  return netlink.get();
}

std::optional<uid_t> AskKernel(const inet_diag_req_v2 &request) {
  const int fd = NetlinkSocketOfThisThread();
  if (fd < 0)
    return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.body = request;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof message))
    return std::nullopt;
  alignas(nlmsghdr) char answer[8192];
  const ssize_t got = ::recv(fd, answer, sizeof answer, 0);
  if (got < 0)
    return std::nullopt;
  auto length = static_cast<unsigned>(got);
  for (auto *header = reinterpret_cast<nlmsghdr *>(answer); NLMSG_OK(header, length);
       header = NLMSG_NEXT(header, length)) {
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
      return std::nullopt;
    const auto *found = static_cast<const inet_diag_msg *>(NLMSG_DATA(header));
    if (found->id.idiag_sport == request.id.idiag_sport && found->id.idiag_dport == request.id.idiag_dport)
      return found->idiag_uid;
  }
  return std::nullopt;
}

} // namespace

std::optional<uid_t> PeerUid(int connectedSocket) {
  const auto ends = EndpointsOf(connectedSocket);
  if (!ends || (ends->peer.ss_family != AF_INET && ends->peer.ss_family != AF_INET6))
    return std::nullopt;
  return AskKernel(RequestFor(*ends));
}

PeerAdmission::PeerAdmission(LogWriter &log, uid_t ownUid, std::chrono::milliseconds logInterval)
    : log_(log), ownUid_(ownUid), logInterval_(logInterval) {}

bool PeerAdmission::Admit(int connectedSocket) {
  const auto uid = PeerUid(connectedSocket);
  if (uid && *uid == ownUid_)
    return true;
  const auto ends = EndpointsOf(connectedSocket);
  const std::string port = ends ? std::to_string(ntohs(PortOf(ends->peer))) : "?";
  LogRefusal(uid ? "拒絕其他使用者的連線 : uid = " + std::to_string(*uid) + ", port = " + port
                 : "無法查明連線的使用者, 拒絕連線 : port = " + port);
  return false;
}

void PeerAdmission::LogRefusal(const std::string &line) {
  const auto now = std::chrono::steady_clock::now();
  unsigned before = 0;
  {
    const std::lock_guard lock(mutex_);
    if (now < nextLine_) {
      ++suppressed_;
      return;
    }
    nextLine_ = now + logInterval_;
    before = suppressed_;
    suppressed_ = 0;
  }
  log_.LogError(before == 0 ? line : line + " (" + std::to_string(before) + " more refused before)");
}

} // namespace ostral
