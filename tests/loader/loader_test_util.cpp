#include "tests/loader/loader_test_util.h"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace ostral::test {

std::string Quote(const std::filesystem::path &path) {
  return ShellQuoted(path.string());
}

std::string MustRun(const std::string &commandLine) {
  const CommandResult result = RunCommand(commandLine);
  EXPECT_EQ(result.status, 0) << commandLine << "\n" << result.output;
  return result.output;
}

std::vector<uint8_t> ReadBytes(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const std::filesystem::path &path, const std::vector<uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> FillerBytes(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  uint32_t state = seed * 2654435761u + 1;
  for (auto &byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<uint8_t>(state);
  }
  return bytes;
}

} // namespace ostral::test
