#pragma once

#include <spawn.h>

#include <csignal>
#include <string>
#include <vector>

namespace ostral {

// posix_spawn attributes for every program the agent starts. The agent blocks
// its termination signals in every thread (it reads them from a signalfd), so
// a child starts with nothing blocked and default actions for the signals
// that end programs.
class SpawnAttributes {
public:
  explicit SpawnAttributes(short extraFlags = 0) {
    posix_spawnattr_init(&attributes_);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP})
      sigaddset(&defaults, signal);
    posix_spawnattr_setsigmask(&attributes_, &none);
    posix_spawnattr_setsigdefault(&attributes_, &defaults);
    posix_spawnattr_setflags(&attributes_,
                             static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extraFlags));
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes &) = delete;
  SpawnAttributes &operator=(const SpawnAttributes &) = delete;

  const posix_spawnattr_t *get() const { return &attributes_; }

private:
  posix_spawnattr_t attributes_{};
};

// argv or envp for posix_spawn: pointers into texts, closed by a null.
inline std::vector<char *> PointersOf(std::vector<std::string> &texts) {
  std::vector<char *> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto &text : texts)
    pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

} // namespace ostral
