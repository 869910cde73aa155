#include "web/listener.h"

#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <chrono>
#include <exception>
#include <string>

#include "support/openssl_handles.h"
#include "web/payload_limit.h"

namespace ostral {
namespace {

constexpr int kStartAttempts = 3;
constexpr time_t kKeepAliveSeconds = 1;
constexpr time_t kReadTimeoutSeconds = 2;
// A page's calls reuse one connection; the library's default of 5 calls per
// connection made every fifth call pay a new TLS handshake.
constexpr size_t kKeepAliveMaxCount = 1000;

// Key exchange as browsers offer it, fastest first, whatever the machine's
// OpenSSL configuration prefers; P-384 costs about four times X25519.
constexpr char kKeyExchangeGroups[] = "X25519:P-256:P-384";
// TLS 1.2 suites: forward secrecy with an AEAD cipher only (no CBC, whose
// MAC-then-encrypt padding checks are timing side channels), for ECDSA and
// RSA leaf keys alike. TLS 1.3 suites stay at the library's defaults.
constexpr char kTls12Ciphers[] = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                 "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                 "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

struct ResourceFile {
  const char *relativePath;
  const char *missingText;
  const char *failedText;
};

constexpr ResourceFile kCertificateFile{"resources/localhost-cert.der", "資源檔(IDR_LOCAL_CERT)不存在 !",
                                        "載入資源檔(IDR_LOCAL_CERT)失敗 !"};
constexpr ResourceFile kKeyFile{"resources/localhost-key.der", "資源檔(IDR_LOCAL_KEY)不存在 !",
                                "載入資源檔(IDR_LOCAL_KEY)失敗 !"};

using Bio = BioPtr;
using Certificate = X509Ptr;
using PrivateKey = PkeyPtr;

// A missing file and a file that cannot be read (or is empty) get different
// error lines, as the two resource failures always had.
std::optional<ByteBuffer> LoadResourceFile(LogWriter &log, const std::filesystem::path &agentDir,
                                           const ResourceFile &resource) {
  const auto path = agentDir / resource.relativePath;
  std::error_code error;
  if (!std::filesystem::exists(path, error)) {
    log.LogError(resource.missingText);
    return std::nullopt;
  }
  auto bytes = ByteBuffer::ReadFile(path);
  if (!bytes || bytes->empty()) {
    log.LogError(resource.failedText);
    return std::nullopt;
  }
  return bytes;
}

Bio MemoryBio(const ByteBuffer &bytes) {
  return Bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

Certificate ParseCertificate(const ByteBuffer &bytes) {
  const Bio bio = MemoryBio(bytes);
  return Certificate(bio ? d2i_X509_bio(bio.get(), nullptr) : nullptr);
}

PrivateKey ParsePrivateKey(const ByteBuffer &bytes) {
  const Bio bio = MemoryBio(bytes);
  return PrivateKey(bio ? d2i_PrivateKey_bio(bio.get(), nullptr) : nullptr);
}

std::string ExceptionText(const std::exception_ptr &failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception &e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

} // namespace

void ConfigureTlsContext(SSL_CTX *context) {
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set1_groups_list(context, kKeyExchangeGroups);
  SSL_CTX_set_cipher_list(context, kTls12Ciphers);
  SSL_CTX_set_options(context, SSL_OP_CIPHER_SERVER_PREFERENCE);
}

void ExclusiveAddressSocketOption(socket_t sock) {
  const int on = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

HttpsListener::HttpsListener(LogWriter &log) : log_(log) {}

HttpsListener::~HttpsListener() {
  Stop();
}

bool HttpsListener::Build(const std::filesystem::path &agentDir) {
  Stop();
  server_.reset();
  const auto certBytes = LoadResourceFile(log_, agentDir, kCertificateFile);
  const auto keyBytes = LoadResourceFile(log_, agentDir, kKeyFile);
  certDigest_ = certBytes ? std::optional(certBytes->Sha256Of()) : std::nullopt;
  if (!certBytes || !keyBytes)
    return false;

  const Certificate certificate = ParseCertificate(*certBytes);
  if (!certificate) {
    log_.LogError(kCertificateFile.failedText);
    return false;
  }
  const PrivateKey key = ParsePrivateKey(*keyBytes);
  if (!key) {
    log_.LogError(kKeyFile.failedText);
    return false;
  }
  // The server takes its own references; ours go when this scope ends.
  server_ = std::make_unique<AgentServer>(certificate.get(), key.get(), log_);
  if (!server_->is_valid()) {
    // The key does not belong to the certificate.
    log_.LogError(kKeyFile.failedText);
    server_.reset();
    return false;
  }
  ConfigureServer();
  return true;
}

void HttpsListener::ConfigureServer() {
  ConfigureTlsContext(server_->ssl_context());
  // Bodies with a declared length past the limit are refused before they are
  // read; the gate bounds chunked and compressed ones as it reads them.
  server_->set_payload_max_length(kPayloadLimit);
  // Each open connection holds one of the library's few worker threads while
  // it waits for its next request (keep-alive) or for the client to speak
  // (TLS handshake, headers, body). With the library's 5 s for both, a few
  // more idle connections than workers left every call waiting seconds.
  server_->set_keep_alive_timeout(kKeepAliveSeconds);
  server_->set_keep_alive_max_count(kKeepAliveMaxCount);
  server_->set_read_timeout(kReadTimeoutSeconds);
  server_->set_exception_handler(
      [&log = log_](const httplib::Request &, httplib::Response &res, std::exception_ptr failure) {
        log.LogError("https 請求處理失敗 : " + ExceptionText(failure));
        // Nothing of the failed handler's partial answer, nor the exception's
        // text, goes back to the page.
        res.status = 500;
        res.headers.clear();
        res.body.clear();
      });
}

void HttpsListener::Start(int basePort) {
  if (!server_ || IsRunning())
    return;
  for (int i = 0; i < kStartAttempts; ++i) {
    if (Attempt(basePort + i)) {
      log_.LogDebugInt("https 服務已經啟動, port", activePort_);
      return;
    }
  }
}

// Both loopback sockets are bound here, at once; the thread only accepts.
bool HttpsListener::Attempt(int port) {
  activePort_ = port;
  if (!server_->BindLoopback(port, ExclusiveAddressSocketOption))
    return false;
  thread_ = std::thread([this] { ListenerThreadProc(); });
  return true;
}

void HttpsListener::ListenerThreadProc() {
  server_->ServeBound();
}

void HttpsListener::Stop() {
  if (!thread_.joinable())
    return;
  server_->StopServing();
  thread_.join();
}

bool HttpsListener::IsRunning() const {
  return server_ && server_->serving();
}

int HttpsListener::ActivePort() const {
  return activePort_;
}

} // namespace ostral
