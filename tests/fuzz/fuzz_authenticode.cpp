// A module file as the publisher check reads it: PE layout, the signed
// content of an Authenticode signature, and the image hash over the layout.
#include <openssl/evp.h>

#include <cstdlib>

#include "loader/authenticode.h"

namespace {

bool Inside(std::span<const uint8_t> part, std::span<const uint8_t> whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::span<const uint8_t> file(data, size);
  if (const auto layout = ostral::ParseAuthenticode(file)) {
    if (!Inside(layout->pkcs7, file) || layout->tableOffset + layout->tableSize > size)
      std::abort();
    ostral::PeImageDigest(file, *layout, EVP_sha256());
  }
  if (const auto indirect = ostral::ParseSpcIndirectData(file)) {
    if (!Inside(indirect->signedContent, file) || !Inside(indirect->algorithm, file) ||
        !Inside(indirect->digest, file))
      std::abort();
    ostral::ImageDigestAlgorithm(indirect->algorithm);
  }
  return 0;
}
