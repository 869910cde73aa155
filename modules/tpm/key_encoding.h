#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/key_store.h"

namespace ostral {

// DER SubjectPublicKeyInfo of a P-256 key: id-ecPublicKey, prime256v1 and
// the uncompressed point (91 bytes).
std::vector<uint8_t> EcPublicKeyDer(const EcPublicPoint &point);

// DER ECDSA-Sig-Value of r and s (big-endian, any width). Each becomes a
// minimal INTEGER: leading zero bytes dropped, a 00 put in front when the
// first remaining byte has its high bit set.
std::vector<uint8_t> EcdsaSignatureDer(std::span<const uint8_t> r, std::span<const uint8_t> s);

} // namespace ostral
