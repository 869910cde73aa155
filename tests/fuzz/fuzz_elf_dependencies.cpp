// The dynamic section reader over any bytes: it may refuse, never read
// outside the image or crash.
#include <cstdint>
#include <filesystem>

#include "loader/elf_dependencies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::filesystem::path kNoAgentFolder = "/nonexistent-agent-folder";
  static_cast<void>(ostral::DependencyRefusal({data, size}, kNoAgentFolder));
  return 0;
}
