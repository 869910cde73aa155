#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ostral::test {

// What `openssl dgst -sha256 -verify` says of a DER signature over data with
// a DER SubjectPublicKeyInfo: its exit status and output.
struct VerifyResult {
  int status = -1;
  std::string output;
  bool verified() const { return status == 0 && output.find("Verified OK") != std::string::npos; }
};
VerifyResult VerifyWithOpenssl(const std::vector<uint8_t> &publicKeyDer,
                               const std::vector<uint8_t> &signatureDer, const std::string &data);

// The bytes of a Base64 text; empty when it is not Base64.
std::vector<uint8_t> Base64Bytes(const std::string &text);

// Whether one of the lines contains the text.
bool HasLine(const std::vector<std::string> &lines, const std::string &text);

} // namespace ostral::test
