#pragma once

#include <sys/types.h>

#include <string>

#include "tests/common/test_env.h"

namespace ostral::test {

// A TPM 2.0 simulator (swtpm) on two free loopback ports, with a state
// folder of its own that outlives a restart, as a TPM keeps its seeds over a
// reboot. Not running until started; stopped when destroyed.
class SoftwareTpm {
public:
  SoftwareTpm();
  ~SoftwareTpm();
  SoftwareTpm(const SoftwareTpm &) = delete;
  SoftwareTpm &operator=(const SoftwareTpm &) = delete;

  // True once the command port accepts connections (bounded wait).
  bool Start();
  void Stop();
  bool Restart() {
    Stop();
    return Start();
  }

  // The connection text for TPM2OPENSSL_TCTI.
  std::string tcti() const;

private:
  TempDir state_;
  int port_;
  pid_t pid_ = -1;
};

} // namespace ostral::test
