#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <openssl/types.h>

namespace ostral {

// Where a PE file's Authenticode signature sits, and the three regions the
// image hash leaves out: the checksum field, the certificate table's
// directory entry, and the certificate table itself.
struct PeSignatureLayout {
  size_t checksumOffset = 0;
  size_t certificateEntryOffset = 0;
  size_t tableOffset = 0;
  size_t tableSize = 0;
  std::span<const uint8_t> pkcs7; // DER SignedData of the first certificate entry
};

bool IsPeFile(std::span<const uint8_t> file);
// Every offset and size is checked against the file; nullopt for anything
// that is not a PE image with a PKCS#7 certificate entry.
std::optional<PeSignatureLayout> ParseAuthenticode(std::span<const uint8_t> file);

// The signed content of an Authenticode signature (SpcIndirectDataContent).
struct SpcIndirectData {
  std::span<const uint8_t> signedContent; // the SEQUENCE's value: what the signature covers
  std::span<const uint8_t> algorithm;     // DER AlgorithmIdentifier of the image hash
  std::span<const uint8_t> digest;        // the image hash
};
// der: the whole SEQUENCE. nullopt unless it describes a PE image.
std::optional<SpcIndirectData> ParseSpcIndirectData(std::span<const uint8_t> der);

// The digest of the image hash algorithm (SHA-1 or SHA-2); null otherwise.
const EVP_MD *ImageDigestAlgorithm(std::span<const uint8_t> algorithmIdentifier);
// The image hash: every byte of the file except the three regions of layout.
std::optional<std::vector<uint8_t>> PeImageDigest(std::span<const uint8_t> file,
                                                  const PeSignatureLayout &layout, const EVP_MD *algorithm);

} // namespace ostral
