/*
 * Tests the listener's TLS side from outside, with three different clients. The httplib client
 * shows that connections are reused, openssl s_client shows that chain, name and cipher are right
 * for two kinds of certificate, and testssl lists what the server offers. Each test starts the
 * WebTest listener itself, because the certificate test has to swap files before the listener is
 * built. The openssl and testssl programs must be installed on the machine.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "tests/web/web_fixture.h"

namespace ostral::test {
namespace {

class TlsSetupTest : public WebTest {
protected:
  std::string Quoted(const std::filesystem::path &path) const { return ShellQuoted(path.string()); }

  // A handshake of `openssl s_client` that checks the chain against the CA
  // and the name; returns its summary ("Cipher is ..." and such).
  std::string VerifiedHandshake(const std::filesystem::path &ca, const std::string &options) {
    // The echo gives s_client an input that ends, so it closes after the handshake instead of
    // waiting for typing. The timeout ends a handshake that hangs.
    std::string command =
        "echo | timeout 20 openssl s_client -brief -verify_return_error -verify_hostname localhost -CAfile ";
    command += Quoted(ca);
    command += " -connect localhost:";
    // Asked from the listener because it may have taken a later port than basePort.
    command += std::to_string(listener.ActivePort());
    command += ' ';
    command += options;
    // s_client prints its brief summary on standard error, which would otherwise be missing from
    // the output.
    command += " 2>&1";
    return RunCommand(command).output;
  }
};

TEST_F(TlsSetupTest, AThousandCallsShareOneConnection) {
  StartServing();
  auto client = Client();
  client->set_keep_alive(true);
  // Sends small packets at once. Otherwise waiting for acknowledgements could slow down each of
  // the thousand calls.
  client->set_tcp_nodelay(true);
  int connections = 0;
  // The client runs this callback when it opens a socket, so the counter shows reconnects that the
  // client would otherwise make silently.
  client->set_socket_options([&connections](socket_t) { ++connections; });
  for (int call = 0; call < 1000; ++call) {
    const auto answer = client->Post("/ZELC", "x=1", "application/x-www-form-urlencoded");
    ASSERT_TRUE(answer && answer->status == 200) << "call " << call;
    // Calls 0 to 998 must leave the connection open. The last answer may announce its end, as
    // nothing follows it.
    if (call < 999) {
      ASSERT_NE(answer->get_header_value("Connection"), "close") << "call " << call;
    }
  }
  EXPECT_EQ(connections, 1);
}

// Both kinds of leaf the agent meets: the provisioned P-256 one and the
// RSA-2048 one of earlier installations. Each is verified as a browser
// would, and TLS 1.2 agrees an ECDHE suite with an AEAD cipher.
TEST_F(TlsSetupTest, EcdsaAndRsaLeavesBothServeVerifiedHandshakes) {
  const struct {
    const char *leaf;
    bool rsa;
    const char *tls12Cipher;
  } leaves[] = {{"P-256", false, "ECDHE-ECDSA-AES128-GCM-SHA256"},
                {"RSA-2048", true, "ECDHE-RSA-AES128-GCM-SHA256"}};
  for (const auto &leaf : leaves) {
    // The first round uses the files that the fixture provisioned. The second replaces them before
    // StartServing, since the listener reads its certificate while it is being built.
    if (leaf.rsa)
      InstallRsaCertificateSet(agentDir());
    const std::filesystem::path ca = agentDir() / "ZELC.crt";
    StartServing();
    // The client offers two groups, and the server has to settle on X25519.
    const std::string tls13 = VerifiedHandshake(ca, "-tls1_3 -groups X25519:P-256");
    EXPECT_NE(tls13.find("Verification: OK"), std::string::npos) << leaf.leaf << "\n" << tls13;
    EXPECT_NE(tls13.find("Server Temp Key: X25519"), std::string::npos) << leaf.leaf << "\n" << tls13;
    const std::string tls12 = VerifiedHandshake(ca, "-tls1_2");
    EXPECT_NE(tls12.find("Verification: OK"), std::string::npos) << leaf.leaf << "\n" << tls12;
    EXPECT_NE(tls12.find(std::string("Ciphersuite: ") + leaf.tls12Cipher), std::string::npos)
        << leaf.leaf << "\n"
        << tls12;
    // Frees the listener so that the next round can build it again with the other certificate.
    listener.Stop();
  }
}

// testssl.sh's findings by id, from its CSV report.
std::map<std::string, std::string> TestSslFindings(int port, const std::filesystem::path &csv) {
  // The scan is limited to the checks the test reads, and its own output is thrown away because
  // the CSV file carries the results.
  const CommandResult run = RunCommand(
      "timeout 300 testssl --quiet --color 0 --warnings off --fast --csvfile '" + csv.string() +
      "' --protocols --each-cipher --fs --lucky13 localhost:" + std::to_string(port) + " >/dev/null 2>&1");
  // The written report counts as success here. The exit status is shown for information when the
  // file is missing.
  EXPECT_TRUE(std::filesystem::exists(csv)) << "testssl exit status " << run.status;
  std::map<std::string, std::string> findings;
  // Takes the first and fifth quoted fields, the id and the finding. A row
  // "LUCKY13","host","443","OK","not vulnerable" gives LUCKY13 -> not vulnerable. If an id comes
  // twice, the later row replaces the earlier one.
  static const std::regex row(R"re(^"([^"]*)","[^"]*","[^"]*","[^"]*","([^"]*)")re");
  std::istringstream in(ReadTextFile(csv));
  for (std::string line; std::getline(in, line);) {
    std::smatch match;
    if (std::regex_search(line, match, row))
      findings[match[1]] = match[2];
  }
  return findings;
}

// Splits at white space into a set, so the order in which testssl names the groups does not
// matter.
std::set<std::string> Words(const std::string &text) {
  std::istringstream in(text);
  return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

TEST_F(TlsSetupTest, TestSslFindsOnlyAeadSuitesAndTheBrowsersGroups) {
  StartServing();
  const auto findings = TestSslFindings(listener.ActivePort(), root.path() / "testssl.csv");
  static const std::regex aead("ECDHE-(ECDSA|RSA)-(AES(128|256)-GCM-SHA(256|384)|CHACHA20-POLY1305)");
  static const std::regex tls13("TLS_(AES_(128|256)_GCM_SHA(256|384)|CHACHA20_POLY1305_SHA256)");
  // Every suite offered, by its name: the TLS 1.3 ones and the TLS 1.2 ones.
  std::set<std::string> tls12Suites;
  for (const auto &[id, finding] : findings) {
    if (id.rfind("cipher_x", 0) != 0)
      continue;
    std::smatch match;
    // The finding is a longer text, and the search picks the suite name out of it. A name that
    // fits neither pattern fails the test: ECDHE-ECDSA-AES128-SHA256, for example, has no GCM
    // part.
    if (std::regex_search(finding, match, aead))
      tls12Suites.insert(match[0]);
    else
      EXPECT_TRUE(std::regex_search(finding, tls13)) << finding;
  }
  // Compared as a complete set, so a missing suite fails as much as an extra one. The names are
  // all ECDSA because the provisioned leaf has a P-256 key.
  EXPECT_EQ(tls12Suites,
            (std::set<std::string>{"ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES256-GCM-SHA384",
                                   "ECDHE-ECDSA-CHACHA20-POLY1305"}));
  // Asserted first because at() throws when the id is not in the report.
  ASSERT_TRUE(findings.contains("LUCKY13"));
  EXPECT_EQ(findings.at("LUCKY13").rfind("not vulnerable", 0), 0u) << findings.at("LUCKY13");
  ASSERT_TRUE(findings.contains("PFS_ECDHE_curves"));
  EXPECT_EQ(Words(findings.at("PFS_ECDHE_curves")),
            (std::set<std::string>{"prime256v1", "secp384r1", "X25519"}));
  for (const char *old : {"SSLv2", "SSLv3", "TLS1", "TLS1_1"}) {
    ASSERT_TRUE(findings.contains(old)) << old;
    EXPECT_EQ(findings.at(old), "not offered") << old;
  }
}

} // namespace
} // namespace ostral::test
