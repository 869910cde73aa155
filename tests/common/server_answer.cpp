/*
 * Plays the server in the server authentication: the challenge text is split into its parts, the
 * number's hex form feeds an HMAC, and the HMAC's digits become the key that seals the answer.
 */
#include "tests/common/server_answer.h"

#include <cstdio>
#include <regex>

#include "tests/common/test_env.h"

namespace ostral::test {
namespace {

std::string FirstWord(const std::string &output) {
  return output.substr(0, output.find_first_of(" \n"));
}

} // namespace

std::optional<ServerChallenge> ParseServerChallenge(const std::string &code) {
  static const std::regex form("([0-9A-F]{64})-([0-9]+)");
  std::smatch match;
  if (!std::regex_match(code, match, form)) {
    return std::nullopt;
  }
  char h1[9];
  // Eight digits and the terminator fill the buffer: decimal 255 becomes 000000FF.
  std::snprintf(h1, sizeof h1, "%08X", static_cast<unsigned>(std::stoul(match[2].str())));
  return ServerChallenge{match[1].str(), h1};
}

std::string MakeServerAnswer(const std::string &hmacKeyOption, const std::string &h1,
                             const std::string &plaintext) {
  const std::string mac =
      FirstWord(RunCommand("printf %s 'OSTRAL45-ANSWER-KEY|" + h1 +
                           "' | openssl dgst -sha256 -mac HMAC -macopt '" + hmacKeyOption + "' -r")
                    .output);
  // A SHA-256 HMAC prints as 64 hex digits; an openssl error message, which RunCommand also
  // captures, fails here.
  if (mac.size() != 64) {
    return {};
  }
  // Triple DES takes 24 key bytes, hence 48 digits.
  const CommandResult sealed = RunCommand("printf %s '" + plaintext + "' | openssl enc -des-ede3 -K " +
                                          mac.substr(0, 48) + " | od -An -v -tx1 | tr -d ' \\n'");
  return sealed.status == 0 ? sealed.output : std::string();
}

} // namespace ostral::test
