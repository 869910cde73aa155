#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "support/log_writer.h"

namespace ostral {

// The uid that owns the other end of a loopback TCP connection, found by the
// kernel's socket diagnostics (NETLINK_SOCK_DIAG, inet_diag) by the exact
// address and port pair. nullopt when the lookup fails.
std::optional<uid_t> PeerUid(int connectedSocket);

// Lets in only connections of the agent's own user; anything else, and any
// connection whose owner cannot be found, is refused before a byte of it is
// read. Refusals are logged at most once per interval, with the number of
// refusals since the last line.
class PeerAdmission {
public:
  PeerAdmission(LogWriter &log, uid_t ownUid,
                std::chrono::milliseconds logInterval = std::chrono::seconds(10));
  bool Admit(int connectedSocket);

private:
  void LogRefusal(const std::string &line);

  LogWriter &log_;
  uid_t ownUid_;
  std::chrono::milliseconds logInterval_;
  std::mutex mutex_; // guards the two fields below
  std::chrono::steady_clock::time_point nextLine_{};
  unsigned suppressed_ = 0;
};

} // namespace ostral
