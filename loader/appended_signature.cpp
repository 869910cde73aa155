#include "loader/appended_signature.h"

#include <algorithm>

namespace ostral {
namespace {

// Offsets within the description: algorithm, hash, identifier type, signer
// name length, key identifier length, three padding bytes, signature length.
constexpr size_t kIdTypeField = 2;
constexpr size_t kLengthField = 8;

} // namespace

std::optional<AppendedSignature> SplitAppendedSignature(std::span<const uint8_t> file) {
  const size_t trailerSize = kSignatureDescriptionSize + kAppendedSignatureMarker.size();
  if (file.size() < trailerSize)
    return std::nullopt;
  const auto marker = file.last(kAppendedSignatureMarker.size());
  if (!std::equal(marker.begin(), marker.end(), kAppendedSignatureMarker.begin()))
    return std::nullopt;
  const auto description = file.subspan(file.size() - trailerSize, kSignatureDescriptionSize);
  // For a CMS signature every field but the type and the length is zero.
  for (size_t i = 0; i < kLengthField; ++i) {
    const uint8_t expected = i == kIdTypeField ? kSignatureIdPkcs7 : 0;
    if (description[i] != expected)
      return std::nullopt;
  }
  uint32_t length = 0;
  for (size_t i = kLengthField; i < kSignatureDescriptionSize; ++i)
    length = (length << 8) | description[i];
  const size_t beforeTrailer = file.size() - trailerSize;
  if (length == 0 || length > beforeTrailer)
    return std::nullopt;
  return AppendedSignature{file.first(beforeTrailer - length), file.subspan(beforeTrailer - length, length)};
}

} // namespace ostral
