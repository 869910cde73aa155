#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace ostral {

// One DER element (single-byte tag, definite length) at the start of bytes.
struct DerElement {
  uint8_t tag = 0;
  std::span<const uint8_t> whole;    // tag, length and contents
  std::span<const uint8_t> contents; // the value only
};

inline constexpr uint8_t kDerInteger = 0x02;
inline constexpr uint8_t kDerOctetString = 0x04;
inline constexpr uint8_t kDerSequence = 0x30;

// nullopt when the bytes do not start with a complete element.
std::optional<DerElement> ReadDerElement(std::span<const uint8_t> bytes);
// The same, and the tag must be the one given.
std::optional<DerElement> ReadDerElement(std::span<const uint8_t> bytes, uint8_t tag);

} // namespace ostral
