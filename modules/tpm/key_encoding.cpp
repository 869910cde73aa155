#include "modules/tpm/key_encoding.h"

#include <array>

namespace ostral {
namespace {

constexpr std::array<uint8_t, 27> kP256PublicKeyPrefix = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01, 0x06,
    0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};

constexpr uint8_t kSequenceTag = 0x30;
constexpr uint8_t kIntegerTag = 0x02;

// Short-form or long-form DER length.
void AppendLength(std::vector<uint8_t> &out, size_t length) {
  if (length < 0x80) {
    out.push_back(static_cast<uint8_t>(length));
    return;
  }
  std::vector<uint8_t> digits;
  for (; length != 0; length >>= 8)
    digits.insert(digits.begin(), static_cast<uint8_t>(length & 0xFF));
  out.push_back(static_cast<uint8_t>(0x80 | digits.size()));
  out.insert(out.end(), digits.begin(), digits.end());
}

std::vector<uint8_t> UnsignedInteger(std::span<const uint8_t> value) {
  size_t first = 0;
  while (first + 1 < value.size() && value[first] == 0)
    ++first;
  std::vector<uint8_t> content;
  if (value.empty() || (value[first] & 0x80) != 0)
    content.push_back(0x00);
  content.insert(content.end(), value.begin() + static_cast<std::ptrdiff_t>(first), value.end());
  std::vector<uint8_t> out{kIntegerTag};
  AppendLength(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

} // namespace

std::vector<uint8_t> EcPublicKeyDer(const EcPublicPoint &point) {
  std::vector<uint8_t> der(kP256PublicKeyPrefix.begin(), kP256PublicKeyPrefix.end());
  der.insert(der.end(), point.begin(), point.end());
  return der;
}

std::vector<uint8_t> EcdsaSignatureDer(std::span<const uint8_t> r, std::span<const uint8_t> s) {
  const std::vector<uint8_t> rInteger = UnsignedInteger(r);
  const std::vector<uint8_t> sInteger = UnsignedInteger(s);
  std::vector<uint8_t> der{kSequenceTag};
  AppendLength(der, rInteger.size() + sInteger.size());
  der.insert(der.end(), rInteger.begin(), rInteger.end());
  der.insert(der.end(), sInteger.begin(), sInteger.end());
  return der;
}

} // namespace ostral
