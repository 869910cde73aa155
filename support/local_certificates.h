#pragma once

#include <optional>
#include <string>

namespace ostral::provision {

// The TLS identity of one installation: a leaf for localhost, 127.0.0.1 and
// ::1 with its P-256 ECDSA key, and the CA certificate that signed it. The CA
// is constrained to the same three names, and its key is gone once the leaf
// is signed, so trusting it lets nothing else be trusted.
struct LocalCertificates {
  std::string leafCertificateDer;
  std::string leafKeyPkcs8Der;
  std::string caCertificatePem;
};

// nullopt (with the OpenSSL reason in `error`) when any step fails.
std::optional<LocalCertificates> MakeLocalCertificates(std::string &error);

// 32 bytes from the CSPRNG as 64 upper-case hex digits.
std::optional<std::string> MakeServerCodeKey();

} // namespace ostral::provision
