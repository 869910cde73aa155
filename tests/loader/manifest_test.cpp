#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "loader/module_manifest.h"
#include "loader/raw_rsa.h"
#include "support/byte_buffer.h"
#include "tests/common/agent_folder.h"
#include "tests/loader/loader_test_util.h"

namespace ostral::test {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kModuleFiles = {"ZELCCapiATL.dll", "ZELCPkcs11ATL.dll", "ZELCCARD.dll",
                                               "ZELCATM.dll",     "ZELCPKCS11V3.dll",  "Companion.dll",
                                               "lib/Helper.so",   "readme.txt"};

class ManifestTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (ManifestPrivateKey().empty())
      GTEST_SKIP() << "the build embeds a release manifest key";
    fs::create_directories(folder_.path() / "lib");
    for (uint32_t seed = 1; const std::string &file : kModuleFiles) {
      WriteBytes(folder_.path() / file, FillerBytes(1000 * seed, seed));
      ++seed;
    }
  }

  ModuleManifest Manifest() const { return ModuleManifest(folder_.CertDigest()); }
  fs::path ManifestPath() const { return folder_.path() / kManifestFileName; }
  fs::path FilePath(const std::string &name) const { return folder_.path() / name; }

  std::string SealWith(const fs::path &privateKey, const std::string &text) const {
    const PkeyPtr key = ReadPrivateKeyFile(privateKey);
    EXPECT_TRUE(key);
    std::string error;
    const auto sealed = key ? SealManifest(text, key.get(), error) : std::nullopt;
    EXPECT_TRUE(sealed) << error;
    return sealed.value_or("");
  }

  std::string LineFor(const std::string &name) const {
    ManifestRecord record{name, {}, 0};
    record.digest = *DigestModuleFile(FilePath(name), folder_.CertDigest(), record.size);
    return FormatManifestLine(record);
  }

  CommandResult RunTool(const std::string &arguments) const {
    return RunCommand(Quote(fs::path(OSTRAL45_BIN_DIR) / "ostral45-manifest") + " --agent-dir " +
                      Quote(folder_.path()) + " " + arguments);
  }

  AgentFolder folder_;
};

TEST_F(ManifestTest, ToolManifestOpensAndEveryListedFileVerifies) {
  folder_.SignManifest(kModuleFiles);
  ModuleManifest manifest = Manifest();
  ASSERT_TRUE(manifest.LoadManifest(ManifestPath()));
  ASSERT_EQ(manifest.records().size(), kModuleFiles.size());
  for (size_t i = 0; i < kModuleFiles.size(); ++i) {
    EXPECT_EQ(manifest.records()[i].name, kModuleFiles[i]);
    EXPECT_EQ(manifest.records()[i].size, fs::file_size(FilePath(kModuleFiles[i])));
    EXPECT_EQ(manifest.records()[i].digest.size(), 32u);
  }
  EXPECT_EQ(manifest.directory(), folder_.path());
  EXPECT_TRUE(manifest.VerifyAllModules());
  // The text spans several blocks of the 2048-bit key.
  EXPECT_GT(ReadTextFile(ManifestPath()).size(), 2u * 2 * 256);
}

TEST_F(ManifestTest, ChangedFileFailsVerification) {
  struct Change {
    const char *name;
    void (*apply)(const fs::path &);
    ModuleFileStatus status;
  };
  const std::vector<Change> changes = {
      {"one byte flipped",
       [](const fs::path &p) {
         auto bytes = ReadBytes(p);
         bytes[bytes.size() / 2] ^= 0x40;
         WriteBytes(p, bytes);
       },
       ModuleFileStatus::kDigestDiffers},
      {"grown by one byte",
       [](const fs::path &p) {
         auto bytes = ReadBytes(p);
         bytes.push_back(0);
         WriteBytes(p, bytes);
       },
       ModuleFileStatus::kSizeDiffers},
      {"last byte cut",
       [](const fs::path &p) {
         auto bytes = ReadBytes(p);
         bytes.pop_back();
         WriteBytes(p, bytes);
       },
       ModuleFileStatus::kSizeDiffers},
      {"removed", [](const fs::path &p) { fs::remove(p); }, ModuleFileStatus::kUnreadable},
  };
  folder_.SignManifest(kModuleFiles);
  for (const Change &change : changes) {
    SCOPED_TRACE(change.name);
    const auto original = ReadBytes(FilePath("ZELCCARD.dll"));
    change.apply(FilePath("ZELCCARD.dll"));
    ModuleManifest manifest = Manifest();
    ASSERT_TRUE(manifest.LoadManifest(ManifestPath()));
    EXPECT_FALSE(manifest.VerifyAllModules());
    for (const ManifestRecord &record : manifest.records())
      EXPECT_EQ(manifest.CheckModuleFile(record),
                record.name == "ZELCCARD.dll" ? change.status : ModuleFileStatus::kVerified)
          << record.name;
    WriteBytes(FilePath("ZELCCARD.dll"), original);
  }
}

// Verified files are remembered by identity so that an unchanged file is not
// read on every load; anything that changes a file's bytes makes it be read
// again, even with its size and modification time put back.
TEST_F(ManifestTest, ARememberedFileIsReadAgainOnceItChanges) {
  folder_.SignManifest(kModuleFiles);
  // A file changed within the last second is never remembered.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  ModuleManifest manifest = Manifest();
  ASSERT_TRUE(manifest.LoadManifest(ManifestPath()));
  ASSERT_TRUE(manifest.VerifyAllModules());
  ASSERT_TRUE(manifest.VerifyAllModules());

  const auto flipOneByte = [](const fs::path &from, const fs::path &to) {
    struct stat before {};
    ASSERT_EQ(::stat(from.c_str(), &before), 0);
    auto bytes = ReadBytes(from);
    bytes[bytes.size() / 2] ^= 0x40;
    WriteBytes(to, bytes);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, to.c_str(), times, 0), 0);
  };
  const struct {
    const char *how;
    const char *file;
    std::function<void(const fs::path &)> change;
  } cases[] = {
      {"rewritten in place", "ZELCCARD.dll", [&](const fs::path &p) { flipOneByte(p, p); }},
      {"replaced by rename", "ZELCATM.dll",
       [&](const fs::path &p) {
         const fs::path copy = p.string() + ".new";
         flipOneByte(p, copy);
         fs::rename(copy, p);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.how);
    c.change(FilePath(c.file));
    ASSERT_TRUE(manifest.LoadManifest(ManifestPath()));
    EXPECT_FALSE(manifest.VerifyAllModules());
    for (const ManifestRecord &record : manifest.records()) {
      if (record.name == c.file) {
        EXPECT_EQ(manifest.CheckModuleFile(record), ModuleFileStatus::kDigestDiffers);
      }
    }
  }
  // What was remembered holds for the digest it matched, not another one.
  const ManifestRecord &unchanged = manifest.records().front();
  ASSERT_EQ(manifest.CheckModuleFile(unchanged), ModuleFileStatus::kVerified);
  ManifestRecord otherDigest = unchanged;
  otherDigest.digest[0] ^= 1;
  EXPECT_EQ(manifest.CheckModuleFile(otherDigest), ModuleFileStatus::kDigestDiffers);
}

TEST_F(ManifestTest, DigestCoversTheInstallationCertificate) {
  folder_.SignManifest(kModuleFiles);
  std::vector<uint8_t> otherPrefix = folder_.CertDigest();
  otherPrefix[0] ^= 1;
  ModuleManifest manifest(otherPrefix);
  ASSERT_TRUE(manifest.LoadManifest(ManifestPath()));
  EXPECT_FALSE(manifest.VerifyAllModules());
}

TEST_F(ManifestTest, ManifestMadeWithAnotherKeyDoesNotOpen) {
  const fs::path otherKey = folder_.path() / "other-private.pem";
  MustRun("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + Quote(otherKey));
  // Through the tool, and sealed directly with several texts: the raw RSA
  // step "opens" any block, so refusing them rests on the text check.
  const CommandResult made = RunTool("--key " + Quote(otherKey) + " ZELCCapiATL.dll ZELCCARD.dll");
  ASSERT_EQ(made.status, 0) << made.output;
  ModuleManifest manifest = Manifest();
  EXPECT_FALSE(manifest.LoadManifest(ManifestPath()));
  EXPECT_TRUE(manifest.records().empty());
  ModuleManifest withOtherKey(folder_.CertDigest(), PublicKeyPem(ReadPrivateKeyFile(otherKey).get()));
  EXPECT_TRUE(withOtherKey.LoadManifest(ManifestPath()));
  EXPECT_TRUE(withOtherKey.VerifyAllModules());

  std::string text;
  for (const std::string &file : kModuleFiles) {
    text += LineFor(file);
    WriteTextFile(ManifestPath(), SealWith(otherKey, text));
    EXPECT_FALSE(Manifest().LoadManifest(ManifestPath())) << text.size() << " bytes of text";
  }
}

TEST_F(ManifestTest, ManifestSealedDirectlyWithTheDevelopmentKey) {
  // Spaces around "=" or none, lines without "=", and values too short to
  // hold a digest: only the well-formed lines become records.
  std::string line = LineFor("ZELCATM.dll");
  const std::string value = line.substr(line.find(" = ") + 3);
  const std::string text = "[Modules]\r\n"
                           "ZELCATM.dll=" +
                           value + "  ZELCCARD.dll   =   " + LineFor("ZELCCARD.dll").substr(15) +
                           "comment line\r\n"
                           "short = 0123456789.12\r\n" +
                           LineFor("lib/Helper.so");
  WriteTextFile(ManifestPath(), SealWith(ManifestPrivateKey(), text));
  ModuleManifest manifest = Manifest();
  ASSERT_TRUE(manifest.LoadManifest(ManifestPath()));
  std::vector<std::string> names;
  for (const ManifestRecord &record : manifest.records())
    names.push_back(record.name);
  EXPECT_EQ(names, (std::vector<std::string>{"ZELCATM.dll", "ZELCCARD.dll", "lib/Helper.so"}));
  EXPECT_TRUE(manifest.VerifyAllModules());
}

TEST_F(ManifestTest, ManifestWithoutRecordsOpensButDoesNotVerify) {
  folder_.SignEmptyManifest();
  ModuleManifest manifest = Manifest();
  EXPECT_TRUE(manifest.LoadManifest(ManifestPath()));
  EXPECT_TRUE(manifest.records().empty());
  EXPECT_FALSE(manifest.VerifyAllModules());
}

TEST_F(ManifestTest, MalformedFilesNeverYieldRecords) {
  folder_.SignManifest({"ZELCCARD.dll"});
  const std::string good = ReadTextFile(ManifestPath());
  const std::vector<std::pair<const char *, std::string>> cases = {
      {"empty", ""},
      {"odd length", good.substr(1)},
      {"not hex", "ZZ" + good.substr(2)},
      {"separator inside", good.substr(0, 256) + " " + good.substr(256)},
      {"trailing line end", good + "\n"},
      {"one block and a half", good + good.substr(0, 256)},
      {"all-zero block (zero is its own power)", std::string(512, '0')},
      {"block above the modulus", std::string(512, 'F')},
      {"good blocks and one of another key's noise", good + std::string(510, '1') + "00"},
  };
  for (const auto &[name, text] : cases) {
    SCOPED_TRACE(name);
    ModuleManifest manifest = Manifest();
    WriteTextFile(ManifestPath(), good);
    ASSERT_TRUE(manifest.LoadManifest(ManifestPath()));
    ASSERT_FALSE(manifest.records().empty());
    WriteTextFile(ManifestPath(), text);
    EXPECT_FALSE(manifest.LoadManifest(ManifestPath()));
    EXPECT_TRUE(manifest.records().empty());
  }
  fs::remove(ManifestPath());
  EXPECT_FALSE(Manifest().LoadManifest(ManifestPath()));
}

TEST_F(ManifestTest, ToolCheckReportsEachFileThatDoesNotVerify) {
  folder_.SignManifest(kModuleFiles);
  const CommandResult clean = RunTool("--check");
  EXPECT_EQ(clean.status, 0) << clean.output;
  EXPECT_NE(clean.output.find("8 files verify"), std::string::npos) << clean.output;

  WriteBytes(FilePath("ZELCATM.dll"), FillerBytes(10, 99));
  auto flipped = ReadBytes(FilePath("Companion.dll"));
  flipped[0] ^= 1;
  WriteBytes(FilePath("Companion.dll"), flipped);
  WriteBytes(FilePath("Unlisted.dll"), FillerBytes(10, 7));
  const CommandResult dirty = RunTool("--check Unlisted.dll ZELCCARD.dll");
  EXPECT_EQ(dirty.status, 1);
  EXPECT_EQ(dirty.output, "ZELCATM.dll: has another size than listed\n"
                          "Companion.dll: has another digest than listed\n"
                          "Unlisted.dll: is not listed\n");
}

TEST_F(ManifestTest, ToolRefusesWhatTheManifestCannotHold) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"ZELCCARD.dll", 2},                         // no key
      {"--key " + Quote(ManifestPrivateKey()), 2}, // no file
      {"--key " + Quote(ManifestPrivateKey()) + " ../outside.dll", 1},
      {"--key " + Quote(ManifestPrivateKey()) + " missing.dll", 1},
      {"--key " + Quote(ManifestPrivateKey()) + " ZELCCARD.dll ./ZELCCARD.dll", 1},
      {"--key " + Quote(FilePath("readme.txt")) + " ZELCCARD.dll", 1},
      {"--key " + Quote(ManifestPrivateKey()) + " --bogus ZELCCARD.dll", 2},
  };
  for (const auto &[arguments, status] : cases) {
    const CommandResult result = RunTool(arguments);
    EXPECT_EQ(result.status, status) << arguments << "\n" << result.output;
    EXPECT_FALSE(fs::exists(ManifestPath())) << arguments;
  }
}

TEST(ManifestText, OpenedBlocksMustBeManifestText) {
  const auto blocks = [](std::string text, size_t size) {
    std::vector<uint8_t> bytes(text.begin(), text.end());
    bytes.resize(size, 0);
    return bytes;
  };
  EXPECT_EQ(ManifestTextOf(blocks("a = b\r\n\tc", 16), 8), "a = b\r\n\tc");
  EXPECT_EQ(ManifestTextOf(blocks("名稱 = 值", 16), 8), "名稱 = 值");
  EXPECT_EQ(ManifestTextOf(blocks("exactly8", 8), 8), "exactly8");
  const std::vector<std::pair<const char *, std::vector<uint8_t>>> refused = {
      {"zero inside the text", blocks(std::string("ab\0cd", 5), 8)},
      {"zeros reaching into an earlier block", blocks("abc", 16)},
      {"control byte", blocks("ab\x01", 8)},
      {"escape", blocks("ab\x1b[0m", 8)},
      {"delete", blocks("ab\x7f", 8)},
      {"C1 control", blocks("ab\xc2\x85", 8)},
      {"invalid UTF-8", blocks("ab\xff\xfe", 8)},
      {"cut UTF-8 sequence", blocks("ab\xe5\x90", 8)},
      {"only zeros", blocks("", 8)},
      {"not whole blocks", blocks("abc", 7)},
  };
  for (const auto &[name, bytes] : refused)
    EXPECT_EQ(ManifestTextOf(bytes, 8), std::nullopt) << name;
}

TEST(ManifestText, LinesBecomeRecords) {
  const std::string digest(64, 'a');
  struct LineCase {
    std::string line;
    bool record;
    std::string name;
    size_t digestSize;
    uint64_t size;
  };
  const std::vector<LineCase> cases = {
      {"A.dll = " + digest + ".1234", true, "A.dll", 32, 1234},
      {"A.dll=" + digest + ".1234", true, "A.dll", 32, 1234},
      {"  A.dll \t=\t " + digest + ".1234  ", true, "A.dll", 32, 1234},
      {"A.dll = " + digest + ".0x10", true, "A.dll", 32, 16},
      {"A.dll = " + digest + ".010", true, "A.dll", 32, 8},
      {"A.dll = " + digest + ".12ab", true, "A.dll", 32, 12},
      {"A.dll = " + digest + "0.1", true, "A.dll", 0, 1},             // 65 digits: never verifies
      {"A.dll = " + digest.substr(2) + "zz.1", true, "A.dll", 0, 1},  // not hex
      {"A.dll = " + std::string(45, 'b'), false, "", 0, 0},           // no "."
      {"A.dll = " + std::string(35, 'b') + ".1234", false, "", 0, 0}, // 40 characters
      {"A.dll " + digest + ".1234", false, "", 0, 0},                 // no "="
  };
  for (const LineCase &c : cases) {
    SCOPED_TRACE(c.line);
    const auto records = ParseManifestText(c.line + "\r\n");
    ASSERT_EQ(records.size(), c.record ? 1u : 0u);
    if (c.record) {
      EXPECT_EQ(records[0].name, c.name);
      EXPECT_EQ(records[0].digest.size(), c.digestSize);
      EXPECT_EQ(records[0].size, c.size);
    }
  }
}

} // namespace
} // namespace ostral::test
