#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/common/test_env.h"

namespace ostral::test {

// Single-quoted for /bin/sh (the temporary paths never hold a quote).
std::string Quote(const std::filesystem::path &path);
// Runs the command line and fails the current test when it does not exit 0.
std::string MustRun(const std::string &commandLine);

std::vector<uint8_t> ReadBytes(const std::filesystem::path &path);
void WriteBytes(const std::filesystem::path &path, const std::vector<uint8_t> &bytes);
// Deterministic filler so that every run builds the same files.
std::vector<uint8_t> FillerBytes(size_t size, uint32_t seed);

} // namespace ostral::test
