#pragma once

#include <optional>
#include <string>

namespace ostral::test {

// The bank server's side of the server authentication (docs/server-auth.md),
// made with the openssl command line rather than the agent's own code.

struct ServerChallenge {
  std::string h2;
  std::string h1; // the random number as 8 upper-case hex digits
};

// The parts of a "GetServerCode" text ("<H2>-<decimal>"); nullopt for any other form.
std::optional<ServerChallenge> ParseServerChallenge(const std::string &code);

// The hexadecimal answer the server sends for plaintext, sealed with the key
// derived from h1 and an HMAC key given as openssl's -macopt ("key:<code>");
// empty when openssl fails.
std::string MakeServerAnswer(const std::string &hmacKeyOption, const std::string &h1,
                             const std::string &plaintext);

} // namespace ostral::test
