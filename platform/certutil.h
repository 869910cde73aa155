#pragma once

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "support/browser_trust.h"

namespace ostral {

inline constexpr char kCertutilPath[] = "/usr/bin/certutil";
inline constexpr std::chrono::seconds kCertutilTimeLimit{10};

// Starts program with an argument vector (never a shell) and the agent's
// environment plus extraEnvironment ("NAME=value" entries replace same-named
// ones), collects its output and reaps it. A child still running at the time
// limit, or when stop is requested, is killed and reaped. A stop requested
// before the start starts nothing.
CommandOutcome RunProgram(const std::filesystem::path &program, const std::vector<std::string> &args,
                          const std::vector<std::string> &extraEnvironment,
                          std::chrono::milliseconds timeLimit, std::stop_token stop = {});

// /usr/bin/certutil on the SQL databases (NSS_DEFAULT_DB_TYPE=sql), 10 s per run.
CommandRunner CertutilRunner(std::stop_token stop = {});

} // namespace ostral
