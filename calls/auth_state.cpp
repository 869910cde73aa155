#include "calls/auth_state.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "support/byte_buffer.h"
#include "support/openssl_handles.h"
#include "support/settings.h"
#include "support/text.h"

namespace ostral {
namespace {

using CipherContext = CipherContextPtr;

std::optional<uint32_t> DrawRandomNumber() {
  uint8_t bytes[4];
  if (RAND_bytes(bytes, sizeof bytes) != 1)
    return std::nullopt;
  const uint32_t value =
      (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
  return value & 0x7FFFFFFFu;
}

std::string Hex8(uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

using AnswerKey = std::array<uint8_t, AuthState::kAnswerKeySize>;

// The first 24 bytes of HMAC-SHA256(code, label + H1). The label keeps the
// key apart from H2, which the page sees.
bool DeriveAnswerKey(std::string_view code, std::string_view h1, AnswerKey &key) {
  std::string message(AuthState::kAnswerKeyLabel);
  message += h1;
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int macSize = 0;
  if (HMAC(EVP_sha256(), code.data(), static_cast<int>(code.size()),
           reinterpret_cast<const uint8_t *>(message.data()), message.size(), mac, &macSize) == nullptr ||
      macSize < key.size())
    return false;
  std::copy(mac, mac + key.size(), key.begin());
  return true;
}

std::optional<std::string> OpenAnswer(const ByteBuffer &sealed, const AnswerKey &key) {
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context || EVP_DecryptInit_ex(context.get(), EVP_des_ede3_ecb(), nullptr, key.data(), nullptr) != 1)
    return std::nullopt;
  std::vector<uint8_t> plain(sealed.size() + 8);
  int written = 0;
  int tail = 0;
  if (EVP_DecryptUpdate(context.get(), plain.data(), &written, sealed.data(),
                        static_cast<int>(sealed.size())) != 1 ||
      EVP_DecryptFinal_ex(context.get(), plain.data() + written, &tail) != 1)
    return std::nullopt;
  return std::string(reinterpret_cast<const char *>(plain.data()), static_cast<size_t>(written + tail));
}

} // namespace

AuthState::AuthState(std::filesystem::path agentDir) : agentDir_(std::move(agentDir)) {}

std::u16string AuthState::ServerCode() {
  code_ = kNotAuthenticated;
  challenge_.reset();
  const std::optional<uint32_t> random = DrawRandomNumber();
  if (!random)
    return {};
  const std::string authCode = ReadSettings(agentDir_).serverAuthCode;
  const std::string h1 = Hex8(*random);
  const Sha256Digest h2 = ByteBuffer(authCode + "-" + h1).Sha256Of();
  const std::u16string text = WidenBytes(HexUpper(h2.data(), h2.size()) + "-" + std::to_string(*random));

  // Without a code of the installation's own the answer key would be
  // public: draw the challenge, but accept no answer to it.
  Challenge next;
  if (ServerAuthCodeIsSet(authCode) && DeriveAnswerKey(authCode, h1, next.key)) {
    next.text = text;
    challenge_ = std::move(next);
  }
  return text;
}

std::u16string AuthState::AuthenCodeData() const {
  return challenge_ ? challenge_->text : std::u16string();
}

int32_t AuthState::CheckAuthenResponse(std::u16string_view answer) {
  code_ = Check(answer);
  challenge_.reset();
  return code_;
}

int32_t AuthState::VerifyServerResponse(std::u16string_view answer) const {
  return Check(answer);
}

int32_t AuthState::Check(std::u16string_view answer) const {
  if (!challenge_ || answer.empty())
    return kRejected;
  const std::optional<ByteBuffer> sealed = ByteBuffer::FromHex(Utf16ToUtf8(answer));
  if (!sealed)
    return kRejected;
  const std::optional<std::string> opened = OpenAnswer(*sealed, challenge_->key);
  return opened && opened->starts_with(kTrustPrefix) ? kAuthenticated : kRejected;
}

} // namespace ostral
