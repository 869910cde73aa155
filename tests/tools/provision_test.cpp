/*
 * Runs the built provisioning tool as a separate command and judges it by its exit status, its
 * output and the files it leaves. The fixture provisions a new folder before each of its tests, so
 * they start from a complete installation and several run the tool on it again. Certificates are
 * examined with openssl, and server codes are read back with ReadSettings, which shows that the
 * tool and the library agree on the key and the encryption. Runs that are meant to be refused call
 * RunCommand directly, since the Provision helper expects success.
 */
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
  // The arguments go to the shell as they are, so callers quote their paths and may add a
  // redirection. Error output is merged in, which lets the tests see warnings too.
  const CommandResult result = RunCommand("'" OSTRAL45_BIN_DIR "/ostral45-provision' " + arguments + " 2>&1");
  EXPECT_EQ(result.status, 0) << result.output;
  return result.output;
}

// A failing command is recorded, but its output is still returned and the test goes on.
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
  void SetUp() override { Provision(ShellQuoted(dir.path().string())); }
  std::string Quoted(const std::string &relative) const {
    return ShellQuoted((dir.path() / relative).string());
  }
  TempDir dir;
};

TEST_F(ProvisionTest, TheCaMaySignOnlyForTheLocalHost) {
  const std::string ca = OpenSsl("x509 -noout -text -in " + Quoted("ZELC.crt"));
  // A path length of 0 means the CA may issue end certificates but no further CA. The address
  // constraints have masks of all ones, so each permits a single address and not a network.
  for (const char *expected :
       {"X509v3 Basic Constraints: critical", "CA:TRUE, pathlen:0", "X509v3 Name Constraints: critical",
        "DNS:localhost", "IP:127.0.0.1/255.255.255.255",
        "IP:0:0:0:0:0:0:0:1/FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF"})
    EXPECT_NE(ca.find(expected), std::string::npos) << expected << "\n" << ca;
  // The CA's private key is gone: nothing but the four installation files exists.
  size_t files = 0;
  // The iterator also yields the resources folder itself, which adds 0 to the count.
  for (const auto &entry : fs::recursive_directory_iterator(dir.path()))
    files += entry.is_regular_file();
  // The four are the CA certificate, the leaf certificate with its key, and the server-code key. A
  // CA key left behind would be a fifth, and whoever read it could issue more certificates.
  EXPECT_EQ(files, 4u);
}

TEST_F(ProvisionTest, TheLeafServesLocalhostAndChainsToTheCa) {
  const std::string leaf =
      OpenSsl("x509 -inform der -noout -text -in " + Quoted("resources/localhost-cert.der"));
  for (const char *expected :
       {"Public Key Algorithm: id-ecPublicKey", "NIST CURVE: P-256", "Digital Signature",
        "TLS Web Server Authentication", "DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"})
    EXPECT_NE(leaf.find(expected), std::string::npos) << expected << "\n" << leaf;
  // The chain check below gets the leaf as PEM, while the installation keeps it as DER. The extra
  // file does not upset the count of files in the other test, which has a folder of its own.
  const fs::path pem = dir.path() / "leaf.pem";
  OpenSsl("x509 -inform der -in " + Quoted("resources/localhost-cert.der") + " -out '" + pem.string() + "'");
  // Checks the chain and also that the leaf may be used by a TLS server.
  EXPECT_NE(OpenSsl("verify -purpose sslserver -CAfile " + Quoted("ZELC.crt") + " '" + pem.string() + "'")
                .find(": OK"),
            std::string::npos);
  // The key is DER PKCS#8 and belongs to the certificate.
  const std::string keyPublic =
      OpenSsl("pkey -inform der -pubout -in " + Quoted("resources/localhost-key.der"));
  const std::string certPublic =
      OpenSsl("x509 -inform der -noout -pubkey -in " + Quoted("resources/localhost-cert.der"));
  // Both commands print the public key in the same PEM form, so equal text means that the key and
  // the certificate belong together.
  EXPECT_EQ(keyPublic, certPublic);
  // An elliptic-curve key signs the handshake and does not encrypt keys, so the certificate should
  // not claim that use.
  EXPECT_EQ(leaf.find("Key Encipherment"), std::string::npos) << leaf;
}

TEST_F(ProvisionTest, SecretsAreOwnerOnly) {
  EXPECT_EQ(ModeOf(dir.path() / "resources/localhost-key.der"), 0600u);
  EXPECT_EQ(ModeOf(dir.path() / "resources/server-code.key"), 0600u);
  const std::string key = ReadTextFile(dir.path() / "resources/server-code.key");
  // Exactly 64 hex digits, which is 32 bytes, with no line end after them.
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdefABCDEF"), std::string::npos) << key;
}

TEST_F(ProvisionTest, ExistingFilesAreKeptUnlessForced) {
  const std::string cert = ReadTextFile(dir.path() / "resources/localhost-cert.der");
  const std::string codeKey = ReadTextFile(dir.path() / "resources/server-code.key");
  const std::string quoted = ShellQuoted(dir.path().string());
  // A second run must keep both files: a new certificate would replace the one in use, and a new
  // key would make codes already stored unreadable.
  Provision(quoted);
  EXPECT_EQ(ReadTextFile(dir.path() / "resources/localhost-cert.der"), cert);
  EXPECT_EQ(ReadTextFile(dir.path() / "resources/server-code.key"), codeKey);
  Provision("--force " + quoted);
  EXPECT_NE(ReadTextFile(dir.path() / "resources/localhost-cert.der"), cert);
}

TEST_F(ProvisionTest, AStoredServerAuthCodeIsEncryptedAndReadsBack) {
  Provision("--server-auth-code 'BANK-42 CODE' '" + dir.path().string() + "'");
  const std::string ini = ReadTextFile(dir.path() / "setting.ini");
  // The plain code must not appear anywhere in the file, whatever key it is stored under.
  EXPECT_EQ(ini.find("BANK-42 CODE"), std::string::npos) << ini;
  EXPECT_EQ(ReadSettings(dir.path()).serverAuthCode, "BANK-42 CODE");
}

// The code reaches the tool without showing in its arguments, which every
// user of the machine can read while it runs; a code given there is still
// stored, with a warning.
TEST_F(ProvisionTest, ACodeComesFromAFileOrStandardInputAndOnTheCommandLineOnlyWithAWarning) {
  // Only the first line is the code, and its CRLF ending is not part of it.
  WriteTextFile(dir.path() / "code.txt", "BANK-43 CODE\r\nsecond line\n");
  const struct {
    // A file name of "-" means standard input, which the shell fills from the same file in the
    // first case. The order matters: the last case leaves BANK-44 stored, and the refusals below
    // expect to find it.
    std::string arguments;
    const char *stored;
    bool warned;
  } cases[] = {
      {"--server-auth-code-file - " + ShellQuoted(dir.path().string()) + " < " + Quoted("code.txt"),
       "BANK-43 CODE", false},
      {"--server-auth-code-file " + Quoted("code.txt") + " " + ShellQuoted(dir.path().string()),
       "BANK-43 CODE", false},
      {"--server-auth-code BANK-44 " + ShellQuoted(dir.path().string()), "BANK-44", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.arguments);
    const std::string output = Provision(c.arguments);
    EXPECT_EQ(ReadSettings(dir.path()).serverAuthCode, c.stored);
    EXPECT_EQ(output.find("can be read by every user of this machine") != std::string::npos, c.warned)
        << output;
  }
  // A file that does not exist and an empty input are both refused, and the code stored before
  // must survive. An empty input must not clear it.
  for (const char *refused : {"--server-auth-code-file /nonexistent/code", "--server-auth-code-file -"}) {
    const CommandResult result =
        RunCommand(ShellQuoted(OSTRAL45_BIN_DIR "/ostral45-provision") + " " + refused + " " +
                   ShellQuoted(dir.path().string()) + " < /dev/null 2>&1");
    EXPECT_NE(result.status, 0) << refused;
    EXPECT_EQ(ReadSettings(dir.path()).serverAuthCode, "BANK-44") << refused;
  }
}

// A code stored for the agent must read back as itself: setting.ini keeps 99
// characters of its hex ciphertext, and the public default is no code at all.
TEST_F(ProvisionTest, OnlyCodesThatReadBackAsThemselvesAreStored) {
  // The limit is in bytes, not characters: the four Chinese characters take 12. 47 and 48 are the
  // two sides of the limit, and the 200-byte code shows that a long one is refused and not cut to
  // fit.
  const struct {
    std::string code;
    const char *refusal; // null: stored
  } cases[] = {
      {std::string(47, 'k'), nullptr},
      {"中文代碼", nullptr},
      {std::string(48, 'k'), "is 48 bytes; at most 47 bytes fit setting.ini"},
      {std::string(200, 'k'), "is 200 bytes; at most 47 bytes fit setting.ini"},
      {"QMZR58E2-9D41-4C07-B3F6", "the public default code"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.code);
    const CommandResult result =
        RunCommand(ShellQuoted(OSTRAL45_BIN_DIR "/ostral45-provision") + " --server-auth-code " +
                   ShellQuoted(c.code) + " " + ShellQuoted(dir.path().string()) + " 2>&1");
    if (c.refusal == nullptr) {
      EXPECT_EQ(result.status, 0) << result.output;
      EXPECT_EQ(ReadSettings(dir.path()).serverAuthCode, c.code);
    } else {
      EXPECT_NE(result.status, 0);
      EXPECT_NE(result.output.find(c.refusal), std::string::npos) << result.output;
      // A refusal must come before anything is written, or a shortened code or the default could
      // be stored in spite of the error.
      EXPECT_NE(ReadSettings(dir.path()).serverAuthCode, c.code);
    }
  }
}

// The development installation answers a development server: its code is set.
TEST(DevInstall, SetsADevelopmentServerAuthCode) {
  TempDir agent;
  // The script takes the build folder first and the folder to install into second.
  const CommandResult result =
      RunCommand(ShellQuoted(OSTRAL45_SOURCE_DIR "/scripts/dev-install") + " " +
                 ShellQuoted(OSTRAL45_BUILD_DIR) + " " + ShellQuoted(agent.path().string()) + " 2>&1");
  ASSERT_EQ(result.status, 0) << result.output;
  // The default code does not count as set, so the script must have stored another one.
  EXPECT_TRUE(ServerAuthCodeIsSet(ReadSettings(agent.path()).serverAuthCode));
}

TEST(ProvisionArguments, MistakesAreRefusedWithTheUsage) {
  // In order: no folder at all, each code option without its value, an unknown option, and two
  // folders where one is expected. Each must fail and print the usage.
  for (const char *arguments :
       {"", "--server-auth-code", "--server-auth-code-file", "--bogus /tmp/x", "a b"}) {
    const CommandResult result =
        RunCommand("'" OSTRAL45_BIN_DIR "/ostral45-provision' " + std::string(arguments) + " 2>&1");
    EXPECT_NE(result.status, 0) << arguments;
    EXPECT_NE(result.output.find("usage: ostral45-provision"), std::string::npos)
        << arguments << result.output;
  }
}

} // namespace
} // namespace ostral::test
