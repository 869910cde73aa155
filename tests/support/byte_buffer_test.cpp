/*
 * Checks ByteBuffer's hex and Base64 conversions in both directions, its SHA-256 and its file
 * reading against fixed values.
 */
#include <gtest/gtest.h>

#include "support/byte_buffer.h"
#include "tests/common/test_env.h"

namespace ostral {
namespace {

TEST(ByteBuffer, HexIsUpperCaseAndDecodesEitherCase) {
  // The length of 3 is needed because the first byte is zero: a view made from the literal alone
  // would be empty.
  const ByteBuffer bytes(std::string_view("\x00\xAB\x7F", 3));
  EXPECT_EQ(bytes.ToHex(), "00AB7F");
  EXPECT_EQ(ByteBuffer::FromHex("00ab7F")->bytes(), bytes.bytes());
  // "0" and "ABC" have an odd number of digits; "0G" and "zz" hold characters that are not hex
  // digits.
  for (const char *bad : {"0", "0G", "zz", "ABC"})
    EXPECT_FALSE(ByteBuffer::FromHex(bad)) << bad;
}

TEST(ByteBuffer, Base64MatchesTheStandardVectors) {
  const std::pair<const char *, const char *> vectors[] = {{"", ""},
                                                           {"f", "Zg=="},
                                                           {"fo", "Zm8="},
                                                           {"foo", "Zm9v"},
                                                           {"foob", "Zm9vYg=="},
                                                           {"fooba", "Zm9vYmE="},
                                                           {"foobar", "Zm9vYmFy"},
                                                           {"\xFB\xFF", "+/8="}};
  // The last pair covers the two symbols outside letters and digits: FB FF splits into the six-bit
  // values 62, 63 and 60, which are "+", "/" and "8".
  for (const auto &[plain, encoded] : vectors) {
    EXPECT_EQ(ByteBuffer(std::string_view(plain)).ToBase64(), encoded);
    EXPECT_EQ(ByteBuffer::FromBase64(encoded)->view(), plain);
  }
  // In order: missing padding, a lone digit, a digit after padding, a foreign character, and
  // padding in front.
  for (const char *bad : {"Zg=", "Z===", "Zg=a", "Zm9v!A==", "=Zg="})
    EXPECT_FALSE(ByteBuffer::FromBase64(bad)) << bad;
}

TEST(ByteBuffer, Sha256OfKnownTextAndOfAFile) {
  const auto digest = ByteBuffer(std::string_view("abc")).Sha256Of();
  EXPECT_EQ(HexUpper(digest.data(), digest.size()),
            "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  test::TempDir dir;
  test::WriteTextFile(dir.path() / "f", std::string(200000, 'x'));
  const auto file = ByteBuffer::ReadFile(dir.path() / "f");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size(), 200000u);
  EXPECT_FALSE(ByteBuffer::ReadFile(dir.path() / "missing"));
}

} // namespace
} // namespace ostral
