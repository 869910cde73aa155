#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/openssl_handles.h"

namespace ostral {

// The manifest's RSA step uses no padding scheme: a block is exactly the key's
// size and is transformed as one big number (c^e mod n to open, m^d mod n to seal).
PkeyPtr ReadPublicKeyPem(std::string_view pem);
// An RSA private key from a PEM file; null when unreadable or not RSA.
PkeyPtr ReadPrivateKeyFile(const std::filesystem::path &path);
// The public half of a private key, as PEM text.
std::string PublicKeyPem(EVP_PKEY *key);

// Bytes per block: the size of the key's modulus.
size_t RsaBlockSize(EVP_PKEY *key);
// Applies the public exponent to one block; nullopt when the block is not the
// key's size or is not below the modulus.
std::optional<std::vector<uint8_t>> RsaPublicBlock(EVP_PKEY *key, std::span<const uint8_t> block);
// Applies the private exponent to one block; nullopt as above.
std::optional<std::vector<uint8_t>> RsaPrivateBlock(EVP_PKEY *key, std::span<const uint8_t> block);

} // namespace ostral
