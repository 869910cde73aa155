#pragma once

#include <chrono>
#include <filesystem>

#include "support/log_writer.h"

namespace ostral {

// A certificate this close to its end is replaced at start, so that the
// browsers have the new CA before the old leaf stops working.
inline constexpr std::chrono::days kRenewalMargin{30};

// The folder whose certificate, key and CA the agent serves with, made ready
// at start. A per-user installation whose user has none yet gets them made
// in the user's data folder. A certificate that ends within kRenewalMargin
// is replaced by a new CA and leaf where it lies when that folder can be
// written, else in the user's data folder. Each of these is logged.
std::filesystem::path PrepareLocalResources(const std::filesystem::path &agentDir, LogWriter &log);

} // namespace ostral
