#include <gtest/gtest.h>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "modules/tpm/key_encoding.h"
#include "support/openssl_handles.h"

namespace ostral {
namespace {

struct EncodingCase {
  const char *what;
  std::vector<uint8_t> rStart; // the first bytes of r; the rest are 0x11
  std::vector<uint8_t> sStart;
  std::vector<uint8_t> expected; // tag and length bytes, then the start of r's content
  size_t totalLength;
};

RawEcdsaSignature RawOf(const std::vector<uint8_t> &rStart, const std::vector<uint8_t> &sStart) {
  RawEcdsaSignature raw;
  raw.fill(0x11);
  std::copy(rStart.begin(), rStart.end(), raw.begin());
  std::copy(sStart.begin(), sStart.end(), raw.begin() + 32);
  return raw;
}

// The encoding OpenSSL itself gives the same r and s: the canonical DER that
// strict verifiers compare against.
std::vector<uint8_t> OpensslEncoding(const RawEcdsaSignature &raw) {
  const EcdsaSignaturePtr signature(ECDSA_SIG_new());
  BIGNUM *r = BN_bin2bn(raw.data(), 32, nullptr);
  BIGNUM *s = BN_bin2bn(raw.data() + 32, 32, nullptr);
  EXPECT_EQ(ECDSA_SIG_set0(signature.get(), r, s), 1);
  unsigned char *der = nullptr;
  const int size = i2d_ECDSA_SIG(signature.get(), &der);
  std::vector<uint8_t> bytes(der, der + std::max(size, 0));
  OPENSSL_free(der);
  return bytes;
}

TEST(KeyEncodingTest, SignatureIntegersAreMinimalDer) {
  const EncodingCase cases[] = {
      {"both below 0x80", {0x7F}, {0x01}, {0x30, 0x44, 0x02, 0x20, 0x7F}, 0x46},
      {"r at 0x80 gets a 00", {0x80}, {0x7F}, {0x30, 0x45, 0x02, 0x21, 0x00, 0x80}, 0x47},
      {"s at 0xFF gets a 00", {0x7F}, {0xFF}, {0x30, 0x45, 0x02, 0x20, 0x7F}, 0x47},
      {"both high", {0xC0}, {0x80}, {0x30, 0x46, 0x02, 0x21, 0x00, 0xC0}, 0x48},
      {"r with a zero first byte", {0x00, 0x7F}, {0x7F}, {0x30, 0x43, 0x02, 0x1F, 0x7F}, 0x45},
      {"r zero then high: keeps one 00", {0x00, 0x80}, {0x7F}, {0x30, 0x44, 0x02, 0x20, 0x00, 0x80}, 0x46},
      {"r with three zero bytes", {0x00, 0x00, 0x00, 0x05}, {0x7F}, {0x30, 0x41, 0x02, 0x1D, 0x05}, 0x43},
      {"s with a zero first byte", {0x7F}, {0x00, 0x22}, {0x30, 0x43, 0x02, 0x20, 0x7F}, 0x45},
      {"r zero", std::vector<uint8_t>(32, 0x00), {0x7F}, {0x30, 0x25, 0x02, 0x01, 0x00, 0x02, 0x20}, 0x27},
  };
  for (const EncodingCase &c : cases) {
    const RawEcdsaSignature raw = RawOf(c.rStart, c.sStart);
    const std::vector<uint8_t> der = EcdsaSignatureDer(raw);
    ASSERT_GE(der.size(), c.expected.size()) << c.what;
    EXPECT_EQ(std::vector<uint8_t>(der.begin(), der.begin() + static_cast<std::ptrdiff_t>(c.expected.size())),
              c.expected)
        << c.what;
    EXPECT_EQ(der.size(), c.totalLength) << c.what;
    EXPECT_EQ(der, OpensslEncoding(raw)) << c.what;
  }
}

TEST(KeyEncodingTest, PublicKeyIsTheSubjectPublicKeyInfoOpensslWrites) {
  const PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  ASSERT_TRUE(key);
  unsigned char encoded[65];
  size_t size = 0;
  ASSERT_EQ(EVP_PKEY_get_octet_string_param(key.get(), "pub", encoded, sizeof encoded, &size), 1);
  ASSERT_EQ(size, 65u);
  EcPublicPoint point;
  std::copy(encoded + 1, encoded + 65, point.begin());

  const std::vector<uint8_t> der = EcPublicKeyDer(point);
  ASSERT_EQ(der.size(), 91u);
  const std::vector<uint8_t> prefix{0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48,
                                    0xCE, 0x3D, 0x02, 0x01, 0x06, 0x08, 0x2A, 0x86, 0x48,
                                    0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), der.begin()));
  unsigned char *expected = nullptr;
  const int expectedSize = i2d_PUBKEY(key.get(), &expected);
  EXPECT_EQ(der, std::vector<uint8_t>(expected, expected + std::max(expectedSize, 0)));
  OPENSSL_free(expected);
}

} // namespace
} // namespace ostral
