#pragma once

#include <cstddef>

namespace ostral {

// The largest request body the agent takes, counted after any
// Content-Encoding is undone. The library's own limit is unbounded, checks
// only a declared Content-Length, and inflates compressed bodies without
// bound, so one small request could take all memory. Pages send whole
// documents in one parameter, which leaves ample room below this bound.
inline constexpr size_t kPayloadLimit = size_t{16} << 20;

} // namespace ostral
