#pragma once

#include <functional>
#include <optional>
#include <vector>

namespace ostral {

// Listening sockets on 127.0.0.1 and, where the machine has IPv6, on ::1,
// both on one port, so that no other process can take either address of
// "localhost" beside the agent. Closed with the object.
class LoopbackSockets {
public:
  using SocketOption = std::function<void(int sock)>;

  // nullopt (nothing left bound) when either address cannot be bound.
  static std::optional<LoopbackSockets> Bind(int port, const SocketOption &option, int backlog);
  LoopbackSockets(LoopbackSockets &&other) noexcept;
  LoopbackSockets &operator=(LoopbackSockets &&other) noexcept;
  LoopbackSockets(const LoopbackSockets &) = delete;
  LoopbackSockets &operator=(const LoopbackSockets &) = delete;
  ~LoopbackSockets();

  const std::vector<int> &fds() const { return fds_; }

private:
  LoopbackSockets() = default;
  void Close();
  std::vector<int> fds_;
};

} // namespace ostral
