#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "modules/tpm/key_encoding.h"
#include "platform/key_store.h"
#include "support/byte_buffer.h"
#include "tests/common/test_env.h"
#include "tests/tpm/software_tpm.h"
#include "tests/tpm/tpm_checks.h"

namespace ostral {
namespace {

constexpr char kData[] = "device key check";

Sha256Hash HashOf(const std::string &data) {
  return ByteBuffer(data).Sha256Of();
}

unsigned ModeOf(const std::filesystem::path &path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

std::vector<std::string> FileNames(const std::filesystem::path &folder) {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  return names;
}

// Signs kData with the named key and has the openssl command check the result.
void ExpectSignatureVerifies(KeyStore &store, const std::string &name) {
  auto key = store.Open(name);
  ASSERT_TRUE(key.ok()) << key.why;
  const auto point = key.value->PublicPoint();
  ASSERT_TRUE(point.ok()) << point.why;
  const auto signature = key.value->SignHash(HashOf(kData));
  ASSERT_TRUE(signature.ok()) << signature.why;
  const auto verdict =
      test::VerifyWithOpenssl(EcPublicKeyDer(point.value), EcdsaSignatureDer(signature.value), kData);
  EXPECT_TRUE(verdict.verified()) << verdict.output;
}

TEST(SoftwareKeyStoreTest, KeyFileIsPrivatePemAndSignsVerifiably) {
  test::TempDir root;
  const auto folder = root.path() / "keys" / "software";
  auto store = OpenSoftwareKeyStore(folder);
  ASSERT_TRUE(store.ok());
  EXPECT_EQ(store.value->Exists("device").status, KeyStatus::NotFound);
  ASSERT_TRUE(store.value->Create("device").ok());

  // Only the finished file is left: the temporary one was renamed onto it.
  EXPECT_EQ(FileNames(folder), std::vector<std::string>{"device.pem"});
  EXPECT_EQ(ModeOf(folder / "device.pem"), 0600u);
  EXPECT_EQ(ModeOf(folder), 0700u);
  EXPECT_EQ(test::ReadTextFile(folder / "device.pem").rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  EXPECT_TRUE(store.value->Exists("device").ok());
  ExpectSignatureVerifies(*store.value, "device");

  // A key opened before the store is reopened (as after a restart) is the same key.
  const auto before = store.value->Open("device").value->PublicPoint().value;
  auto reopened = OpenSoftwareKeyStore(folder);
  EXPECT_EQ(reopened.value->Open("device").value->PublicPoint().value, before);

  ASSERT_TRUE(store.value->Delete("device").ok());
  EXPECT_EQ(store.value->Open("device").status, KeyStatus::NotFound);
  EXPECT_EQ(store.value->Delete("device").status, KeyStatus::NotFound);
}

// The machine key store of a system installation: one sticky folder that every
// user may write. A key stays its maker's: others can neither use, replace nor
// delete it, and still make keys of their own beside it.
TEST(SoftwareKeyStoreTest, InASharedStickyFolderEachKeyStaysWithItsMaker) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "acting as two accounts needs root";
  test::TempDir root;
  std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
  const auto folder = root.path() / "software";
  std::filesystem::create_directory(folder);
  std::filesystem::permissions(folder, std::filesystem::perms(01777));
  constexpr uid_t kMaker = test::kUnprivilegedAccount;
  constexpr uid_t kOther = kMaker - 1;

  const auto make = [&] { ASSERT_TRUE(OpenSoftwareKeyStore(folder).value->Create("device").ok()); };
  ASSERT_TRUE(test::RunUnprivileged(make, kMaker));
  struct stat info {};
  ASSERT_EQ(::stat((folder / "device.pem").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, kMaker);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(ModeOf(folder), 01777u);

  const auto intrude = [&] {
    auto store = OpenSoftwareKeyStore(folder).value;
    EXPECT_FALSE(store->Open("device").ok());
    EXPECT_FALSE(store->Create("device").ok());
    EXPECT_FALSE(store->Delete("device").ok());
    EXPECT_TRUE(store->Create("own").ok());
    // A key left readable for others is still no one else's key.
    std::filesystem::permissions(folder / "own.pem", std::filesystem::perms(0644));
    ASSERT_EQ(::mkfifo((folder / "pipe.pem").c_str(), 0666), 0);
  };
  EXPECT_TRUE(test::RunUnprivileged(intrude, kOther));
  EXPECT_EQ(FileNames(folder).size(), 3u);
  const auto use = [&] {
    ::alarm(10); // a key name that opens a pipe must not wait for a writer forever
    auto store = OpenSoftwareKeyStore(folder).value;
    EXPECT_EQ(store->Open("pipe").status, KeyStatus::Failed);
    ExpectSignatureVerifies(*store, "device");
    const auto planted = store->Open("own");
    EXPECT_EQ(planted.status, KeyStatus::Failed);
    EXPECT_NE(planted.why.find("belongs to another account"), std::string::npos) << planted.why;
  };
  EXPECT_TRUE(test::RunUnprivileged(use, kMaker));
}

TEST(SoftwareKeyStoreTest, FolderThatCannotBeMadeFailsCreationWithAReason) {
  test::TempDir root;
  test::WriteTextFile(root.path() / "file", "not a folder");
  auto store = OpenSoftwareKeyStore(root.path() / "file" / "software");
  const KeyOutcome created = store.value->Create("device");
  EXPECT_EQ(created.status, KeyStatus::Failed);
  EXPECT_NE(created.why.find("cannot create key folder"), std::string::npos) << created.why;
}

TEST(SoftwareKeyStoreTest, DamagedKeyFileIsAFailureNotAKey) {
  test::TempDir root;
  auto store = OpenSoftwareKeyStore(root.path());
  test::WriteTextFile(root.path() / "device.pem",
                      "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  EXPECT_EQ(store.value->Open("device").status, KeyStatus::Failed);
}

TEST(PlatformKeyStoreTest, KeySurvivesATpmRestartAndSignsVerifiably) {
  test::SoftwareTpm tpm;
  ASSERT_TRUE(tpm.Start());
  test::TempDir root;
  const auto folder = root.path() / "tpm";
  auto store = OpenPlatformKeyStore(folder, tpm.tcti());
  ASSERT_TRUE(store.ok()) << store.why;
  ASSERT_TRUE(store.value->Create("device").ok());
  EXPECT_EQ(FileNames(folder), std::vector<std::string>{"device.tss2"});
  EXPECT_EQ(ModeOf(folder / "device.tss2"), 0600u);
  EXPECT_EQ(test::ReadTextFile(folder / "device.tss2").rfind("-----BEGIN TSS2 PRIVATE KEY-----", 0), 0u);

  ASSERT_TRUE(tpm.Restart());
  ExpectSignatureVerifies(*store.value, "device");

  // A selected key reaches the TPM again after the TPM restarted under it.
  auto key = store.value->Open("device");
  ASSERT_TRUE(key.ok()) << key.why;
  ASSERT_TRUE(tpm.Restart());
  EXPECT_TRUE(key.value->SignHash(HashOf(kData)).ok());
}

TEST(PlatformKeyStoreTest, TpmThatDoesNotAnswerIsNoStore) {
  const test::SoftwareTpm tpm; // never started: nothing answers on its port
  test::TempDir root;
  const auto store = OpenPlatformKeyStore(root.path(), tpm.tcti());
  EXPECT_FALSE(store.ok());
  EXPECT_FALSE(store.why.empty());
}

} // namespace
} // namespace ostral
