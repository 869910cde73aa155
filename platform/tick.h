#pragma once

#include <cstdint>
#include <functional>

namespace ostral {

// Milliseconds of CLOCK_MONOTONIC truncated to 32 bits, like GetTickCount.
uint32_t GetTickCount();

// Injectable tick source; tests age services with it.
using TickSource = std::function<uint32_t()>;
inline TickSource SystemTicks() {
  return [] { return GetTickCount(); };
}

} // namespace ostral
