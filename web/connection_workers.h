#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ostral {

// One thread per open connection, up to a bound: a connection holds its
// thread while it is slow or idle, so a fixed small pool would let a few
// such connections starve every call. Threads are kept for reuse and all end
// at Shutdown.
class ConnectionWorkers {
public:
  explicit ConnectionWorkers(size_t maxThreads);
  ~ConnectionWorkers();
  ConnectionWorkers(const ConnectionWorkers &) = delete;
  ConnectionWorkers &operator=(const ConnectionWorkers &) = delete;

  // False when every thread is busy and no more may or can be started.
  bool Submit(std::function<void()> job);
  // Runs what was submitted, then ends every thread; Submit works again
  // afterwards.
  void Shutdown();

private:
  void Work();

  const size_t maxThreads_;
  std::mutex mutex_; // guards everything below
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t waiting_ = 0;
  bool stopping_ = false;
};

} // namespace ostral
