#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/openssl_handles.h"

namespace ostral::test {

// A TCP connection to localhost:port (whichever loopback address answers)
// that never says anything: a client that has not started its handshake.
class TcpConnection {
public:
  explicit TcpConnection(int port);
  ~TcpConnection();
  TcpConnection(const TcpConnection &) = delete;
  TcpConnection &operator=(const TcpConnection &) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

private:
  int fd_ = -1;
};

// A TLS client on localhost:port that accepts any certificate and sends
// exactly the bytes it is given, so requests the HTTP client would never
// form can be put on the wire.
class TlsConnection {
public:
  explicit TlsConnection(int port);
  ~TlsConnection();
  TlsConnection(const TlsConnection &) = delete;
  TlsConnection &operator=(const TlsConnection &) = delete;
  bool ok() const { return ssl_ != nullptr; }
  // False once the peer has gone away.
  bool Send(std::string_view bytes);
  // Whether something from the peer is waiting to be read.
  bool Readable();
  // Everything that arrives until the peer closes or stays quiet for timeoutMs.
  std::string Receive(int timeoutMs);

private:
  TcpConnection tcp_;
  SslContextPtr ctx_;
  SSL *ssl_ = nullptr;
};

// Sends a request on a fresh connection and returns what came back;
// nullopt when no TLS connection could be made.
std::optional<std::string> TlsExchange(int port, std::string_view request, int timeoutMs = 10000);

// The status code of a raw HTTP answer; 0 when there is none.
int StatusOf(std::string_view answer);

// Runs `openssl s_client` with one protocol switch ("-tls1_1", ...) and every
// cipher the client has allowed, so that a refusal is the server's. Returns
// the protocol the handshake agreed ("TLSv1.2"), empty when it failed.
std::string OpenSslHandshake(int port, const std::string &protocolSwitch);

} // namespace ostral::test
