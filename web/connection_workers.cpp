#include "web/connection_workers.h"

#include <system_error>

namespace ostral {

ConnectionWorkers::ConnectionWorkers(size_t maxThreads) : maxThreads_(maxThreads) {}

ConnectionWorkers::~ConnectionWorkers() {
  Shutdown();
}

bool ConnectionWorkers::Submit(std::function<void()> job) {
  const std::lock_guard lock(mutex_);
  if (stopping_)
    return false;
  if (waiting_ > jobs_.size()) {
    jobs_.push_back(std::move(job));
    wake_.notify_one();
    return true;
  }
  if (threads_.size() >= maxThreads_)
    return false;
  jobs_.push_back(std::move(job));
  // A system out of threads (a task or process limit) refuses the job as a
  // full set of threads does.
  try {
    threads_.emplace_back([this] { Work(); });
  } catch (const std::system_error &) {
    jobs_.pop_back();
    return false;
  }
  return true;
}

void ConnectionWorkers::Shutdown() {
  std::vector<std::thread> threads;
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto &thread : threads)
    thread.join();
  const std::lock_guard lock(mutex_);
  stopping_ = false;
}

void ConnectionWorkers::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++waiting_;
    wake_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
    --waiting_;
    if (jobs_.empty())
      return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

} // namespace ostral
