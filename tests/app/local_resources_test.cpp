#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/local_resources.h"
#include "support/atomic_file.h"
#include "support/per_user_files.h"
#include "support/provisioning.h"
#include "support/settings.h"
#include "tests/common/test_env.h"

namespace ostral {
namespace {

namespace fs = std::filesystem;
using test::ReadTextFile;

mode_t ModeOf(const fs::path &path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

void Run(const std::string &command) {
  const test::CommandResult result = test::RunCommand(command);
  ASSERT_EQ(result.status, 0) << command << "\n" << result.output;
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

std::string Der(int length, const std::function<int(unsigned char **)> &encode) {
  std::string bytes(static_cast<size_t>(length), '\0');
  auto *cursor = reinterpret_cast<unsigned char *>(bytes.data());
  encode(&cursor);
  return bytes;
}

// Replaces the folder's certificate set by a self-signed one that ends in
// `days` days (already ended when negative), as an older installation might
// have left it.
void InstallShortLivedSet(const fs::path &folder, int days) {
  const Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  const Certificate certificate(X509_new(), X509_free);
  ASSERT_TRUE(key && certificate);
  X509 *self = certificate.get();
  constexpr long kDay = 24 * 3600;
  X509_NAME_add_entry_by_txt(X509_get_subject_name(self), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char *>("localhost"), -1, -1, 0);
  ASSERT_TRUE(X509_set_version(self, X509_VERSION_3) == 1 &&
              ASN1_INTEGER_set(X509_get_serialNumber(self), 7) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(self), (days - 90) * kDay) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(self), days * kDay) != nullptr &&
              X509_set_issuer_name(self, X509_get_subject_name(self)) == 1 &&
              X509_set_pubkey(self, key.get()) == 1 && X509_sign(self, key.get(), EVP_sha256()) > 0);
  fs::create_directories(folder / "resources");
  const std::string certificateDer =
      Der(i2d_X509(self, nullptr), [&](unsigned char **out) { return i2d_X509(self, out); });
  const std::string keyDer = Der(i2d_PrivateKey(key.get(), nullptr),
                                 [&](unsigned char **out) { return i2d_PrivateKey(key.get(), out); });
  ASSERT_TRUE(WriteFileAtomically(folder / kLeafCertificateFile, certificateDer, 0644));
  ASSERT_TRUE(WriteFileAtomically(folder / kLeafKeyFile, keyDer, 0600));
  ASSERT_TRUE(WriteFileAtomically(folder / kCaCertificateFile, "a CA of the old set", 0644));
}

bool LogHas(const fs::path &logFolder, const std::string &text) {
  const auto lines = test::ReadLogLines(logFolder);
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string &line) { return line.find(text) != std::string::npos; });
}

// The leaf chains to the CA beside it and is good for a long while.
void ExpectFreshSet(const fs::path &folder) {
  EXPECT_FALSE(provision::ExpiresWithin(folder / kLeafCertificateFile, std::chrono::days(800)));
  const std::string leafDer = test::ShellQuoted((folder / kLeafCertificateFile).string());
  const std::string leafPem = test::ShellQuoted((folder / "leaf.pem").string());
  const std::string ca = test::ShellQuoted((folder / "ZELC.crt").string());
  Run("openssl x509 -inform der -in " + leafDer + " -out " + leafPem);
  Run("openssl verify -purpose sslserver -CAfile " + ca + " " + leafPem);
  fs::remove(folder / "leaf.pem");
}

class LocalResourcesTest : public testing::Test {
protected:
  void SetUp() override {
    fs::permissions(root.path(), fs::perms(0755));
    fs::create_directories(agent());
    fs::create_directories(home());
    test::GiveToUnprivileged(home());
  }
  void TearDown() override { fs::permissions(agent(), fs::perms(0755)); }

  void SealAgentFolder() {
    for (const auto &entry : fs::recursive_directory_iterator(agent()))
      if (entry.is_directory())
        fs::permissions(entry.path(), fs::perms(0555));
    fs::permissions(agent(), fs::perms(0555));
  }
  // Everything the agent may log while making its resources ready.
  fs::path Prepare() {
    LogWriter log(logFolder(), "Basic");
    log.EnsureFolder();
    log.FindLogIndex();
    return PrepareLocalResources(agent(), log);
  }
  fs::path agent() const { return root.path() / "agent"; }
  fs::path home() const { return root.path() / "home"; }
  fs::path userData() const { return home() / "data/Ostral"; }
  fs::path logFolder() const { return home() / "state/Ostral"; }

  test::TempDir root;
  test::ScopedEnv homeVariable{"HOME", home().string()};
  test::ScopedEnv dataVariable{"XDG_DATA_HOME", (home() / "data").string()};
  test::ScopedEnv configVariable{"XDG_CONFIG_HOME", (home() / "config").string()};
};

struct RenewalCase {
  const char *name;
  int daysLeft;
  bool renewed;
};

class RenewalTest : public LocalResourcesTest, public testing::WithParamInterface<RenewalCase> {};

TEST_P(RenewalTest, ACertificateNearItsEndIsReplacedWhereItLies) {
  test::ProvisionAgentDir(agent());
  InstallShortLivedSet(agent(), GetParam().daysLeft);
  const std::string oldLeaf = ReadTextFile(agent() / kLeafCertificateFile);
  const std::string oldCa = ReadTextFile(agent() / kCaCertificateFile);
  const std::string codeKey = ReadTextFile(agent() / kServerCodeKeyFile);

  EXPECT_EQ(Prepare(), agent());
  EXPECT_EQ(ReadTextFile(agent() / kLeafCertificateFile) != oldLeaf, GetParam().renewed);
  EXPECT_EQ(ReadTextFile(agent() / kCaCertificateFile) != oldCa, GetParam().renewed);
  EXPECT_EQ(LogHas(logFolder(), "Local certificate and CA renewed in"), GetParam().renewed);
  EXPECT_EQ(ReadTextFile(agent() / kServerCodeKeyFile), codeKey);
  if (GetParam().renewed) {
    ExpectFreshSet(agent());
    EXPECT_EQ(ModeOf(agent() / kLeafKeyFile), 0600u);
  }
}

INSTANTIATE_TEST_SUITE_P(DaysLeft, RenewalTest,
                         testing::Values(RenewalCase{"ended_yesterday", -1, true},
                                         RenewalCase{"ends_in_29_days", 29, true},
                                         RenewalCase{"ends_in_31_days", 31, false},
                                         RenewalCase{"ends_in_a_year", 365, false}),
                         [](const auto &tested) { return std::string(tested.param.name); });

TEST_F(LocalResourcesTest, AWritableAgentFolderWithoutCertificateIsLeftAsItIs) {
  EXPECT_EQ(Prepare(), agent());
  EXPECT_FALSE(fs::exists(agent() / "resources"));
  EXPECT_FALSE(fs::exists(userData()));
}

TEST_F(LocalResourcesTest, TheFirstStartOfAUserProvisionsPrivatelyAndLaterStartsReuseAndRenew) {
  SealAgentFolder();
  const auto asUser = [&] {
    ASSERT_EQ(Prepare(), userData());
    EXPECT_TRUE(LogHas(logFolder(), "Local certificate and CA provisioned for this user in"));
    ExpectFreshSet(userData());
    EXPECT_EQ(ModeOf(userData()), 0700u);
    EXPECT_EQ(ModeOf(userData() / "resources"), 0700u);
    for (const char *file : {kLeafCertificateFile, kLeafKeyFile, kCaCertificateFile, kServerCodeKeyFile})
      EXPECT_EQ(ModeOf(userData() / file), 0600u) << file;

    const std::string leaf = ReadTextFile(userData() / kLeafCertificateFile);
    const std::string codeKey = ReadTextFile(userData() / kServerCodeKeyFile);
    EXPECT_EQ(Prepare(), userData());
    EXPECT_EQ(ReadTextFile(userData() / kLeafCertificateFile), leaf);

    InstallShortLivedSet(userData(), 3);
    EXPECT_EQ(Prepare(), userData());
    ExpectFreshSet(userData());
    EXPECT_TRUE(LogHas(logFolder(), "Local certificate and CA renewed in"));
    EXPECT_EQ(ReadTextFile(userData() / kServerCodeKeyFile), codeKey);
    for (const char *file : {kLeafCertificateFile, kLeafKeyFile, kCaCertificateFile})
      EXPECT_EQ(ModeOf(userData() / file), 0600u) << file;
  };
  EXPECT_TRUE(test::RunUnprivileged(asUser));
  EXPECT_FALSE(fs::exists(agent() / "resources"));
}

// The installation's own set ends soon and only root could replace it: the
// user gets a set of their own rather than an agent that stops serving.
TEST_F(LocalResourcesTest, AnInstallationSetNearItsEndThatTheUserCannotReplaceGivesTheUserTheirOwn) {
  InstallShortLivedSet(agent(), 10);
  const std::string installed = ReadTextFile(agent() / kLeafCertificateFile);
  SealAgentFolder();
  const auto asUser = [&] {
    EXPECT_EQ(CertificateFolder(agent()), agent());
    ASSERT_EQ(Prepare(), userData());
    ExpectFreshSet(userData());
    EXPECT_EQ(CertificateFolder(agent()), userData());
  };
  EXPECT_TRUE(test::RunUnprivileged(asUser));
  EXPECT_EQ(ReadTextFile(agent() / kLeafCertificateFile), installed);
}

// An administrator provisioned the agent folder itself, with a key only root
// may read: each user serves with a certificate and key of their own.
TEST_F(LocalResourcesTest, AnInstallationKeyTheUserCannotReadGivesTheUserTheirOwnSet) {
  test::ProvisionAgentDir(agent());
  fs::permissions(agent() / kLeafKeyFile, fs::perms::none);
  fs::permissions(agent() / kServerCodeKeyFile, fs::perms::none);
  SealAgentFolder();
  const auto asUser = [&] {
    EXPECT_EQ(CertificateFolder(agent()), agent());
    ASSERT_EQ(Prepare(), userData());
    ExpectFreshSet(userData());
    EXPECT_TRUE(fs::exists(userData() / kServerCodeKeyFile));
    EXPECT_EQ(ServerCodeKeyFile(agent()), userData() / kServerCodeKeyFile);
  };
  EXPECT_TRUE(test::RunUnprivileged(asUser));
}

} // namespace
} // namespace ostral
