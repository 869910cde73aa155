// The benchmark's floor: what this machine's kernel and OpenSSL cost per call
// with no HTTP library at all. A thread per connection with the agent's TLS
// set-up and certificate reads each request head (and a Content-Length
// body) itself and answers one fixed reply on the kept-alive connection.
// Nothing is logged, routed or parsed beyond the body's length.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/byte_buffer.h"
#include "support/openssl_handles.h"
#include "web/listener.h"
#include "web/loopback_sockets.h"

namespace {

constexpr int kOne = 1;
constexpr std::string_view kKeptAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 14\r\n"
    "Keep-Alive: timeout=1, max=1000\r\nConnection: Keep-Alive\r\n\r\n"
    "||0||1.0.0.1||";
constexpr std::string_view kClosingAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 14\r\n"
    "Connection: close\r\n\r\n||0||1.0.0.1||";

ostral::SslContextPtr MakeContext(const std::filesystem::path &agentDir) {
  const auto certificate = ostral::ByteBuffer::ReadFile(agentDir / "resources/localhost-cert.der");
  const auto key = ostral::ByteBuffer::ReadFile(agentDir / "resources/localhost-key.der");
  if (!certificate || !key)
    return nullptr;
  ostral::SslContextPtr context(SSL_CTX_new(TLS_server_method()));
  if (!context || SSL_CTX_use_certificate_ASN1(context.get(), static_cast<int>(certificate->size()),
                                               certificate->data()) != 1)
    return nullptr;
  const uint8_t *cursor = key->data();
  const ostral::PkeyPtr privateKey(d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(key->size())));
  if (!privateKey || SSL_CTX_use_PrivateKey(context.get(), privateKey.get()) != 1)
    return nullptr;
  ostral::ConfigureTlsContext(context.get());
  SSL_CTX_set_read_ahead(context.get(), 1);
  return context;
}

std::string Lowered(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

// The body length a head announces (0 without one), and whether its client
// asks for the connection to end with the answer.
struct Head {
  size_t contentLength = 0;
  bool close = false;
};

Head ParseHead(std::string_view head) {
  const std::string lower = Lowered(head);
  const auto length = lower.find("\r\ncontent-length:");
  return {length == std::string::npos ? 0 : std::strtoul(lower.c_str() + length + 17, nullptr, 10),
          lower.find("\r\nconnection: close") != std::string::npos};
}

void Serve(SSL_CTX *context, int sock) {
  SSL *ssl = SSL_new(context);
  SSL_set_fd(ssl, sock);
  if (SSL_accept(ssl) == 1) {
    std::string pending;
    char chunk[16 * 1024];
    for (bool open = true; open;) {
      size_t headEnd;
      while (open && (headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
        const int got = SSL_read(ssl, chunk, sizeof chunk);
        open = got > 0;
        if (open)
          pending.append(chunk, static_cast<size_t>(got));
      }
      if (!open)
        break;
      const Head head = ParseHead(std::string_view(pending).substr(0, headEnd));
      const size_t requestEnd = headEnd + 4 + head.contentLength;
      while (open && pending.size() < requestEnd) {
        const int got = SSL_read(ssl, chunk, sizeof chunk);
        open = got > 0;
        if (open)
          pending.append(chunk, static_cast<size_t>(got));
      }
      pending.erase(0, requestEnd);
      const std::string_view answer = head.close ? kClosingAnswer : kKeptAnswer;
      open = open && SSL_write(ssl, answer.data(), static_cast<int>(answer.size())) > 0 && !head.close;
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ::close(sock);
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_tls_floor AGENT_DIR PORT\n");
    return 2;
  }
  const ostral::SslContextPtr context = MakeContext(argv[1]);
  if (!context) {
    std::fprintf(stderr, "bench_tls_floor: no certificate or key in %s\n", argv[1]);
    return 1;
  }
  // Both loopback addresses, as the agent and nginx listen: a client of
  // "localhost" tries ::1 first.
  const auto sockets = ostral::LoopbackSockets::Bind(
      std::atoi(argv[2]), [](int sock) { ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &kOne, sizeof kOne); },
      128);
  if (!sockets) {
    std::fprintf(stderr, "bench_tls_floor: port %s is taken\n", argv[2]);
    return 1;
  }
  std::vector<pollfd> fds;
  for (const int fd : sockets->fds())
    fds.push_back({fd, POLLIN, 0});
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) <= 0)
      continue;
    for (const auto &ready : fds) {
      if (ready.revents == 0)
        continue;
      const int sock = ::accept4(ready.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (sock < 0)
        continue;
      ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &kOne, sizeof kOne);
      std::thread(Serve, context.get(), sock).detach();
    }
  }
}
