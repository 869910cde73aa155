#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>

#include <httplib.h>

#include "support/log_writer.h"
#include "web/connection_workers.h"
#include "web/loopback_sockets.h"
#include "web/peer_check.h"

namespace ostral {

// What one request head may hold and how long it may take to arrive.
struct RequestHeadLimits {
  std::chrono::milliseconds deadline{5000}; // from its first byte, whatever the pace
  size_t maxFields = 100;
  size_t maxBytes = 64 * 1024; // request line and header fields
};

// The HTTPS server with connection handling of the agent's own around the
// library's request parsing, routing and answers: it listens on both
// loopback addresses, lets in only the agent user's own connections (before
// a byte is read), gives every open connection a thread of its own, and
// reads each request head itself within RequestHeadLimits before the
// library sees it. Keep-alive count and timeouts, read and write timeouts
// and the TLS context are the library server's settings.
class AgentServer final : public httplib::SSLServer {
public:
  AgentServer(X509 *certificate, EVP_PKEY *key, LogWriter &log, RequestHeadLimits limits = {});
  ~AgentServer() override;

  // false, with nothing bound, when either loopback address is taken.
  bool BindLoopback(int port, const LoopbackSockets::SocketOption &option);
  // The accept loop over the bound sockets, until StopServing.
  void ServeBound();
  // Ends the accept loop, ends idle and slow connections, waits for the
  // requests in flight and closes the sockets.
  void StopServing();
  bool serving() const { return serving_; }

private:
  class Connection;

  void AcceptFrom(int listening);
  void ServeConnection(int sock);
  void ServeRequests(Connection &connection);
  void TraceRefused(const std::string &reason);

  LogWriter &log_;
  RequestHeadLimits limits_;
  PeerAdmission admission_;
  ConnectionWorkers workers_;
  std::optional<LoopbackSockets> sockets_;
  int stopEvent_; // readable once a stop is asked for
  std::atomic<bool> serving_{false};
};

} // namespace ostral
