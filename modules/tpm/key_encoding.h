#pragma once

#include <cstdint>
#include <vector>

#include "platform/key_store.h"

namespace ostral {

// DER SubjectPublicKeyInfo of a P-256 key: id-ecPublicKey, prime256v1 and
// the uncompressed point (91 bytes).
std::vector<uint8_t> EcPublicKeyDer(const EcPublicPoint &point);

// DER ECDSA-Sig-Value of a raw r||s signature. Each of r and s becomes a
// minimal INTEGER: leading zero bytes dropped, a 00 put in front when the
// first remaining byte has its high bit set. Strict verifiers refuse the
// fixed-width form, in which about one signature in 128 has a zero first byte.
std::vector<uint8_t> EcdsaSignatureDer(const RawEcdsaSignature &signature);

} // namespace ostral
