#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/settings.h"
#include "tests/common/test_env.h"

namespace ostral::test {
namespace {

namespace fs = std::filesystem;

std::string Provision(const std::string &arguments) {
  const CommandResult result = RunCommand("'" OSTRAL45_BIN_DIR "/ostral45-provision' " + arguments + " 2>&1");
  EXPECT_EQ(result.status, 0) << result.output;
  return result.output;
}

std::string OpenSsl(const std::string &arguments) {
  const CommandResult result = RunCommand("openssl " + arguments + " 2>&1");
  EXPECT_EQ(result.status, 0) << result.output;
  return result.output;
}

mode_t ModeOf(const fs::path &file) {
  struct stat info {};
  EXPECT_EQ(stat(file.c_str(), &info), 0) << file;
  return info.st_mode & 0777;
}

class ProvisionTest : public ::testing::Test {
protected:
  void SetUp() override { Provision("'" + dir.path().string() + "'"); }
  std::string Quoted(const std::string &relative) const { return "'" + (dir.path() / relative).string() + "'"; }
  TempDir dir;
};

TEST_F(ProvisionTest, TheCaMaySignOnlyForTheLocalHost) {
  const std::string ca = OpenSsl("x509 -noout -text -in " + Quoted("ZELC.crt"));
  for (const char *expected :
       {"X509v3 Basic Constraints: critical", "CA:TRUE, pathlen:0", "X509v3 Name Constraints: critical",
        "DNS:localhost", "IP:127.0.0.1/255.255.255.255", "IP:0:0:0:0:0:0:0:1/FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF"})
    EXPECT_NE(ca.find(expected), std::string::npos) << expected << "\n" << ca;
  // The CA's private key is gone: nothing but the four installation files exists.
  size_t files = 0;
  for (const auto &entry : fs::recursive_directory_iterator(dir.path()))
    files += entry.is_regular_file();
  EXPECT_EQ(files, 4u);
}

TEST_F(ProvisionTest, TheLeafServesLocalhostAndChainsToTheCa) {
  const std::string leaf = OpenSsl("x509 -inform der -noout -text -in " + Quoted("resources/localhost-cert.der"));
  for (const char *expected :
       {"Public Key Algorithm: id-ecPublicKey", "NIST CURVE: P-256", "Digital Signature",
        "TLS Web Server Authentication", "DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"})
    EXPECT_NE(leaf.find(expected), std::string::npos) << expected << "\n" << leaf;
  const fs::path pem = dir.path() / "leaf.pem";
  OpenSsl("x509 -inform der -in " + Quoted("resources/localhost-cert.der") + " -out '" + pem.string() + "'");
  EXPECT_NE(OpenSsl("verify -purpose sslserver -CAfile " + Quoted("ZELC.crt") + " '" + pem.string() + "'")
                .find(": OK"),
            std::string::npos);
  // The key is DER PKCS#8 and belongs to the certificate.
  const std::string keyPublic =
      OpenSsl("pkey -inform der -pubout -in " + Quoted("resources/localhost-key.der"));
  const std::string certPublic =
      OpenSsl("x509 -inform der -noout -pubkey -in " + Quoted("resources/localhost-cert.der"));
  EXPECT_EQ(keyPublic, certPublic);
  EXPECT_EQ(leaf.find("Key Encipherment"), std::string::npos) << leaf;
}

TEST_F(ProvisionTest, SecretsAreOwnerOnly) {
  EXPECT_EQ(ModeOf(dir.path() / "resources/localhost-key.der"), 0600u);
  EXPECT_EQ(ModeOf(dir.path() / "resources/server-code.key"), 0600u);
  const std::string key = ReadTextFile(dir.path() / "resources/server-code.key");
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdefABCDEF"), std::string::npos) << key;
}

TEST_F(ProvisionTest, ExistingFilesAreKeptUnlessForced) {
  const std::string cert = ReadTextFile(dir.path() / "resources/localhost-cert.der");
  const std::string codeKey = ReadTextFile(dir.path() / "resources/server-code.key");
  Provision("'" + dir.path().string() + "'");
  EXPECT_EQ(ReadTextFile(dir.path() / "resources/localhost-cert.der"), cert);
  EXPECT_EQ(ReadTextFile(dir.path() / "resources/server-code.key"), codeKey);
  Provision("--force '" + dir.path().string() + "'");
  EXPECT_NE(ReadTextFile(dir.path() / "resources/localhost-cert.der"), cert);
}

TEST_F(ProvisionTest, AStoredServerAuthCodeIsEncryptedAndReadsBack) {
  Provision("--server-auth-code 'BANK-42 CODE' '" + dir.path().string() + "'");
  const std::string ini = ReadTextFile(dir.path() / "setting.ini");
  EXPECT_EQ(ini.find("BANK-42 CODE"), std::string::npos) << ini;
  EXPECT_EQ(ReadSettings(dir.path()).serverAuthCode, "BANK-42 CODE");
}

TEST(ProvisionArguments, MistakesAreRefusedWithTheUsage) {
  for (const char *arguments : {"", "--server-auth-code", "--bogus /tmp/x", "a b"}) {
    const CommandResult result =
        RunCommand("'" OSTRAL45_BIN_DIR "/ostral45-provision' " + std::string(arguments) + " 2>&1");
    EXPECT_NE(result.status, 0) << arguments;
    EXPECT_NE(result.output.find("usage: ostral45-provision"), std::string::npos) << arguments << result.output;
  }
}

} // namespace
} // namespace ostral::test
