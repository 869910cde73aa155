#include "web/agent_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "web/request_trace.h"

namespace ostral {
namespace {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

// Connections beyond this many are closed as they are accepted: each holds a
// thread while it is open.
constexpr size_t kMaxConnections = 512;
// Connection bursts (a page opening several at once, the slow clients of an
// attack) must not overflow the kernel's queue and cost the client a SYN
// retry of a second or more.
constexpr int kListenBacklog = 128;
constexpr size_t kReadChunk = 16 * 1024;
// A held-back answer head and the body's start go out together up to one
// TLS record's worth; a larger body follows its head as before.
constexpr size_t kCombinedAnswerBytes = 16 * 1024;
constexpr std::string_view kHeadTooLargeAnswer =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

Milliseconds TimeoutOf(time_t seconds, time_t microseconds) {
  return Milliseconds(seconds * 1000 + microseconds / 1000);
}

struct Endpoint {
  std::string ip;
  int port = 0;
};

// An empty address and port 0 when the socket has none.
Endpoint EndpointOf(int sock, bool peer) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  const int got = peer ? ::getpeername(sock, reinterpret_cast<sockaddr *>(&address), &length)
                       : ::getsockname(sock, reinterpret_cast<sockaddr *>(&address), &length);
  if (got != 0)
    return {};
  char text[INET6_ADDRSTRLEN] = {};
  Endpoint endpoint;
  if (address.ss_family == AF_INET) {
    const auto &v4 = reinterpret_cast<const sockaddr_in &>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    endpoint.port = ntohs(v4.sin_port);
  } else {
    const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    endpoint.port = ntohs(v6.sin6_port);
  }
  endpoint.ip = text;
  return endpoint;
}

enum class HeadResult { Complete, Closed, Incomplete, TooLarge };

// A status line of the 1xx class, as the library writes it.
bool IsInterimAnswer(std::string_view written) {
  return written.starts_with("HTTP/1.1 1");
}

} // namespace

// One accepted TLS connection as the library's stream. Request heads are read
// ahead into pending_ (with whatever followed them) and handed to the library
// from there; the rest comes straight from the TLS session. The socket is
// non-blocking, so every wait is bounded by a deadline.
class AgentServer::Connection final : public httplib::Stream {
public:
  Connection(int sock, SSL *ssl, int stopEvent, Milliseconds readTimeout, Milliseconds writeTimeout)
      : sock_(sock), ssl_(ssl), stopEvent_(stopEvent), readTimeout_(readTimeout),
        writeTimeout_(writeTimeout) {}
  ~Connection() override {
    SSL_free(ssl_);
    ::shutdown(sock_, SHUT_RDWR);
    ::close(sock_);
  }
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  bool Handshake(Clock::time_point deadline) {
    for (;;) {
      ERR_clear_error();
      const int result = SSL_accept(ssl_);
      if (result == 1)
        return true;
      if (!WaitForSsl(result, deadline, true))
        return false;
    }
  }

  // Reads one request head: the first byte within idle (a stop ends the
  // wait), the whole head within limits.deadline of it.
  HeadResult ReadHead(Milliseconds idle, const RequestHeadLimits &limits, std::string &reason) {
    pending_.erase(0, offset_);
    offset_ = 0;
    if (pending_.empty() && ReadMore(Clock::now() + idle, true) <= 0)
      return HeadResult::Closed;
    const auto deadline = Clock::now() + limits.deadline;
    size_t scanned = 0;
    size_t lineEnds = 0;
    for (;;) {
      const size_t terminator = pending_.find("\r\n\r\n", scanned >= 3 ? scanned - 3 : 0);
      const bool complete = terminator != std::string::npos;
      const size_t headSize = complete ? terminator + 4 : pending_.size();
      lineEnds += static_cast<size_t>(std::count(pending_.begin() + static_cast<ptrdiff_t>(scanned),
                                                 pending_.begin() + static_cast<ptrdiff_t>(headSize), '\n'));
      scanned = headSize;
      // The request line and the blank line that ends the head are no fields.
      const size_t fields = lineEnds - std::min(lineEnds, size_t{complete ? 2u : 1u});
      if (fields > limits.maxFields) {
        reason = "more than " + std::to_string(limits.maxFields) + " header fields";
        return HeadResult::TooLarge;
      }
      if (headSize > limits.maxBytes) {
        reason = "request head past " + std::to_string(limits.maxBytes) + " bytes";
        return HeadResult::TooLarge;
      }
      if (complete)
        return HeadResult::Complete;
      if (ReadMore(deadline, true) <= 0) {
        reason = Clock::now() >= deadline
                     ? "request head not complete within " + std::to_string(limits.deadline.count()) + " ms"
                     : "connection ended inside the request head";
        return HeadResult::Incomplete;
      }
    }
  }

  bool WriteAll(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t written = SslWrite(bytes);
      if (written <= 0)
        return false;
      bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
  }

  void ShutdownTls() {
    ERR_clear_error();
    SSL_shutdown(ssl_);
  }

  SSL *ssl() const { return ssl_; }

  bool is_readable() const override {
    return offset_ < pending_.size() || SSL_has_pending(ssl_) == 1 ||
           WaitFor(POLLIN, Clock::now() + readTimeout_, false);
  }

  bool is_writable() const override { return WaitFor(POLLOUT, Clock::now() + writeTimeout_, false); }

  ssize_t read(char *ptr, size_t size) override {
    if (offset_ < pending_.size()) {
      const size_t count = std::min(size, pending_.size() - offset_);
      std::copy_n(pending_.data() + offset_, count, ptr);
      offset_ += count;
      return static_cast<ssize_t>(count);
    }
    return SslRead(ptr, size, Clock::now() + readTimeout_, false);
  }

  // The library writes an answer's status line and header fields in one
  // piece, first; an answer that says "Connection: close" ends the
  // connection (what follows on it may be the rest of an unread body).
  // The head is held back and goes out with the start of the body, as one
  // TLS record and one system call (the library writes them apart): a small
  // answer costs the kernel one trip through the loopback instead of two.
  void StartAnswer() {
    answerStarted_ = false;
    closeAfterAnswer_ = false;
    answering_ = true;
  }
  // Sends a head still held back (an answer without a body); false when
  // that fails.
  bool FinishAnswer() {
    answering_ = false;
    std::string head;
    head.swap(heldHead_);
    return head.empty() || WriteAll(head);
  }
  bool closeAfterAnswer() const { return closeAfterAnswer_; }

  ssize_t write(const char *ptr, size_t size) override {
    const std::string_view written(ptr, size);
    // An interim answer (100 Continue) goes out at once: the client waits for
    // it before it sends the body. The answer proper follows it.
    if (!answerStarted_ && IsInterimAnswer(written))
      return WriteAll(written) ? static_cast<ssize_t>(size) : -1;
    if (!answerStarted_) {
      answerStarted_ = true;
      const size_t end = written.find("\r\n\r\n");
      const std::string_view head = end == std::string_view::npos ? written : written.substr(0, end + 2);
      closeAfterAnswer_ = head.find("\r\nConnection: close\r\n") != std::string_view::npos;
      if (HoldsBack(written)) {
        heldHead_.assign(written);
        return static_cast<ssize_t>(size);
      }
    }
    if (heldHead_.empty())
      return SslWrite(written);
    if (heldHead_.size() + size > kCombinedAnswerBytes) {
      std::string head;
      head.swap(heldHead_);
      return WriteAll(head) ? SslWrite(written) : -1;
    }
    std::string combined;
    combined.swap(heldHead_);
    combined.append(written);
    return WriteAll(combined) ? static_cast<ssize_t>(size) : -1;
  }

  // A connection's two ends stay what they were; the library asks for them
  // with every request.
  void get_remote_ip_and_port(std::string &ip, int &port) const override {
    if (!remote_)
      remote_ = EndpointOf(sock_, true);
    ip = remote_->ip;
    port = remote_->port;
  }
  void get_local_ip_and_port(std::string &ip, int &port) const override {
    if (!local_)
      local_ = EndpointOf(sock_, false);
    ip = local_->ip;
    port = local_->port;
  }
  socket_t socket() const override { return sock_; }

private:
  // A whole head, written inside an answer.
  bool HoldsBack(std::string_view written) const {
    return answering_ && written.size() <= kCombinedAnswerBytes && written.ends_with("\r\n\r\n");
  }

  ssize_t SslWrite(std::string_view bytes) {
    const auto deadline = Clock::now() + writeTimeout_;
    for (;;) {
      ERR_clear_error();
      const int written =
          SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), INT_MAX)));
      if (written > 0)
        return written;
      if (!WaitForSsl(written, deadline, false))
        return -1;
    }
  }

  // Bytes read, 0 when the peer closed, -1 on failure or when time ran out.
  ssize_t SslRead(char *ptr, size_t size, Clock::time_point deadline, bool watchStop) {
    for (;;) {
      ERR_clear_error();
      const int got = SSL_read(ssl_, ptr, static_cast<int>(std::min<size_t>(size, INT_MAX)));
      if (got > 0)
        return got;
      if (SSL_get_error(ssl_, got) == SSL_ERROR_ZERO_RETURN)
        return 0;
      if (!WaitForSsl(got, deadline, watchStop))
        return -1;
    }
  }

  ssize_t ReadMore(Clock::time_point deadline, bool watchStop) {
    char chunk[kReadChunk];
    const ssize_t got = SslRead(chunk, sizeof chunk, deadline, watchStop);
    if (got > 0)
      pending_.append(chunk, static_cast<size_t>(got));
    return got;
  }

  // After an SSL call that did not complete: waits for what it wants; false
  // for any other outcome.
  bool WaitForSsl(int result, Clock::time_point deadline, bool watchStop) const {
    switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
      return WaitFor(POLLIN, deadline, watchStop);
    case SSL_ERROR_WANT_WRITE:
      return WaitFor(POLLOUT, deadline, watchStop);
    default:
      return false;
    }
  }

  bool WaitFor(short events, Clock::time_point deadline, bool watchStop) const {
    pollfd fds[2] = {{sock_, events, 0}, {stopEvent_, POLLIN, 0}};
    for (;;) {
      const auto left = std::chrono::duration_cast<Milliseconds>(deadline - Clock::now()).count();
      if (left <= 0)
        return false;
      const int ready = ::poll(fds, watchStop ? 2 : 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
      if (ready < 0 && errno == EINTR)
        continue;
      if (ready <= 0 || (watchStop && fds[1].revents != 0))
        return false;
      return (fds[0].revents & (events | POLLHUP | POLLERR)) != 0;
    }
  }

  int sock_;
  SSL *ssl_;
  int stopEvent_;
  Milliseconds readTimeout_;
  Milliseconds writeTimeout_;
  std::string pending_;
  size_t offset_ = 0;
  bool answerStarted_ = false;
  bool closeAfterAnswer_ = false;
  bool answering_ = false;
  std::string heldHead_;
  mutable std::optional<Endpoint> remote_;
  mutable std::optional<Endpoint> local_;
};

AgentServer::AgentServer(X509 *certificate, EVP_PKEY *key, LogWriter &log, RequestHeadLimits limits)
    : httplib::SSLServer(certificate, key), log_(log), limits_(limits), admission_(log, ::geteuid()),
      workers_(kMaxConnections), stopEvent_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

AgentServer::~AgentServer() {
  workers_.Shutdown();
  if (stopEvent_ >= 0)
    ::close(stopEvent_);
}

bool AgentServer::BindLoopback(int port, const LoopbackSockets::SocketOption &option) {
  uint64_t drained = 0;
  while (::read(stopEvent_, &drained, sizeof drained) > 0) {
  }
  sockets_ = LoopbackSockets::Bind(port, option, kListenBacklog);
  serving_ = sockets_.has_value();
  return serving_;
}

void AgentServer::ServeBound() {
  std::vector<pollfd> fds;
  for (const int fd : sockets_->fds())
    fds.push_back({fd, POLLIN, 0});
  fds.push_back({stopEvent_, POLLIN, 0});
  for (;;) {
    const int ready = ::poll(fds.data(), fds.size(), -1);
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready < 0 || fds.back().revents != 0)
      break;
    for (size_t i = 0; i + 1 < fds.size(); ++i)
      if (fds[i].revents != 0)
        AcceptFrom(fds[i].fd);
  }
  // Closing the listening sockets first refuses new connections at once;
  // the idle ones see the stop event and end.
  sockets_.reset();
  workers_.Shutdown();
  serving_ = false;
}

void AgentServer::StopServing() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(stopEvent_, &one, sizeof one);
}

void AgentServer::AcceptFrom(int listening) {
  for (;;) {
    const int sock = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (sock < 0) {
      // Out of descriptors: the waiting connections stay queued; try again
      // shortly rather than spin.
      if (errno == EMFILE || errno == ENFILE)
        std::this_thread::sleep_for(Milliseconds(10));
      return;
    }
    if (!workers_.Submit([this, sock] { ServeConnection(sock); }))
      ::close(sock);
  }
}

void AgentServer::ServeConnection(int sock) {
  // Nothing of a connection is read before its owner is known.
  SSL *ssl = admission_.Admit(sock) ? SSL_new(ssl_context()) : nullptr;
  if (ssl == nullptr) {
    ::close(sock);
    return;
  }
  SSL_set_fd(ssl, sock);
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A request's records are taken from the socket with one read, not two
  // (record header, then body) for each.
  SSL_set_read_ahead(ssl, 1);
  Connection connection(sock, ssl, stopEvent_, TimeoutOf(read_timeout_sec_, read_timeout_usec_),
                        TimeoutOf(write_timeout_sec_, write_timeout_usec_));
  if (!connection.Handshake(Clock::now() + limits_.deadline))
    return;
  ServeRequests(connection);
  connection.ShutdownTls();
}

void AgentServer::ServeRequests(Connection &connection) {
  for (size_t served = 0; served < keep_alive_max_count_; ++served) {
    const Milliseconds idle = served == 0 ? TimeoutOf(read_timeout_sec_, read_timeout_usec_)
                                          : TimeoutOf(keep_alive_timeout_sec_, 0);
    std::string reason;
    switch (connection.ReadHead(idle, limits_, reason)) {
    case HeadResult::Closed:
      return;
    case HeadResult::Incomplete:
      TraceRefused(reason);
      return;
    case HeadResult::TooLarge:
      TraceRefused("431, " + reason);
      connection.WriteAll(kHeadTooLargeAnswer);
      return;
    case HeadResult::Complete:
      break;
    }
    bool closed = false;
    const bool last = served + 1 >= keep_alive_max_count_;
    connection.StartAnswer();
    const bool processed = process_request(
        connection, last, closed, [&connection](httplib::Request &req) { req.ssl = connection.ssl(); });
    if (!connection.FinishAnswer() || !processed || closed || connection.closeAfterAnswer())
      return;
  }
}

void AgentServer::TraceRefused(const std::string &reason) {
  const std::string trace = TraceRefusedRequest(reason);
  log_.AppendToWindow(trace);
  log_.WriteLogEntry(trace);
}

} // namespace ostral
