// The benchmark's reference point: a bare HTTPS server of the same library,
// with the agent's certificate and key and TCP_NODELAY, answering one fixed
// reply. By default it also has the agent's TLS set-up and keep-alive count;
// with --library-defaults it keeps the library's (5 calls per connection, the
// machine's OpenSSL group order), which is how the agent was set up before.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include <httplib.h>

#include "support/byte_buffer.h"
#include "support/openssl_handles.h"
#include "web/listener.h"

namespace {

using Certificate = ostral::X509Ptr;
using PrivateKey = ostral::PkeyPtr;

Certificate ReadCertificate(const std::filesystem::path &path) {
  const auto bytes = ostral::ByteBuffer::ReadFile(path);
  const uint8_t *cursor = bytes ? bytes->data() : nullptr;
  return Certificate(cursor ? d2i_X509(nullptr, &cursor, static_cast<long>(bytes->size())) : nullptr);
}

PrivateKey ReadPrivateKey(const std::filesystem::path &path) {
  const auto bytes = ostral::ByteBuffer::ReadFile(path);
  const uint8_t *cursor = bytes ? bytes->data() : nullptr;
  return PrivateKey(cursor ? d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(bytes->size()))
                           : nullptr);
}

} // namespace

int main(int argc, char **argv) {
  const bool libraryDefaults = argc == 4 && std::strcmp(argv[3], "--library-defaults") == 0;
  if (argc != 3 && !libraryDefaults) {
    std::fprintf(stderr, "usage: bench_baseline AGENT_DIR PORT [--library-defaults]\n");
    return 2;
  }
  const std::filesystem::path agentDir = argv[1];
  const Certificate certificate = ReadCertificate(agentDir / "resources/localhost-cert.der");
  const PrivateKey key = ReadPrivateKey(agentDir / "resources/localhost-key.der");
  if (!certificate || !key) {
    std::fprintf(stderr, "bench_baseline: no certificate or key in %s\n", argv[1]);
    return 1;
  }
  httplib::SSLServer server(certificate.get(), key.get());
  if (!server.is_valid())
    return 1;
  server.set_tcp_nodelay(true);
  if (libraryDefaults) {
    SSL_CTX_set_min_proto_version(server.ssl_context(), TLS1_2_VERSION);
  } else {
    ostral::ConfigureTlsContext(server.ssl_context());
    server.set_keep_alive_max_count(1000);
  }
  server.Post("/ZELC", [](const httplib::Request &, httplib::Response &res) {
    res.set_content("||0||1.0.0.1||", "text/plain");
  });
  return server.listen("localhost", std::atoi(argv[2])) ? 0 : 1;
}
