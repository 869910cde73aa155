// The manifest's opened blocks and its text: what a manifest opened with the
// right key may hold is signed, but the parsers must not trust its shape.
#include <cstdlib>

#include "loader/module_manifest.h"

namespace {

constexpr size_t kBlockSize = 256;

void CheckRecords(std::string_view text) {
  for (const ostral::ManifestRecord &record : ostral::ParseManifestText(text)) {
    if (!record.digest.empty() && record.digest.size() != 32)
      std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  CheckRecords({reinterpret_cast<const char *>(data), size});
  if (const auto text = ostral::ManifestTextOf({data, size}, kBlockSize))
    CheckRecords(*text);
  return 0;
}
