#include "loader/raw_rsa.h"

#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace ostral {
namespace {

bool IsRsa(EVP_PKEY *key) {
  return key != nullptr && EVP_PKEY_is_a(key, "RSA") == 1;
}

using BlockInit = int (*)(EVP_PKEY_CTX *);
using BlockOperation = int (*)(EVP_PKEY_CTX *, unsigned char *, size_t *, const unsigned char *, size_t);

// Both directions are the same call pattern with different OpenSSL entry
// points: "verify recover" is the raw public operation, "sign" the raw private one.
std::optional<std::vector<uint8_t>> RunBlock(EVP_PKEY *key, std::span<const uint8_t> block, BlockInit init,
                                             BlockOperation operation) {
  if (!IsRsa(key) || block.size() != RsaBlockSize(key))
    return std::nullopt;
  PkeyContextPtr context(EVP_PKEY_CTX_new(key, nullptr));
  if (!context || init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_NO_PADDING) != 1)
    return std::nullopt;
  std::vector<uint8_t> out(block.size());
  size_t outSize = out.size();
  if (operation(context.get(), out.data(), &outSize, block.data(), block.size()) != 1)
    return std::nullopt;
  // A result shorter than the modulus keeps its leading zeros.
  if (outSize < out.size()) {
    std::copy_backward(out.begin(), out.begin() + static_cast<ptrdiff_t>(outSize), out.end());
    std::fill(out.begin(), out.end() - static_cast<ptrdiff_t>(outSize), 0);
  }
  return out;
}

} // namespace

PkeyPtr ReadPublicKeyPem(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio)
    return nullptr;
  PkeyPtr key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  return IsRsa(key.get()) ? std::move(key) : nullptr;
}

PkeyPtr ReadPrivateKeyFile(const std::filesystem::path &path) {
  BioPtr bio(BIO_new_file(path.c_str(), "rb"));
  if (!bio)
    return nullptr;
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  return IsRsa(key.get()) ? std::move(key) : nullptr;
}

std::string PublicKeyPem(EVP_PKEY *key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1)
    return {};
  char *data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

size_t RsaBlockSize(EVP_PKEY *key) {
  const int bits = EVP_PKEY_get_bits(key);
  return bits > 0 ? static_cast<size_t>(bits + 7) / 8 : 0;
}

std::optional<std::vector<uint8_t>> RsaPublicBlock(EVP_PKEY *key, std::span<const uint8_t> block) {
  return RunBlock(key, block, EVP_PKEY_verify_recover_init, EVP_PKEY_verify_recover);
}

std::optional<std::vector<uint8_t>> RsaPrivateBlock(EVP_PKEY *key, std::span<const uint8_t> block) {
  return RunBlock(key, block, EVP_PKEY_sign_init, EVP_PKEY_sign);
}

} // namespace ostral
