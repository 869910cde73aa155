// The benchmark's reference point: a bare HTTPS server of the same library,
// with the agent's certificate and key, TLS floor and TCP_NODELAY, and every
// other setting at the library's defaults. It answers one fixed reply.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <httplib.h>

#include "support/byte_buffer.h"
#include "support/openssl_handles.h"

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
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_baseline AGENT_DIR PORT\n");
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
  SSL_CTX_set_min_proto_version(server.ssl_context(), TLS1_2_VERSION);
  server.Post("/ZELC", [](const httplib::Request &, httplib::Response &res) {
    res.set_content("||0||1.0.0.1||", "text/plain");
  });
  return server.listen("localhost", std::atoi(argv[2])) ? 0 : 1;
}
