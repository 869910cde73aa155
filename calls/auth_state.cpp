#include "calls/auth_state.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <sys/random.h>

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

// From the kernel's generator: OpenSSL's takes locks of its own that the
// calls of several connections queue on (and asks for the process id each
// time); one system call gives the same kind of bytes.
std::optional<uint32_t> DrawRandomNumber() {
  uint8_t bytes[4];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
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

// HMAC-SHA256 with no key yet, made once: every key starts from a copy, so
// no call looks the algorithms up in the provider store again.
const EVP_MAC_CTX *HmacSha256() {
  static const EVP_MAC_CTX *const prepared = [] {
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX *context = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
    EVP_MAC_free(mac); // the context holds its own reference
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (context != nullptr && EVP_MAC_CTX_set_params(context, params) != 1) {
      EVP_MAC_CTX_free(context);
      context = nullptr;
    }
    return context;
  }();
  return prepared;
}

// The first 24 bytes of HMAC-SHA256(code, label + H1). The label keeps the
// key apart from H2, which the page sees.
bool DeriveAnswerKey(std::string_view code, std::string_view h1, AnswerKey &key) {
  const EVP_MAC_CTX *prepared = HmacSha256();
  const MacContextPtr context(prepared != nullptr ? EVP_MAC_CTX_dup(prepared) : nullptr);
  uint8_t mac[EVP_MAX_MD_SIZE];
  size_t macSize = 0;
  if (!context ||
      EVP_MAC_init(context.get(), reinterpret_cast<const uint8_t *>(code.data()), code.size(), nullptr) !=
          1 ||
      EVP_MAC_update(context.get(), reinterpret_cast<const uint8_t *>(AuthState::kAnswerKeyLabel.data()),
                     AuthState::kAnswerKeyLabel.size()) != 1 ||
      EVP_MAC_update(context.get(), reinterpret_cast<const uint8_t *>(h1.data()), h1.size()) != 1 ||
      EVP_MAC_final(context.get(), mac, &macSize, sizeof mac) != 1 || macSize < key.size())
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

AuthState::DrawnCode AuthState::DrawServerCode() const {
  DrawnCode drawn;
  const std::optional<uint32_t> random = DrawRandomNumber();
  if (!random)
    return drawn;
  const std::string authCode = ReadSettings(agentDir_).serverAuthCode;
  const std::string h1 = Hex8(*random);
  const Sha256Digest h2 = ByteBuffer(authCode + "-" + h1).Sha256Of();
  drawn.text_ = WidenBytes(HexUpper(h2.data(), h2.size()) + "-" + std::to_string(*random));

  // Without a code of the installation's own the answer key would be
  // public: draw the challenge, but accept no answer to it.
  Challenge next;
  if (ServerAuthCodeIsSet(authCode) && DeriveAnswerKey(authCode, h1, next.key)) {
    next.text = drawn.text_;
    drawn.challenge_ = std::move(next);
  }
  return drawn;
}

std::u16string AuthState::ServerCode(DrawnCode drawn) {
  code_ = kNotAuthenticated;
  challenge_ = std::move(drawn.challenge_);
  return std::move(drawn.text_);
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
