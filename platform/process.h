#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ostral {

// Effective uid 0.
bool IsProcessElevated();

// Starts a program with an argument vector (never a shell), detached; the
// caller does not wait for it.
bool StartDetached(const std::filesystem::path &program, const std::vector<std::string> &args);

// Holds an advisory lock file named after the program's file name in the
// runtime directory for as long as it lives.
class SingleInstanceLock {
public:
  // nullopt only when another process holds the lock. A lock file that
  // cannot be made (no runtime directory, say) gives a lock that holds
  // nothing: the agent runs rather than ending as if it were a second copy;
  // so does a lock file that another account owns.
  static std::optional<SingleInstanceLock> Acquire(const std::string &programFileName);
  SingleInstanceLock(SingleInstanceLock &&other) noexcept;
  SingleInstanceLock &operator=(SingleInstanceLock &&) = delete;
  SingleInstanceLock(const SingleInstanceLock &) = delete;
  ~SingleInstanceLock();

private:
  explicit SingleInstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

} // namespace ostral
