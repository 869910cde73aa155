#include "tests/tpm/tpm_checks.h"

#include <algorithm>
#include <fstream>

#include "support/byte_buffer.h"
#include "tests/common/test_env.h"

namespace ostral::test {
namespace {

void WriteBytes(const std::filesystem::path &path, const void *data, size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char *>(data), static_cast<std::streamsize>(size));
}

} // namespace

VerifyResult VerifyWithOpenssl(const std::vector<uint8_t> &publicKeyDer,
                               const std::vector<uint8_t> &signatureDer, const std::string &data) {
  const TempDir dir;
  const auto key = dir.path() / "key.der";
  const auto signature = dir.path() / "signature.der";
  const auto message = dir.path() / "data.bin";
  WriteBytes(key, publicKeyDer.data(), publicKeyDer.size());
  WriteBytes(signature, signatureDer.data(), signatureDer.size());
  WriteBytes(message, data.data(), data.size());
  const CommandResult result =
      RunCommand("openssl dgst -sha256 -verify '" + key.string() + "' -keyform DER -signature '" +
                 signature.string() + "' '" + message.string() + "'");
  return {result.status, result.output};
}

std::vector<uint8_t> Base64Bytes(const std::string &text) {
  const std::optional<ByteBuffer> bytes = ByteBuffer::FromBase64(text);
  return bytes ? bytes->bytes() : std::vector<uint8_t>{};
}

bool HasLine(const std::vector<std::string> &lines, const std::string &text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string &line) { return line.find(text) != std::string::npos; });
}

} // namespace ostral::test
