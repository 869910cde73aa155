#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace ostral {

// The appended-signature layout of kernel modules: the signed bytes, a DER
// CMS SignedData over them, a 12-byte description whose last four bytes are
// the CMS length (big-endian), then the marker text.
inline constexpr std::string_view kAppendedSignatureMarker = "~Module signature appended~\n";
inline constexpr size_t kSignatureDescriptionSize = 12;
// The description's identifier type for a PKCS#7/CMS signature.
inline constexpr uint8_t kSignatureIdPkcs7 = 2;

struct AppendedSignature {
  std::span<const uint8_t> content;   // what the signature covers
  std::span<const uint8_t> signature; // DER CMS
};

// nullopt unless the file ends with the marker and a consistent description.
std::optional<AppendedSignature> SplitAppendedSignature(std::span<const uint8_t> file);

} // namespace ostral
