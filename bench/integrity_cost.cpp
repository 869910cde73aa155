// Costs of the connection safeguards, printed as one line each:
//   peer_check_us=U        the peer uid lookup per accepted connection
//                          (mean over loopback connections made here)
//   slow_heads=N p50_ms=M max_ms=M   a call on a fresh TLS connection to
//                          the agent at --port while N other connections
//                          hold half-sent request heads (run with 0 for the
//                          same figure without them)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <httplib.h>

#include "support/openssl_handles.h"
#include "web/peer_check.h"

namespace {

using Clock = std::chrono::steady_clock;

double PeerCheckMicroseconds(int connections) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{AF_INET, 0, {htonl(INADDR_LOOPBACK)}, {}};
  socklen_t length = sizeof address;
  ::bind(listener, reinterpret_cast<sockaddr *>(&address), length);
  ::listen(listener, 16);
  ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
  double total = 0;
  int measured = 0;
  for (int i = 0; i < connections; ++i) {
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(client, reinterpret_cast<sockaddr *>(&address), length);
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    const auto start = Clock::now();
    const bool found = ostral::PeerUid(accepted).has_value();
    total += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    measured += found ? 1 : 0;
    ::close(accepted);
    ::close(client);
  }
  ::close(listener);
  return measured == connections ? total / connections : -1;
}

// A TLS connection that has sent part of a request head and then waits.
class SlowHead {
public:
  SlowHead(SSL_CTX *ctx, int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{AF_INET, htons(static_cast<uint16_t>(port)), {htonl(INADDR_LOOPBACK)}, {}};
    if (::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
      return;
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) == 1)
      SSL_write(ssl_, "POST /ZELC HTTP/1.1\r\nHo", 23);
  }
  ~SlowHead() {
    SSL_free(ssl_);
    ::close(fd_);
  }
  SlowHead(const SlowHead &) = delete;
  SlowHead &operator=(const SlowHead &) = delete;

private:
  int fd_;
  SSL *ssl_ = nullptr;
};

void SlowHeadDelay(int port, int slowCount, int calls) {
  const ostral::SslContextPtr ctx(SSL_CTX_new(TLS_client_method()));
  std::vector<std::unique_ptr<SlowHead>> slow;
  for (int i = 0; i < slowCount; ++i)
    slow.push_back(std::make_unique<SlowHead>(ctx.get(), port));
  std::vector<double> delays;
  int errors = 0;
  for (int i = 0; i < calls; ++i) {
    httplib::SSLClient client("localhost", port);
    client.enable_server_certificate_verification(false);
    const auto start = Clock::now();
    const auto answer = client.Post("/ZELC", "x=1", "application/x-www-form-urlencoded");
    delays.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    errors += answer && answer->status == 200 ? 0 : 1;
  }
  std::sort(delays.begin(), delays.end());
  std::printf("slow_heads=%d p50_ms=%.2f max_ms=%.2f errors=%d\n", slowCount, delays[delays.size() / 2],
              delays.back(), errors);
}

} // namespace

int main(int argc, char **argv) {
  int port = 0;
  int slowCount = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--port") == 0)
      port = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--slow") == 0)
      slowCount = std::atoi(argv[i + 1]);
  }
  std::printf("peer_check_us=%.2f\n", PeerCheckMicroseconds(2000));
  if (port > 0)
    SlowHeadDelay(port, slowCount, 21);
  return 0;
}
