#include "loader/der_reader.h"

namespace ostral {
namespace {

constexpr uint8_t kHighTagNumber = 0x1F;
constexpr uint8_t kLongLength = 0x80;
constexpr size_t kMostLengthBytes = 4;

} // namespace

std::optional<DerElement> ReadDerElement(std::span<const uint8_t> bytes) {
  if (bytes.size() < 2 || (bytes[0] & kHighTagNumber) == kHighTagNumber)
    return std::nullopt;
  size_t header = 2;
  size_t length = bytes[1];
  if ((bytes[1] & kLongLength) != 0) {
    const size_t lengthBytes = bytes[1] & ~kLongLength;
    // Zero length bytes would be the indefinite form, which DER forbids.
    if (lengthBytes == 0 || lengthBytes > kMostLengthBytes || bytes.size() < 2 + lengthBytes)
      return std::nullopt;
    length = 0;
    for (size_t i = 0; i < lengthBytes; ++i)
      length = (length << 8) | bytes[2 + i];
    header += lengthBytes;
  }
  if (length > bytes.size() - header)
    return std::nullopt;
  return DerElement{bytes[0], bytes.subspan(0, header + length), bytes.subspan(header, length)};
}

std::optional<DerElement> ReadDerElement(std::span<const uint8_t> bytes, uint8_t tag) {
  auto element = ReadDerElement(bytes);
  if (!element || element->tag != tag)
    return std::nullopt;
  return element;
}

} // namespace ostral
