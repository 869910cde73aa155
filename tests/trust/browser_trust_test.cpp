#include <gtest/gtest.h>

#include <openssl/x509.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/certutil.h"
#include "support/browser_trust.h"
#include "support/byte_buffer.h"
#include "tests/common/test_env.h"

namespace ostral {
namespace {

namespace fs = std::filesystem;
using test::ReadTextFile;
using test::RunCommand;
using test::WriteTextFile;

constexpr int kPort = 46100;
constexpr char kHeader[] = "# PSM Certificate Override Settings file\r\n"
                           "# This is a generated file!  Do not edit.\r\n";
constexpr char kForeignLine[] = "example.org:443:\tOID.2.16.840.1.101.3.4.2.1\tAB:CD\t\n";

// Every line the trust steps logged, as "DEBUG - text" and "ERROR - text".
struct RecordedLog {
  std::vector<std::string> lines;
  TrustLog Log() {
    return {[this](std::string_view text) { lines.push_back("DEBUG - " + std::string(text)); },
            [this](std::string_view text, std::string_view value) {
              lines.push_back("DEBUG - " + std::string(text) + " = " + std::string(value));
            },
            [this](std::string_view text) { lines.push_back("ERROR - " + std::string(text)); }};
  }
  std::vector<std::string> Take() { return std::exchange(lines, {}); }
};

std::string Certutil(const std::string &args) {
  return RunCommand("NSS_DEFAULT_DB_TYPE=sql /usr/bin/certutil " + args).output;
}

// The trust attributes of the nickname in the database; "" when absent.
std::string TrustOf(const fs::path &database) {
  const std::string listing = Certutil("-L -d 'sql:" + database.string() + "'");
  const std::string nickname = kTrustNickname;
  const size_t at = listing.find(nickname + " ");
  if (at == std::string::npos)
    return "";
  const size_t start = at + nickname.size();
  std::string line = listing.substr(start, listing.find('\n', start) - start);
  line.erase(0, line.find_first_not_of(' '));
  line.erase(line.find_last_not_of(" \r") + 1);
  return line;
}

size_t NicknameCount(const fs::path &database) {
  const std::string listing = Certutil("-L -d 'sql:" + database.string() + "'");
  size_t count = 0;
  for (size_t at = listing.find(kTrustNickname); at != std::string::npos;
       at = listing.find(kTrustNickname, at + 1))
    ++count;
  return count;
}

std::vector<uint8_t> DerUnderNickname(const fs::path &database) {
  const std::string der = Certutil("-L -n ZELC_SSLCA -r -d 'sql:" + database.string() + "'");
  return {der.begin(), der.end()};
}

mode_t ModeOf(const fs::path &file) {
  struct stat info {};
  EXPECT_EQ(::stat(file.c_str(), &info), 0) << file;
  return info.st_mode & 0777;
}

std::string RewrittenEntry(const TrustSubject &subject, int port) {
  return "localhost:" + std::to_string(port) + ":\t" + kSha256Oid + "\t" + subject.fingerprint + "\t\n";
}

std::string NewOverrideFile(const TrustSubject &subject) {
  std::string content = kHeader;
  for (int port = kPort; port < kPort + 3; ++port)
    content += OverrideEntry(subject, port) + "\r\n";
  return content;
}

class BrowserTrustTest : public testing::Test {
protected:
  void SetUp() override {
    test::ProvisionAgentDir(agent.path());
    subject = *LoadTrustSubject(agent.path(), kPort);
  }

  TrustTarget Target() const { return {home.path(), subject, runner, log}; }

  // A Firefox folder as a user has it: profiles.ini with relative and
  // absolute profiles, folders and a file that are not profiles, and
  // override files in each state an agent meets.
  void MakeFirefoxHome() {
    const fs::path root = home.path() / ".mozilla/firefox";
    for (const char *folder : {"fresh.default", "half.default", "blocked.default/cert_override.txt",
                               "Crash Reports", "Pending Pings", ".hidden"})
      fs::create_directories(root / folder);
    fs::create_directories(elsewhere());
    WriteTextFile(root / "times.json", "{}");
    WriteTextFile(root / "installs.ini", "[4F96D1932A9F858E]\nDefault=fresh.default\n");
    WriteTextFile(root / "profiles.ini",
                  "[Install4F96D1932A9F858E]\nDefault=fresh.default\nLocked=1\n\n"
                  "[Profile0]\r\nName=fresh\r\nIsRelative=1\r\nPath=fresh.default\r\n\r\n"
                  "[Profile1]\nName=elsewhere\nIsRelative=0\nPath=" +
                      elsewhere().string() +
                      "\n\n[Profile2]\nName=half\nIsRelative=1\nPath=half.default\n\n"
                      "[Profile3]\nName=blocked\nIsRelative=1\nPath=blocked.default\n\n"
                      "[General]\nStartWithLastProfile=1\nVersion=2\n");
    std::string rewritten = std::string(kHeader) + kForeignLine;
    for (int port = kPort; port < kPort + 3; ++port)
      rewritten += RewrittenEntry(subject, port);
    WriteTextFile(elsewhere() / kOverrideFileName, rewritten);
    // The last line has no line end.
    WriteTextFile(half() / kOverrideFileName,
                  std::string(kHeader) + kForeignLine + OverrideEntry(subject, kPort));
    fs::permissions(half() / kOverrideFileName, static_cast<fs::perms>(0640));
  }

  fs::path root() const { return home.path() / ".mozilla/firefox"; }
  fs::path fresh() const { return root() / "fresh.default"; }
  fs::path half() const { return root() / "half.default"; }
  fs::path elsewhere() const { return other.path() / "elsewhere"; }
  fs::path chromium() const { return home.path() / ".pki/nssdb"; }

  test::TempDir agent, home, other;
  TrustSubject subject;
  CommandRunner runner = CertutilRunner();
  RecordedLog recorded;
  TrustLog log = recorded.Log();
};

TEST_F(BrowserTrustTest, EveryListedProfileAndChromiumTrustTheAgentOnceAndOnlyOnce) {
  MakeFirefoxHome();
  const std::string rewritten = ReadTextFile(elsewhere() / kOverrideFileName);
  const std::string halfBefore = ReadTextFile(half() / kOverrideFileName);

  EXPECT_TRUE(InstallBrowserTrust(Target()));
  EXPECT_EQ(recorded.Take(), (std::vector<std::string>{
                                 "DEBUG - 建立 Firefox 例外清單檔 cert_override.txt 檔",
                                 "DEBUG - cert_override.txt 檔存檔成功 ",
                                 "DEBUG - 匯入 Firefox 憑證資料庫成功 = " + fresh().string(),
                                 "DEBUG - 匯入 Firefox 憑證資料庫成功 = " + elsewhere().string(),
                                 "DEBUG - 更新 Firefox 例外清單檔 cert_override.txt 檔",
                                 "DEBUG - cert_override.txt 檔存檔成功 ",
                                 "DEBUG - 匯入 Firefox 憑證資料庫成功 = " + half().string(),
                                 "DEBUG - 建立 Chromium 憑證資料庫",
                                 "DEBUG - 匯入 Chromium 憑證資料庫成功 = " + chromium().string(),
                             }));

  EXPECT_EQ(ReadTextFile(fresh() / kOverrideFileName), NewOverrideFile(subject));
  EXPECT_EQ(ModeOf(fresh() / kOverrideFileName), 0600u);
  EXPECT_EQ(ReadTextFile(elsewhere() / kOverrideFileName), rewritten);
  EXPECT_EQ(ReadTextFile(half() / kOverrideFileName), halfBefore + "\r\n" +
                                                          OverrideEntry(subject, kPort + 1) + "\r\n" +
                                                          OverrideEntry(subject, kPort + 2) + "\r\n");
  EXPECT_EQ(ModeOf(half() / kOverrideFileName), 0640u);

  for (const fs::path &profile : {fresh(), elsewhere(), half()}) {
    EXPECT_EQ(TrustOf(profile), "CT,c,c") << profile;
    EXPECT_EQ(DerUnderNickname(profile), subject.caDer) << profile;
  }
  EXPECT_EQ(TrustOf(chromium()), "C,,");
  EXPECT_EQ(DerUnderNickname(chromium()), subject.caDer);
  EXPECT_EQ(ModeOf(chromium()), 0700u);
  // Nothing was made where no listed profile is.
  for (const char *notProfile : {"blocked.default", "Crash Reports", "Pending Pings", ".hidden", "."})
    EXPECT_FALSE(fs::exists(root() / notProfile / "cert9.db")) << notProfile;

  // At the next start everything is in place: nothing is written or logged.
  const auto writtenAt = fs::last_write_time(fresh() / kOverrideFileName);
  EXPECT_TRUE(InstallBrowserTrust(Target()));
  EXPECT_EQ(recorded.Take(), std::vector<std::string>{});
  EXPECT_EQ(fs::last_write_time(fresh() / kOverrideFileName), writtenAt);
  EXPECT_EQ(NicknameCount(fresh()), 1u);
}

TEST_F(BrowserTrustTest, AnotherCertificateUnderTheNicknameOrLostTrustIsPutRight) {
  MakeFirefoxHome();
  ASSERT_TRUE(InstallBrowserTrust(Target()));
  recorded.Take();

  // Trust taken away by hand comes back.
  Certutil("-M -n ZELC_SSLCA -t ,, -d 'sql:" + fresh().string() + "'");
  ASSERT_EQ(TrustOf(fresh()), ",,");
  EXPECT_TRUE(InstallBrowserTrust(Target()));
  EXPECT_EQ(recorded.Take(),
            std::vector<std::string>{"DEBUG - 匯入 Firefox 憑證資料庫成功 = " + fresh().string()});
  EXPECT_EQ(TrustOf(fresh()), "CT,c,c");

  // A re-provisioned installation replaces the old CA everywhere.
  test::ProvisionAgentDir(agent.path(), {"--force"});
  const TrustSubject renewed = *LoadTrustSubject(agent.path(), kPort);
  ASSERT_NE(renewed.caDer, subject.caDer);
  subject = renewed;
  EXPECT_TRUE(InstallBrowserTrust(Target()));
  for (const fs::path &database : {fresh(), elsewhere(), half(), chromium()}) {
    EXPECT_EQ(DerUnderNickname(database), renewed.caDer) << database;
    EXPECT_EQ(NicknameCount(database), 1u) << database;
  }
  for (int port = kPort; port < kPort + 3; ++port)
    EXPECT_TRUE(HasOverrideEntry(ReadTextFile(fresh() / kOverrideFileName), renewed, port));
}

TEST_F(BrowserTrustTest, WithoutFirefoxOneErrorLineAndChromiumStillRuns) {
  fs::create_directories(home.path() / "snap/chromium/current");
  EXPECT_TRUE(InstallBrowserTrust(Target()));
  const fs::path snap = home.path() / "snap/chromium/current/.pki/nssdb";
  EXPECT_EQ(recorded.Take(),
            (std::vector<std::string>{
                "ERROR - 執行 FindFirstFile(firefoxProfileSearchPattern, &ffd) 返回 INVALID_HANDLE_VALUE",
                "DEBUG - 建立 Chromium 憑證資料庫",
                "DEBUG - 匯入 Chromium 憑證資料庫成功 = " + chromium().string(),
                "DEBUG - 建立 Chromium 憑證資料庫",
                "DEBUG - 匯入 Chromium 憑證資料庫成功 = " + snap.string(),
            }));
  EXPECT_EQ(TrustOf(chromium()), "C,,");
  EXPECT_EQ(TrustOf(snap), "C,,");
}

TEST_F(BrowserTrustTest, AFailedImportIsLoggedWithCertutilsStatusAndFirstErrorLine) {
  const fs::path profile = home.path() / ".config/mozilla/firefox/broken";
  fs::create_directories(profile);
  WriteTextFile(profile.parent_path() / "profiles.ini", "[Profile0]\nIsRelative=1\nPath=broken\n");
  WriteTextFile(profile / "cert9.db", "this is not a database");
  WriteTextFile(profile / "key4.db", "this is not a database");

  EXPECT_FALSE(InstallFirefoxTrust(Target()));
  const auto lines = recorded.Take();
  ASSERT_EQ(lines.size(), 3u);
  const std::string failed =
      "ERROR - 匯入 Firefox 憑證資料庫失敗 : " + profile.string() + ", exit status = 255, certutil: ";
  EXPECT_EQ(lines[2].substr(0, failed.size()), failed) << lines[2];
}

TEST_F(BrowserTrustTest, RemoveTakesOutOnlyTheAgentsEntries) {
  MakeFirefoxHome();
  ASSERT_TRUE(InstallBrowserTrust(Target()));
  recorded.Take();

  EXPECT_TRUE(RemoveBrowserTrust(Target()));
  const auto lines = recorded.Take();
  for (const std::string &expected : {"DEBUG - 移除 Firefox 憑證資料庫憑證成功 = " + fresh().string(),
                                      "DEBUG - 移除 Firefox 憑證資料庫憑證成功 = " + elsewhere().string(),
                                      "DEBUG - 移除 Chromium 憑證資料庫憑證成功 = " + chromium().string()})
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(), "DEBUG - 移除 Firefox 例外清單檔 cert_override.txt 檔項目"), 3);

  EXPECT_EQ(ReadTextFile(fresh() / kOverrideFileName), kHeader);
  EXPECT_EQ(ReadTextFile(elsewhere() / kOverrideFileName), std::string(kHeader) + kForeignLine);
  EXPECT_EQ(ReadTextFile(half() / kOverrideFileName), std::string(kHeader) + kForeignLine);
  EXPECT_EQ(ModeOf(half() / kOverrideFileName), 0640u);
  for (const fs::path &database : {fresh(), elsewhere(), half(), chromium()})
    EXPECT_EQ(NicknameCount(database), 0u) << database;

  EXPECT_TRUE(RemoveBrowserTrust(Target()));
  EXPECT_EQ(recorded.Take(), std::vector<std::string>{});
}

// A certificate renewed or provisioned again leaves the entries of the one
// before it in the profiles it was installed into; taking the trust out takes
// those too, and no entry of another issuer or another port.
TEST_F(BrowserTrustTest, RemoveAlsoTakesOutTheEntriesOfAnEarlierCertificate) {
  MakeFirefoxHome();
  ASSERT_TRUE(InstallBrowserTrust(Target()));
  // The same record with one byte of the issuer name changed: another issuer.
  ByteBuffer otherIssuer = *ByteBuffer::FromBase64(subject.databaseKey);
  otherIssuer.data()[otherIssuer.size() - 1] ^= 1;
  TrustSubject foreignSubject = subject;
  foreignSubject.fingerprint = "AB:CD";
  foreignSubject.databaseKey = otherIssuer.ToBase64();
  const std::string kept = OverrideEntry(*LoadTrustSubject(agent.path(), 8443), 8443) + "\r\n" +
                           OverrideEntry(foreignSubject, kPort + 1) + "\r\n";
  WriteTextFile(fresh() / kOverrideFileName, ReadTextFile(fresh() / kOverrideFileName) + kept);
  test::ProvisionAgentDir(agent.path(), {"--force"});
  subject = *LoadTrustSubject(agent.path(), kPort);
  ASSERT_TRUE(InstallBrowserTrust(Target()));

  EXPECT_TRUE(RemoveBrowserTrust(Target()));
  EXPECT_EQ(ReadTextFile(fresh() / kOverrideFileName), kHeader + kept);
  EXPECT_EQ(ReadTextFile(half() / kOverrideFileName), std::string(kHeader) + kForeignLine);
}

TEST(OverrideEntryTest, AnEntryCountsInEitherFormOnlyForItsHostPortAndFingerprint) {
  TrustSubject subject;
  subject.basePort = kPort;
  subject.fingerprint = "11:22";
  subject.databaseKey = "KEY";
  const std::string oid = kSha256Oid;
  struct Case {
    std::string line;
    bool counts;           // as the entry of 46100
    bool removed = counts; // as an entry of any of the agent's three ports
  };
  const std::vector<Case> cases{
      {"localhost:46100\t" + oid + "\t11:22\tU\tKEY\r\n", true},
      {"localhost:46100:\t" + oid + "\t11:22\t\n", true},
      {"localhost:46100:\t" + oid + "\t11:22\t", true},
      {"localhost:461000\t" + oid + "\t11:22\tU\tKEY\r\n", false},
      {"localhost:46101:\t" + oid + "\t11:22\t\n", false, true},
      {"localhost:46100:\t" + oid + "\t11:23\t\n", false},
      {"127.0.0.1:46100:\t" + oid + "\t11:22\t\n", false},
      {"# localhost:46100\t" + oid + "\t11:22\n", false},
  };
  for (const auto &[line, counts, removed] : cases) {
    const std::string content = std::string(kHeader) + line;
    EXPECT_EQ(HasOverrideEntry(content, subject, kPort), counts) << line;
    const std::string other = "localhost:46102:\t" + oid + "\t11:22\t\n";
    EXPECT_EQ(WithoutOverrideEntries(content + other, subject), removed ? kHeader : content) << line;
  }
  EXPECT_EQ(OverrideEntry(subject, 46101), "localhost:46101\t" + oid + "\t11:22\tU\tKEY");
}

TEST_F(BrowserTrustTest, FingerprintAndDatabaseKeyDescribeTheServerCertificate) {
  const fs::path leaf = agent.path() / kLeafCertificateFile;
  const std::string shown =
      RunCommand("openssl x509 -inform der -in '" + leaf.string() + "' -noout -fingerprint -sha256").output;
  EXPECT_EQ(shown.substr(shown.find('=') + 1), subject.fingerprint + "\n");

  const auto record = ByteBuffer::FromBase64(subject.databaseKey);
  ASSERT_TRUE(record);
  const auto &bytes = record->bytes();
  ASSERT_GT(bytes.size(), 16u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8), std::vector<uint8_t>(8, 0));
  const auto word = [&](size_t at) {
    return size_t{bytes[at]} << 24 | size_t{bytes[at + 1]} << 16 | size_t{bytes[at + 2]} << 8 | bytes[at + 3];
  };
  const size_t serialLength = word(8), issuerLength = word(12);
  ASSERT_EQ(bytes.size(), 16 + serialLength + issuerLength);

  std::string serial = HexUpper(bytes.data() + 16, serialLength);
  if (serial.starts_with("00"))
    serial.erase(0, 2);
  const std::string serialShown =
      RunCommand("openssl x509 -inform der -in '" + leaf.string() + "' -noout -serial").output;
  EXPECT_EQ("serial=" + serial + "\n", serialShown);

  const auto leafBytes = ByteBuffer::ReadFile(leaf);
  const uint8_t *in = leafBytes->data();
  X509 *certificate = d2i_X509(nullptr, &in, static_cast<long>(leafBytes->size()));
  ASSERT_NE(certificate, nullptr);
  const uint8_t *issuerIn = bytes.data() + 16 + serialLength;
  X509_NAME *issuer = d2i_X509_NAME(nullptr, &issuerIn, static_cast<long>(issuerLength));
  ASSERT_NE(issuer, nullptr);
  EXPECT_EQ(issuerIn, bytes.data() + bytes.size());
  EXPECT_EQ(X509_NAME_cmp(issuer, X509_get_issuer_name(certificate)), 0);
  X509_NAME_free(issuer);
  X509_free(certificate);
}

TEST_F(BrowserTrustTest, NoCertificateNoSubjectAndAnUnreadableCaImportsNothing) {
  test::TempDir empty;
  EXPECT_FALSE(LoadTrustSubject(empty.path(), kPort));

  fs::remove(agent.path() / kCaCertificateFile);
  subject = *LoadTrustSubject(agent.path(), kPort);
  EXPECT_TRUE(subject.caDer.empty());
  EXPECT_FALSE(InstallChromiumTrust(Target()));
  EXPECT_EQ(recorded.Take(), std::vector<std::string>{"ERROR - 讀取 ZELC.crt 憑證檔失敗 : " +
                                                      (agent.path() / kCaCertificateFile).string()});
  EXPECT_FALSE(fs::exists(chromium()));
}

TEST_F(BrowserTrustTest, TheToolInstallsAndRemovesAsTheAgentDoes) {
  MakeFirefoxHome();
  const std::string tool = "HOME='" + home.path().string() + "' '" OSTRAL45_BIN_DIR "/ostral45-trust' ";
  const std::string agentDir = " '" + agent.path().string() + "'";

  auto result = RunCommand(tool + "install" + agentDir);
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find("匯入 Chromium 憑證資料庫成功 = " + chromium().string()), std::string::npos)
      << result.output;
  EXPECT_EQ(TrustOf(fresh()), "CT,c,c");
  EXPECT_EQ(TrustOf(chromium()), "C,,");

  result = RunCommand(tool + "remove" + agentDir);
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(TrustOf(fresh()), "");
  EXPECT_EQ(TrustOf(chromium()), "");
  EXPECT_EQ(ReadTextFile(half() / kOverrideFileName), std::string(kHeader) + kForeignLine);

  for (const char *wrong : {"", "instal", "install a b"}) {
    result = RunCommand(tool + wrong);
    EXPECT_EQ(result.status, 2) << wrong;
    EXPECT_NE(result.output.find("usage: ostral45-trust install|remove"), std::string::npos) << wrong;
  }
}

} // namespace
} // namespace ostral
