// Hex and Base64 decoding of outside text, and both codings read back.
#include <cstdlib>

#include "support/byte_buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  // Two characters make one byte, so text that decodes must have been used whole: "0aff" gives 2
  // bytes for 4 characters.
  if (const auto hex = ostral::ByteBuffer::FromHex(text); hex && hex->size() * 2 != size)
    std::abort();
  if (const auto decoded = ostral::ByteBuffer::FromBase64(text); decoded && decoded->size() > size)
    std::abort();

  // Any bytes, NUL included, must survive both codings unchanged, which text that fails to decode
  // above would never show.
  const ostral::ByteBuffer bytes(text);
  const auto fromHex = ostral::ByteBuffer::FromHex(bytes.ToHex());
  const auto fromBase64 = ostral::ByteBuffer::FromBase64(bytes.ToBase64());
  if (!fromHex || fromHex->bytes() != bytes.bytes() || !fromBase64 || fromBase64->bytes() != bytes.bytes())
    std::abort();
  return 0;
}
