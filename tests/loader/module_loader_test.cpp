/*
 * Drives ModuleLoader::LoadModule against a temporary agent folder and checks three results
 * together: the reply, the service handed to the publish callback, and the lines written to the
 * log. A test first arranges libraries, a signed manifest or a bundle of publisher roots through
 * Installation, and then loads; Load builds a new loader over the same folder for each call. The
 * verification table repeats one load over many folder contents, while the other tests cover the
 * choice of kind, pipes, shared libraries, failed loads and concurrency. When no manifest private
 * key is available the fixture skips its tests, because they sign manifests of their own.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "loader/module_loader.h"
#include "modules/module_kinds.h"
#include "support/call_reply.h"
#include "support/log_writer.h"
#include "support/text.h"
#include "tests/common/agent_folder.h"
#include "tests/loader/loader_test_util.h"
#include "tests/loader/signing_fixtures.h"

namespace ostral::test {
namespace {

namespace fs = std::filesystem;

// The file names come from the module kind table, so most cases follow a change there. Some
// expected log lines spell out "ZELCCARD.dll", and that text has to agree with kCard.
constexpr const char *kCapi = ModuleKindOf(ModuleKind::Capi).file;
constexpr const char *kPkcs11 = ModuleKindOf(ModuleKind::Pkcs11).file;
constexpr const char *kCard = ModuleKindOf(ModuleKind::Card).file;
constexpr const char *kAtm = ModuleKindOf(ModuleKind::Atm).file;
const std::vector<std::string> kAllModules = {kCapi, kPkcs11, kCard, kAtm};

// The agent folder as a test arranges it.
class Installation {
public:
  const fs::path &path() const { return folder_.path(); }
  const AgentFolder &folder() const { return folder_; }
  // Modules added this way are the same test library under different names, so a test tells them
  // apart by path or kind and not by what they do.
  void AddModule(const std::string &name) const { folder_.AddLibrary(LOADER_TEST_MODULE, name); }
  void AddBytes(const std::string &name, const std::vector<uint8_t> &bytes) const {
    WriteBytes(path() / name, bytes);
  }
  // Writes an ELF with an appended signature even when the name ends in ".dll"; the publisher
  // check goes by the content of a file, not by its extension.
  void AddSignedModule(const std::string &name, Signer signer = Signer::kTrusted) const {
    AddBytes(name, SigningFixtures::Get().SignElf(signer));
  }
  // An empty manifest sends every call through the publisher check.
  void UsePublisherCheck() const {
    // The roots are installed too, because a file signed by the test publisher is refused when the
    // agent folder has no bundle that holds its root.
    folder_.SignEmptyManifest();
    SigningFixtures::Get().InstallRoots(path());
  }
  // The loaded kind's own library passes; the case decides the rest.
  void UsePublisherCheckWithSignedCard() const {
    UsePublisherCheck();
    AddSignedModule(kCard);
  }

private:
  AgentFolder folder_;
};

class ModuleLoaderTest : public ::testing::Test {
protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once and keeps the test body from running, so no case gets
    // as far as signing a manifest without a key.
    if (ManifestPrivateKey().empty())
      GTEST_SKIP() << "the build embeds a release manifest key";
    log_.EnsureFolder();
    log_.FindLogIndex();
  }

  ModuleLoader MakeLoader() {
    return ModuleLoader(
        log_, ModuleLoader::Options{install_.path(), install_.folder().CertDigest(), 600, {}, nullptr});
  }

  // The reply, and the service handed over for publication (if any).
  struct Outcome {
    CallReply reply;
    std::unique_ptr<ModuleService> service;
  };
  // The callback fills a local variable by reference, so it has to run before LoadModule returns.
  // The token 4711 it returns must come back unchanged as the reply of a successful load. The
  // loader is destroyed on return, so the published service must be able to outlive it.
  Outcome Load(std::string_view initDll) {
    Outcome outcome;
    ModuleLoader loader = MakeLoader();
    outcome.reply = loader.LoadModule(initDll, [&outcome](std::unique_ptr<ModuleService> service) {
      outcome.service = std::move(service);
      return ReplyToken(4711);
    });
    return outcome;
  }

  std::vector<std::string> Logged() const { return ReadLogLines(logDir_.path()); }
  // Searches every line logged so far in the test, so a text written by an earlier load also
  // counts as a match.
  bool WasLogged(std::string_view text) const {
    const auto lines = Logged();
    return std::any_of(lines.begin(), lines.end(),
                       [text](const std::string &line) { return line.find(text) != std::string::npos; });
  }
  // The texts of the ERROR lines, in order.
  std::vector<std::string> ErrorsLogged() const {
    std::vector<std::string> errors;
    for (const std::string &line : Logged()) {
      const size_t at = line.find("ERROR - ");
      // Skips the 8 characters of "ERROR - ", which leaves only the message and drops whatever the
      // log puts before it.
      if (at != std::string::npos)
        errors.push_back(line.substr(at + 8));
    }
    return errors;
  }

  Installation install_;
  TempDir logDir_;
  // Must stay below logDir_: members are initialised in declaration order, and the writer takes
  // its path from that folder.
  LogWriter log_{logDir_.path(), "Basic"};
};

TEST_F(ModuleLoaderTest, ValueChoosesTheKindByTheFirstFragmentInTableOrder) {
  for (const std::string &module : kAllModules)
    install_.AddModule(module);
  install_.folder().SignManifest(kAllModules);
  struct KindCase {
    const char *value;
    std::optional<ModuleKind> kind;
    const char *fragment;
  };
  // The order of the kind table decides, not the position in the value: "ATM then CAPI" gives Capi
  // although ATM comes first in the text. ASCII case is ignored. "tpm" succeeds although no
  // library was added for that kind.
  const std::vector<KindCase> cases = {
      {"zelccapiatl.dll", ModuleKind::Capi, "CAPI"},
      {"MyCardReader", ModuleKind::Card, "CARD"},
      {"ZELCPkcs11ATL.dll", ModuleKind::Pkcs11, "PKCS11"},
      {"ZELCATM.dll", ModuleKind::Atm, "ATM"},
      {"ATM then CAPI", ModuleKind::Capi, "CAPI"},
      {"pkcs11-card", ModuleKind::Pkcs11, "PKCS11"},
      {"ZELCCARD-ATM", ModuleKind::Card, "CARD"},
      {"tpm", ModuleKind::Tpm, "TPM"},
      {"foo.dll", std::nullopt, nullptr},
      {"", std::nullopt, nullptr},
      {"ＣＡＰＩ", std::nullopt, nullptr}, // full-width letters are not ASCII
      {"C A P I", std::nullopt, nullptr},
  };
  for (const KindCase &c : cases) {
    SCOPED_TRACE(c.value);
    const Outcome outcome = Load(c.value);
    // A value without a known fragment is refused before anything is published, so the callback
    // must not have run.
    if (!c.kind) {
      EXPECT_EQ(outcome.reply, ReplyText(-1, u"無效的 DLL 檔名"));
      EXPECT_FALSE(outcome.service);
      continue;
    }
    EXPECT_EQ(outcome.reply, ReplyToken(4711));
    // ASSERT leaves the test on a null service, which the next line would otherwise dereference.
    ASSERT_TRUE(outcome.service);
    EXPECT_EQ(outcome.service->kind(), *c.kind);
    EXPECT_TRUE(WasLogged(std::string("即將載入dll元件類型 = ") + c.fragment));
  }
}

TEST_F(ModuleLoaderTest, TheKindsOwnLibraryIsLoadedWhateverTheValueNames) {
  install_.AddModule(kPkcs11);
  install_.AddModule("evil_pkcs11.so");
  install_.folder().SignManifest({kPkcs11});
  // The value holds the full path of another existing library. It only selects the kind, through
  // the "pkcs11" in its name; the file loaded is still the one the kind table gives, inside the
  // agent folder.
  const Outcome outcome = Load((install_.path() / "evil_pkcs11.so").string());
  ASSERT_TRUE(outcome.service);
  EXPECT_EQ(outcome.service->kind(), ModuleKind::Pkcs11);
  ASSERT_NE(outcome.service->binding(), nullptr);
  EXPECT_EQ(outcome.service->binding()->path(), Utf8ToUtf16((install_.path() / kPkcs11).string()));
  EXPECT_TRUE(outcome.service->ready());
  // This is the 600 that MakeLoader passes in the options.
  EXPECT_EQ(outcome.service->timeoutMinutes(), 600);
  EXPECT_TRUE(WasLogged("建立 PKCS11 服務子程序 = (int)1"));
}

TEST_F(ModuleLoaderTest, MatchingManifestSkipsThePublisherCheck) {
  // Unsigned libraries under checked names: only the manifest can pass them.
  install_.AddModule(kCard);
  install_.AddModule(kAtm);
  // kAtm is left out of the manifest on purpose. If the publisher check ran, it would fail on that
  // file and log errors, so an empty error list shows that the manifest alone decided. Standard
  // output must stay empty as well, because an accepted signature prints its serial number there.
  install_.folder().SignManifest({kCard});
  SigningFixtures::Get().InstallRoots(install_.path());
  ::testing::internal::CaptureStdout();
  const Outcome outcome = Load("CARD");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(outcome.reply, ReplyToken(4711));
  EXPECT_TRUE(WasLogged("驗證所有 DLL 檔 : 成功"));
  EXPECT_TRUE(ErrorsLogged().empty());
}

// One arrangement of the folder and what loading ZELCCARD.dll in it must give. The errors are
// compared as a whole ordered list, so an extra line fails a case just as a missing one does. The
// arrange member is a plain function pointer, so its lambdas cannot capture anything.
struct VerifyCase {
  const char *name;
  void (*arrange)(const Installation &);
  std::u16string reply; // empty: the module loads
  std::vector<std::string> errors;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const VerifyCase &c, std::ostream *out) {
  *out << c.name;
}

class ModuleVerificationTest : public ModuleLoaderTest, public ::testing::WithParamInterface<VerifyCase> {};

// Changes the digest of the file and moves an appended signature's marker away from the end, so
// neither a manifest entry nor the signature matches any more. The ELF can still be loaded,
// because its headers do not refer to the extra byte.
void AddTrailingByte(const fs::path &file) {
  auto bytes = ReadBytes(file);
  bytes.push_back(0);
  WriteBytes(file, bytes);
}

// The number tells which step refused: 1 for a missing or altered manifest, 2 when the manifest
// does not confirm the files and there is no library to check, 3 when a library is refused. The
// errors add up, so a refusal at step 3 logs (2), then (3), then the file name. A load that passes
// by signature still logs (2).
const std::u16string kFailed1 = u"驗證 DLL 檔失敗(1)";
const std::u16string kFailed2 = u"驗證 DLL 檔失敗(2)";
const std::u16string kFailed3 = u"驗證 DLL 檔失敗(3)";
const std::string kError1 = "(1)載入 Ostral.ini 失敗";
const std::string kError2 = "(2)驗證所有 DLL 檔失敗";
const std::string kError3 = "(3)驗證所有 DLL 檔失敗";

const VerifyCase kVerifyCases[] = {
    {"NoManifest", [](const Installation &v) { v.AddModule(kCard); }, kFailed1, {kError1}},
    {"AlteredManifest",
     [](const Installation &v) {
       v.AddModule(kCard);
       v.folder().SignManifest({kCard});
       std::string text = ReadTextFile(v.path() / "Ostral.ini");
       // Picks a letter that differs from the present one, so the text is sure to change whatever
       // stands at this position.
       text[10] = text[10] == 'A' ? 'B' : 'A';
       WriteTextFile(v.path() / "Ostral.ini", text);
     },
     kFailed1,
     {kError1}},
    {"EmptyManifestAndNoLibrary", [](const Installation &v) { v.UsePublisherCheck(); }, kFailed2, {kError2}},
    {"EmptyManifestSignedLibrary",
     [](const Installation &v) { v.UsePublisherCheckWithSignedCard(); },
     u"",
     {kError2}},
    {"EmptyManifestUnsignedLibrary",
     [](const Installation &v) {
       v.UsePublisherCheck();
       v.AddModule(kCard);
     },
     kFailed3,
     {kError2, kError3, kCard}},
    {"TamperedListedFileFallsBackToSignatures",
     [](const Installation &v) {
       v.AddSignedModule(kCard);
       v.folder().SignManifest({kCard});
       SigningFixtures::Get().InstallRoots(v.path());
       // The change comes after both signing steps, so the digest no longer matches the manifest
       // and the fallback to the file's own signature fails as well.
       AddTrailingByte(v.path() / kCard);
     },
     kFailed3,
     {kError2, kError3, kCard}},
    {"ForeignIssuer",
     [](const Installation &v) {
       v.UsePublisherCheck();
       v.AddSignedModule(kCard, Signer::kForeign);
     },
     kFailed3,
     {kError2, kError3, kCard}},
    {"UncheckedNamesAreNeverChecked",
     [](const Installation &v) {
       v.UsePublisherCheckWithSignedCard();
       // This file and the next are unsigned, yet the load succeeds, because neither name contains
       // a checked fragment.
       v.AddModule("Other.dll");
       v.AddModule("zelcatm.dll"); // fragments are case-sensitive
     },
     u"",
     {kError2}},
    {"ExtensionMatchesWithoutCase",
     [](const Installation &v) {
       v.UsePublisherCheckWithSignedCard();
       // The fragment has the right case and only the extension differs, so this unsigned library
       // is checked and refused.
       v.AddModule("ZELCATM.DLL");
       v.AddModule("ZELCPkcs11ATL.dll.bak"); // not "*.dll"
     },
     kFailed3,
     {kError2, kError3, "ZELCATM.DLL"}},
    {"FirstFailureInNameOrderIsReported",
     [](const Installation &v) {
       v.UsePublisherCheckWithSignedCard();
       // The three unsigned libraries are added out of name order. By byte value 'Z' (0x5A) comes
       // before 'a' (0x61), so a case-sensitive sort would report this file instead of the
       // expected one.
       v.AddModule("ZELCATM.dll");
       v.AddModule("aZELCCapiATL.dll"); // before "ZELCATM.dll" when case is ignored
       v.AddModule("ZELCPKCS11V3.dll");
     },
     kFailed3,
     {kError2, kError3, "aZELCCapiATL.dll"}},
    {"ConfiguredFragmentSelectsALibrary",
     [](const Installation &v) {
       v.UsePublisherCheckWithSignedCard();
       v.AddModule("MyCompanion.dll");
       // Without this entry "MyCompanion.dll" would contain no checked fragment, and the load
       // would succeed.
       WriteTextFile(v.path() / "setting.ini", "[PublisherCheck]\r\nName4=Companion\r\n");
     },
     kFailed3,
     {kError2, kError3, "MyCompanion.dll"}},
    {"SignedPeUnderACheckedName",
     [](const Installation &v) {
       v.UsePublisherCheckWithSignedCard();
       // Libraries beside the loaded one are only checked and not opened as modules, so a Windows
       // PE can stand next to the ELF card library.
       v.AddBytes("ZELCATM.dll", SigningFixtures::Get().SignPe(Signer::kTrusted));
     },
     u"",
     {kError2}},
    // What is loaded must itself be confirmed: listed with its digest, or
    // signed.
    {"LoadedLibraryNotInTheManifest",
     [](const Installation &v) {
       v.AddModule(kCard);
       WriteTextFile(v.path() / "other.txt", "the only listed file");
       // The manifest is valid and its one entry matches, but it says nothing about the card
       // library, which is also unsigned.
       v.folder().SignManifest({"other.txt"});
     },
     kFailed3,
     {kError2, kError3, kCard}},
    {"SignedLibraryNotInTheManifest",
     [](const Installation &v) {
       v.AddSignedModule(kCard);
       WriteTextFile(v.path() / "other.txt", "the only listed file");
       v.folder().SignManifest({"other.txt"});
       // The roots are needed here because the manifest does not cover the card library, so its
       // signature has to confirm it.
       SigningFixtures::Get().InstallRoots(v.path());
     },
     u"",
     {kError2}},
    {"ListedModuleWithRunpathOrigin",
     [](const Installation &v) {
       v.folder().AddLibrary(INTEGRITY_ORIGIN_MODULE, kCard);
       v.folder().AddLibrary(INTEGRITY_HELPER, "libostral_integrity_helper.so");
       // Both files are listed with matching digests, so the refusal comes from the RUNPATH alone:
       // $ORIGIN would make the dynamic linker search the module's own folder for its
       // dependencies.
       v.folder().SignManifest({kCard, "libostral_integrity_helper.so"});
     },
     kFailed3,
     {"DLL 檔相依性不允許 : ZELCCARD.dll : RUNPATH $ORIGIN:$ORIGIN/../helper", kError2, kError3, kCard}},
    {"ListedModuleNeedingALibraryOfTheAgentFolder",
     [](const Installation &v) {
       v.folder().AddLibrary(INTEGRITY_NEEDS_HELPER_MODULE, kCard);
       v.folder().AddLibrary(INTEGRITY_HELPER, "libostral_integrity_helper.so");
       // Listing the helper does not help: a dependency that lies in the agent folder is refused
       // for its place.
       v.folder().SignManifest({kCard, "libostral_integrity_helper.so"});
     },
     kFailed3,
     {"DLL 檔相依性不允許 : ZELCCARD.dll : NEEDED libostral_integrity_helper.so is in the agent folder",
      kError2, kError3, kCard}},
    {"ForgedRootOnAPe",
     [](const Installation &v) {
       v.UsePublisherCheckWithSignedCard();
       // The root of this chain bears the name of an accepted authority but is not in the
       // installed bundle, so a matching name alone must not be enough.
       v.AddBytes("ZELCATM.dll", SigningFixtures::Get().SignPe(Signer::kForged));
     },
     kFailed3,
     {kError2, kError3, "ZELCATM.dll"}},
};

TEST_P(ModuleVerificationTest, RepliesAndLogsAsTheOutcomeRequires) {
  const VerifyCase &c = GetParam();
  c.arrange(install_);
  const Outcome outcome = Load("ZELCCARD.dll");
  EXPECT_EQ(ErrorsLogged(), c.errors);
  if (c.reply.empty()) {
    EXPECT_EQ(outcome.reply, ReplyToken(4711));
    ASSERT_TRUE(outcome.service);
    EXPECT_EQ(outcome.service->kind(), ModuleKind::Card);
    EXPECT_TRUE(WasLogged("驗證所有 DLL 檔 : 成功"));
  } else {
    EXPECT_EQ(outcome.reply, ReplyText(-1, c.reply));
    EXPECT_FALSE(outcome.service);
    EXPECT_FALSE(WasLogged("驗證所有 DLL 檔 : 成功"));
  }
}

// The last argument turns case names into test names, so they must be unique and hold only
// characters that GoogleTest allows, such as letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, ModuleVerificationTest, ::testing::ValuesIn(kVerifyCases),
                         [](const auto &param) { return std::string(param.param.name); });

// A pipe put under the manifest's or the module's name has no writer: a
// load that opened it to read would wait forever, and every later InitDLL
// behind it.
TEST_F(ModuleLoaderTest, APipeUnderAVerifiedNameIsRefusedWithoutWaiting) {
  struct PipeCase {
    const char *name;
    std::u16string reply;
    std::vector<std::string> errors;
  };
  const std::vector<PipeCase> cases = {
      {"Ostral.ini", kFailed1, {kError1}},
      // The pipe is no "*.dll" file, so none is left to check.
      {kCard, kFailed2, {kError2}},
  };
  // Needed for the roots; the empty manifest is replaced by the one that each round signs.
  install_.UsePublisherCheck();
  for (const PipeCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are put back in each round, because the round before replaced one of them with a
    // pipe and then removed it.
    install_.AddModule(kCard);
    install_.folder().SignManifest({kCard});
    const fs::path pipe = install_.path() / c.name;
    // mkfifo fails when the name already exists, so the regular file has to go first.
    fs::remove(pipe);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // The log grows over the rounds, so only the errors after this count belong to the present
    // load.
    const size_t errorsBefore = ErrorsLogged().size();
    std::future<Outcome> outcome = std::async(std::launch::async, [this] { return Load("ZELCCARD.dll"); });
    // A load that is still running after 10 seconds counts as stuck. Opening the write end and
    // closing it releases the reader, without which outcome.get() below would never return;
    // O_NONBLOCK keeps this open from blocking in its turn.
    if (outcome.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the load waits for a writer";
      ::close(::open(pipe.c_str(), O_WRONLY | O_NONBLOCK)); // lets the reader see the end
    }
    const Outcome done = outcome.get();
    EXPECT_EQ(done.reply, ReplyText(-1, c.reply));
    EXPECT_FALSE(done.service);
    const std::vector<std::string> errors = ErrorsLogged();
    EXPECT_EQ(std::vector<std::string>(errors.begin() + static_cast<ptrdiff_t>(errorsBefore), errors.end()),
              c.errors);
    fs::remove(pipe);
  }
}

// Services of the same bytes share one loaded library (one entry point);
// an updated file is a library of its own beside the one still in use.
TEST_F(ModuleLoaderTest, SameBytesShareOneLibraryUpdatedBytesGetAnother) {
  install_.AddModule(kCapi);
  install_.folder().SignManifest({kCapi});
  ModuleLoader loader = MakeLoader();
  std::vector<std::unique_ptr<ModuleService>> services;
  // Loads through the one shared loader and returns the address of GetVersion in the newest
  // service. Equal addresses mean that two services use the same mapped library.
  const auto load = [&] {
    loader.LoadModule("CAPI", [&services](std::unique_ptr<ModuleService> service) {
      services.push_back(std::move(service));
      return ReplyToken(1);
    });
    return services.back()->binding()->Resolve("GetVersion", 0);
  };
  void *first = load();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(load(), first);

  AddTrailingByte(install_.path() / kCapi);
  // The manifest has to be signed again for the new digest, otherwise the changed, unsigned
  // library would be refused.
  install_.folder().SignManifest({kCapi});
  void *updated = load();
  ASSERT_NE(updated, nullptr);
  EXPECT_NE(updated, first);
  // The first service must still resolve into its old library although the file on disk has
  // changed.
  EXPECT_EQ(services[0]->binding()->Resolve("GetVersion", 0), first);
}

TEST_F(ModuleLoaderTest, LibraryThatDoesNotLoadIsReportedPerKind) {
  WriteTextFile(install_.path() / "other.txt", "listed so that the manifest verifies");
  // This file is listed and passes verification but is no ELF, while the other three kinds have no
  // file at all. Both causes must lead to the same form of reply.
  WriteTextFile(install_.path() / kPkcs11, "not a shared library");
  install_.folder().SignManifest({"other.txt", kPkcs11});
  struct LoadCase {
    const char *value;
    std::u16string reply;
    const char *logged;
  };
  // The expected log texts end at "0x", so the error code itself is not compared. For ATM the
  // reply says OCX while the log line says DLL.
  const std::vector<LoadCase> cases = {
      {"CAPI", u"中介程式 CAPI DLL 載入失敗", "中介程式 CAPI DLL 載入失敗 = (DWORD)0x"},
      {"PKCS11", u"中介程式 PKCS11 DLL 載入失敗", "中介程式 PKCS11 DLL 載入失敗 = (DWORD)0x"},
      {"CARD", u"中介程式 CARD DLL 載入失敗", "中介程式 CARD DLL 載入失敗 = (DWORD)0x"},
      {"ATM", u"中介程式 ATM OCX 載入失敗", "中介程式 ATM DLL 載入失敗 = (DWORD)0x"},
  };
  for (const LoadCase &c : cases) {
    SCOPED_TRACE(c.value);
    const Outcome outcome = Load(c.value);
    EXPECT_EQ(outcome.reply, ReplyText(-1, c.reply));
    EXPECT_FALSE(outcome.service);
    EXPECT_TRUE(WasLogged(c.logged));
  }
}

TEST_F(ModuleLoaderTest, ConcurrentLoadsEachVerifyAWholeManifest) {
  for (const std::string &module : kAllModules)
    install_.AddModule(module);
  install_.folder().SignManifest(kAllModules);
  ModuleLoader loader = MakeLoader();
  std::atomic<int> published{0};
  std::atomic<int> refused{0};
  const char *values[] = {"CAPI", "PKCS11", "CARD", "ATM"};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop goes on changing t. With (t + i) %
    // 4, thread 1 starts at PKCS11 and thread 2 at CARD, so different kinds load at the same time.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const CallReply reply =
            loader.LoadModule(values[(t + i) % 4], [&published](std::unique_ptr<ModuleService>) {
              ++published;
              return ReplyToken(1);
            });
        if (reply != ReplyToken(1))
          ++refused;
      }
    });
  }
  for (std::thread &thread : threads)
    thread.join();
  // 8 threads with 10 loads each give 80 publications.
  EXPECT_EQ(published.load(), 80);
  EXPECT_EQ(refused.load(), 0);
}

} // namespace
} // namespace ostral::test
