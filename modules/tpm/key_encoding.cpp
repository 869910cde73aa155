#include "modules/tpm/key_encoding.h"

#include <array>
#include <span>

namespace ostral {
namespace {

constexpr std::array<uint8_t, 27> kP256PublicKeyPrefix = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01, 0x06,
    0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};

constexpr uint8_t kSequenceTag = 0x30;
constexpr uint8_t kIntegerTag = 0x02;
constexpr size_t kScalarBytes = 32;

// A 32-byte scalar as a minimal DER INTEGER. Its content is at most 33 bytes,
// so every length here fits the short form.
std::vector<uint8_t> UnsignedInteger(std::span<const uint8_t, kScalarBytes> value) {
  size_t first = 0;
  while (first + 1 < value.size() && value[first] == 0)
    ++first;
  const bool needsSignByte = (value[first] & 0x80) != 0;
  const size_t length = value.size() - first + (needsSignByte ? 1 : 0);
  std::vector<uint8_t> out;
  out.reserve(2 + length);
  out.push_back(kIntegerTag);
  out.push_back(static_cast<uint8_t>(length));
  if (needsSignByte)
    out.push_back(0x00);
  out.insert(out.end(), value.begin() + static_cast<std::ptrdiff_t>(first), value.end());
  return out;
}

} // namespace

std::vector<uint8_t> EcPublicKeyDer(const EcPublicPoint &point) {
  std::vector<uint8_t> der;
  der.reserve(kP256PublicKeyPrefix.size() + point.size());
  der.insert(der.end(), kP256PublicKeyPrefix.begin(), kP256PublicKeyPrefix.end());
  der.insert(der.end(), point.begin(), point.end());
  return der;
}

std::vector<uint8_t> EcdsaSignatureDer(const RawEcdsaSignature &signature) {
  const std::span<const uint8_t, 64> raw(signature);
  const std::vector<uint8_t> r = UnsignedInteger(raw.first<kScalarBytes>());
  const std::vector<uint8_t> s = UnsignedInteger(raw.last<kScalarBytes>());
  std::vector<uint8_t> der;
  der.reserve(2 + r.size() + s.size());
  der.push_back(kSequenceTag);
  der.push_back(static_cast<uint8_t>(r.size() + s.size()));
  der.insert(der.end(), r.begin(), r.end());
  der.insert(der.end(), s.begin(), s.end());
  return der;
}

} // namespace ostral
