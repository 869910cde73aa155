#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ostral {

// Server authentication of one service entry. A page relays a server code
// (challenge) to its bank server and brings back the server's answer; an ATM
// service lets module calls through only once an answer was accepted.
//
// The answer is hex text of a Triple DES ciphertext (three-key EDE in 8-byte
// blocks, ECB, PKCS#7 padding) whose plaintext begins with kTrustPrefix. The
// key is the first 24 bytes of HMAC-SHA256 keyed with the server
// authorisation code in clear over kAnswerKeyLabel + H1 (the challenge's
// random number as 8 upper-case hex digits), so every challenge has its own
// key. docs/server-auth.md describes the server side.
//
// Not thread-safe: the service entry serializes every call that reaches it;
// only DrawServerCode may run beside them.
class AuthState {
public:
  static constexpr int32_t kAuthenticated = 0;
  static constexpr int32_t kNotAuthenticated = 3001;
  static constexpr int32_t kRejected = 3003;
  static constexpr size_t kAnswerKeySize = 24;
  static constexpr std::string_view kAnswerKeyLabel = "OSTRAL45-ANSWER-KEY|";
  static constexpr std::string_view kTrustPrefix = "|AUTHENRESPONSE|0|TRUST|";

private:
  // The readiness of a check is the presence of a challenge with its key:
  // until ServerCode has handed one out, every answer is refused.
  struct Challenge {
    std::u16string text;
    std::array<uint8_t, kAnswerKeySize> key{};
  };

public:
  explicit AuthState(std::filesystem::path agentDir);
  AuthState(const AuthState &) = delete;
  AuthState &operator=(const AuthState &) = delete;

  // A server code and its challenge, drawn and not yet handed out.
  class DrawnCode {
    friend class AuthState;
    std::u16string text_;
    // None when the installation has no code of its own: no answer counts.
    std::optional<Challenge> challenge_;
  };

  // Draws a new challenge: "H2-N" with N a random 31-bit number and H2 the
  // upper-case hex SHA-256 of "<code>-<H1>". Reads the settings and touches
  // nothing of this state, so it needs none of the entry's serialization:
  // what takes the time of a call stays out of the entry's lock.
  DrawnCode DrawServerCode() const;
  // Makes a drawn challenge the pending one and returns its text (empty
  // when no random number could be drawn). Puts the code back to 3001.
  std::u16string ServerCode(DrawnCode drawn);
  // The pending challenge text; empty when none is pending.
  std::u16string AuthenCodeData() const;
  // 0 when the answer opens to the trust prefix under the pending
  // challenge's key, else 3003; stores the result as the code and consumes
  // the challenge either way, so an answer works once.
  int32_t CheckAuthenResponse(std::u16string_view answer);
  // The same check, leaving the code and the pending challenge as they are.
  int32_t VerifyServerResponse(std::u16string_view answer) const;

  int32_t code() const { return code_; }
  // Entries that need no server authentication (CARD) start authenticated.
  void MarkAuthenticated() { code_ = kAuthenticated; }

private:
  int32_t Check(std::u16string_view answer) const;

  std::filesystem::path agentDir_;
  int32_t code_ = kNotAuthenticated;
  std::optional<Challenge> challenge_;
};

} // namespace ostral
