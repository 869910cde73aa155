#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include <httplib.h>

#include "support/byte_buffer.h"
#include "support/log_writer.h"
#include "web/agent_server.h"

namespace ostral {

// The only option set on the listening socket. SO_REUSEADDR lets the agent
// bind its own port again right after a stop (TIME_WAIT), while Linux still
// refuses any other socket on a port that is listening; SO_REUSEPORT is never
// set, because it would let another process listen beside the agent.
void ExclusiveAddressSocketOption(socket_t sock);

// The listener's TLS set-up: TLS 1.2 as the floor, the key-exchange groups
// browsers offer (X25519 first), and TLS 1.2 suites with forward secrecy and
// an AEAD cipher only.
void ConfigureTlsContext(SSL_CTX *context);

// The HTTPS server on "localhost" (127.0.0.1 and ::1) built from the
// installation's certificate and key, and the thread that runs its accept
// loop.
class HttpsListener {
public:
  explicit HttpsListener(LogWriter &log);
  ~HttpsListener();
  HttpsListener(const HttpsListener &) = delete;
  HttpsListener &operator=(const HttpsListener &) = delete;

  // Reads resources/localhost-cert.der and resources/localhost-key.der of the
  // agent folder. False when no server was built (the reason is logged).
  bool Build(const std::filesystem::path &agentDir);
  // SHA-256 of the certificate file's bytes (nullopt when it was missing).
  std::optional<Sha256Digest> CertificateDigest() const { return certDigest_; }
  httplib::SSLServer *server() { return server_.get(); }

  // Tries basePort, basePort+1 and basePort+2 in turn (a port counts as taken
  // when either loopback address is); does nothing while the listener
  // already runs.
  void Start(int basePort);
  // Ends the accept loop and waits for the listener thread and the requests
  // in flight to finish.
  void Stop();
  bool IsRunning() const;
  int ActivePort() const;

private:
  bool Attempt(int port);
  // Runs the accept loop over the bound sockets until Stop.
  void ListenerThreadProc();
  void ConfigureServer();

  LogWriter &log_;
  std::unique_ptr<AgentServer> server_;
  std::optional<Sha256Digest> certDigest_;
  int activePort_ = 0;
  std::thread thread_; // runs the accept loop while the listener runs
};

} // namespace ostral
