#include "tests/common/tls_probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>

#include "tests/common/test_env.h"

namespace ostral::test {
namespace {

using AddressList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

int ConnectLocalhost(int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  if (::getaddrinfo("localhost", std::to_string(port).c_str(), &hints, &found) != 0)
    return -1;
  const AddressList addresses(found, freeaddrinfo);
  for (const addrinfo *entry = addresses.get(); entry != nullptr; entry = entry->ai_next) {
    const int fd = ::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol);
    if (fd < 0)
      continue;
    if (::connect(fd, entry->ai_addr, entry->ai_addrlen) == 0)
      return fd;
    ::close(fd);
  }
  return -1;
}

bool WaitReadable(int fd, int timeoutMs) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, timeoutMs) > 0;
}

// A peer that closes while a request is still being written must fail the
// write, not end the test program.
void IgnoreBrokenPipe() {
  static const bool ignored = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)ignored;
}

} // namespace

TcpConnection::TcpConnection(int port) : fd_(ConnectLocalhost(port)) {}

TcpConnection::~TcpConnection() {
  if (fd_ >= 0)
    ::close(fd_);
}

TlsConnection::TlsConnection(int port) : tcp_(port), ctx_(SSL_CTX_new(TLS_client_method())) {
  IgnoreBrokenPipe();
  if (!tcp_.ok() || !ctx_)
    return;
  SSL *ssl = SSL_new(ctx_.get());
  SSL_set_fd(ssl, tcp_.fd());
  SSL_set_tlsext_host_name(ssl, "localhost");
  if (SSL_connect(ssl) == 1)
    ssl_ = ssl;
  else
    SSL_free(ssl);
}

TlsConnection::~TlsConnection() {
  if (ssl_ != nullptr)
    SSL_free(ssl_);
}

bool TlsConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    const int written =
        SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20)));
    if (written <= 0)
      return false;
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

// Session tickets arrive after the handshake and make the socket readable
// with nothing in them for the application; a peek without blocking takes
// them in and tells whether an answer (or the end) is really there.
bool TlsConnection::Readable() {
  if (SSL_pending(ssl_) > 0)
    return true;
  if (!WaitReadable(tcp_.fd(), 0))
    return false;
  const int flags = ::fcntl(tcp_.fd(), F_GETFL);
  ::fcntl(tcp_.fd(), F_SETFL, flags | O_NONBLOCK);
  char next = 0;
  const int peeked = SSL_peek(ssl_, &next, 1);
  const bool waiting = peeked <= 0 && SSL_get_error(ssl_, peeked) == SSL_ERROR_WANT_READ;
  ::fcntl(tcp_.fd(), F_SETFL, flags);
  return !waiting;
}

std::string TlsConnection::Receive(int timeoutMs) {
  std::string received;
  char buffer[16384];
  while (SSL_pending(ssl_) > 0 || WaitReadable(tcp_.fd(), timeoutMs)) {
    const int read = SSL_read(ssl_, buffer, sizeof buffer);
    if (read <= 0)
      break;
    received.append(buffer, static_cast<size_t>(read));
  }
  return received;
}

std::optional<std::string> TlsExchange(int port, std::string_view request, int timeoutMs) {
  TlsConnection connection(port);
  if (!connection.ok())
    return std::nullopt;
  // A peer that refuses a request may close before all of it is sent; what
  // it answered is still there to read.
  connection.Send(request);
  return connection.Receive(timeoutMs);
}

int StatusOf(std::string_view answer) {
  constexpr std::string_view kVersion = "HTTP/1.1 ";
  if (!answer.starts_with(kVersion) || answer.size() < kVersion.size() + 3)
    return 0;
  int status = 0;
  const char *digits = answer.data() + kVersion.size();
  std::from_chars(digits, digits + 3, status);
  return status;
}

std::string OpenSslHandshake(int port, const std::string &protocolSwitch) {
  const auto result =
      RunCommand("echo | timeout 20 openssl s_client -brief -connect localhost:" + std::to_string(port) +
                 " " + protocolSwitch + " -cipher DEFAULT@SECLEVEL=0");
  constexpr std::string_view kProtocolLine = "Protocol version: ";
  const size_t at = result.output.find(kProtocolLine);
  if (result.status != 0 || at == std::string::npos)
    return {};
  const size_t begin = at + kProtocolLine.size();
  return result.output.substr(begin, result.output.find('\n', begin) - begin);
}

} // namespace ostral::test
