#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <iterator>

#include "modules/module_call.h"
#include "modules/module_service.h"
#include "modules/tpm/tpm_key_service.h"
#include "modules/tpm/tpm_table.h"
#include "support/ini_profile.h"
#include "support/text.h"
#include "tests/common/test_env.h"
#include "tests/tpm/software_tpm.h"
#include "tests/tpm/tpm_checks.h"

namespace ostral {
namespace {

using namespace std::string_literals;

// A TPM module service of an agent folder whose key-store folder is
// temporary, called the way dispatch calls it.
class TpmServiceTest : public testing::Test {
protected:
  TpmServiceTest() {
    Setting(kKeyStoreFolderKey, keys.path().string());
    Setting(kTctiKey, "swtpm:host=127.0.0.1,port=1");
  }

  void Setting(const char *key, const std::string &value) const {
    IniProfile(agentDir.path() / "setting.ini").WriteString(kTpmSettingsSection, key, value);
  }

  ModuleService &Service() {
    if (!service)
      service = CreateModuleService(ModuleKind::Tpm,
                                    {.ticks = [this] { return ++tick; }, .agentDir = agentDir.path()});
    return *service;
  }

  CallReply Call(const std::u16string &function, const std::u16string &param1 = u"") {
    CallSlots slots;
    slots[0] = function;
    slots[1] = param1;
    return CallModuleFunction(Service(), slots, {log, agentDir.path()});
  }

  std::vector<std::string> LogLines() const { return test::ReadLogLines(logDir.path()); }

  test::TempDir agentDir;
  test::TempDir keys;
  test::TempDir logDir;
  LogWriter log{logDir.path(), "test"};
  uint32_t tick = 100;
  std::unique_ptr<ModuleService> service;
};

TEST_F(TpmServiceTest, FunctionTableRepliesAndMarksUse) {
  struct Row {
    std::u16string function;
    std::u16string param;
    std::string reply;
    bool touches;
  };
  const Row rows[] = {
      {u"getDeviceID", u"", "||0||||", true},
      {u"getMacAddress", u"", "||0||||", true},
      {u"getPubKey", u"", "||0||||", true},
      {u"getsignature", u"", "||0||||", true},
      {u"sign", u"data", "||0||2005||", true},           // before selectSigner
      {u"selectSigner", u"device", "||0||2005||", true}, // no store chosen
      {u"genECCKey", u"device", "||0||2004||", true},
      {u"setProvider", u"", "||0||1001||", true}, // empty is 0: the TPM, not allowed here
      {u"setProvider", u"0", "||0||1001||", true},
      {u"setProvider", u"1", "||0||0||", true},
      {u"setProvider", u"7x", "||0||0||", true},
      {u"finalizeAgent", u"", "||-1||-1||", false},
      {u"SetProvider", u"1", "||-1||無效的 Function 名稱||", false},
      {u"", u"", "||-1||無效的 Function 名稱||", false},
  };
  for (const Row &row : rows) {
    const uint32_t before = Service().lastUseTick();
    EXPECT_EQ(Call(row.function, row.param), row.reply) << Utf16ToUtf8(row.function);
    EXPECT_EQ(Service().lastUseTick() != before, row.touches) << Utf16ToUtf8(row.function);
  }
  EXPECT_TRUE(test::HasLine(LogLines(), "DEBUG - 執行 Function = getDeviceID"));
  EXPECT_TRUE(test::HasLine(LogLines(), "DEBUG - 執行 Function = SetProvider"));
}

TEST_F(TpmServiceTest, VersionRowsAnswerTheAgentVersion) {
  IniProfile(agentDir.path() / "setting.ini").WriteString("StringFileInfo", "ProductVersion", "2.3.4.5");
  EXPECT_EQ(Call(u"GetAgentVersion"), "||0||2.3.4.5||");
  EXPECT_EQ(Call(u"GetVersion"), "||0||2.3.4.5||");
}

TEST_F(TpmServiceTest, TableWithoutAKeyServiceRefusesTheCall) {
  const std::unique_ptr<ModuleService> card =
      CreateModuleService(ModuleKind::Card, {.ticks = {}, .agentDir = agentDir.path()});
  CallSlots slots;
  slots[0] = u"setProvider";
  EXPECT_EQ(TpmCall(*card, slots, {log, agentDir.path()}), "||-1||沒有指定 DllToken, 無法執行||");
}

TEST_F(TpmServiceTest, SoftwareKeySignsAndIsReplacedOnRegeneration) {
  ASSERT_EQ(Call(u"setProvider", u"1"), "||0||0||");
  testing::internal::CaptureStdout();
  EXPECT_EQ(Call(u"genECCKey", u"device"), "||0||0||");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(Call(u"getPubKey"), "||0||||"); // a new key is not selected

  ASSERT_EQ(Call(u"selectSigner", u"device"), "||0||0||");
  const std::string first = Service().tpm()->publicKeyText();
  const std::string data = "signed text 簽章";
  ASSERT_EQ(Call(u"sign", u"signed text 簽章"), "||0||0||");
  const std::string signature = Service().tpm()->signatureText();
  const auto verdict = test::VerifyWithOpenssl(test::Base64Bytes(first), test::Base64Bytes(signature), data);
  EXPECT_TRUE(verdict.verified()) << verdict.output;

  testing::internal::CaptureStdout();
  EXPECT_EQ(Call(u"genECCKey", u"device"), "||0||0||");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Existing key deleted\n");
  ASSERT_EQ(Call(u"selectSigner", u"device"), "||0||0||");
  EXPECT_NE(Service().tpm()->publicKeyText(), first);

  // A failed selection leaves nothing selected.
  EXPECT_EQ(Call(u"selectSigner", u"missing"), "||0||2005||");
  EXPECT_EQ(Call(u"getPubKey"), "||0||||");
  EXPECT_EQ(Call(u"sign", u"data"), "||0||2005||");
  // Without a key, sign stops before it touches the last signature.
  EXPECT_EQ(Call(u"getsignature"), "||0||" + signature + "||");
}

TEST_F(TpmServiceTest, UnwritableKeyFolderFailsCreationAndSaysWhy) {
  test::WriteTextFile(keys.path() / "blocked", "a file where the folder should be");
  Setting(kKeyStoreFolderKey, (keys.path() / "blocked").string());
  ASSERT_EQ(Call(u"setProvider", u"1"), "||0||0||");
  EXPECT_EQ(Call(u"genECCKey", u"device"), "||0||2004||");
  EXPECT_TRUE(test::HasLine(LogLines(), "ERROR - TPM key creation: cannot create key folder"));
}

TEST_F(TpmServiceTest, HostileKeyNamesNeverReachTheFileSystem) {
  const std::u16string hostile[] = {
      u"",
      u".",
      u"..",
      u"../escape",
      u"a/b",
      u"/tmp/abs",
      u"a\\b",
      u"sp ace",
      u"tab\tname",
      u"semi;colon",
      u"star*",
      u"q?",
      u"%2e%2e",
      u"名前",
      u"caf\u00e9",
      u"nul\0tail"s,
      u"line\nbreak",
      u"~home",
      std::u16string(201, u'k'),
  };
  ASSERT_EQ(Call(u"setProvider", u"1"), "||0||0||");
  for (const std::u16string &name : hostile) {
    EXPECT_EQ(Call(u"genECCKey", name), "||0||2004||") << Utf16ToUtf8(name);
    EXPECT_EQ(Call(u"selectSigner", name), "||0||2005||") << Utf16ToUtf8(name);
  }
  EXPECT_TRUE(std::filesystem::is_empty(keys.path()));
  EXPECT_TRUE(test::HasLine(LogLines(), "ERROR - TPM key name refused"));

  // Names at the edge of the rule are ordinary keys.
  for (const std::u16string &name : {u"..."s, u".hidden"s, u"A-z_0.9"s, std::u16string(200, u'k')}) {
    EXPECT_EQ(Call(u"genECCKey", name), "||0||0||") << Utf16ToUtf8(name);
    EXPECT_EQ(Call(u"selectSigner", name), "||0||0||") << Utf16ToUtf8(name);
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(keys.path() / "software"),
                          std::filesystem::directory_iterator()),
            4);
}

TEST_F(TpmServiceTest, UnreachableTpmIsAnsweredAndTheSoftwareStoreStillWorks) {
  Setting(kPlatformAllowedKey, "1");
  EXPECT_EQ(Call(u"setProvider", u"0"), "||0||2003||");
  EXPECT_TRUE(test::HasLine(LogLines(), "ERROR - Microsoft Platform Crypto Provider: "));
  // The failed choice left no store behind.
  EXPECT_EQ(Call(u"genECCKey", u"device"), "||0||2004||");
  EXPECT_EQ(Call(u"setProvider", u"1"), "||0||0||");
  EXPECT_EQ(Call(u"genECCKey", u"device"), "||0||0||");
}

TEST_F(TpmServiceTest, SigningThatFailsIsAFailureWithoutASignature) {
  test::SoftwareTpm tpm;
  ASSERT_TRUE(tpm.Start());
  Setting(kPlatformAllowedKey, "1");
  Setting(kTctiKey, tpm.tcti());
  ASSERT_EQ(Call(u"setProvider", u"0"), "||0||0||");
  ASSERT_EQ(Call(u"genECCKey", u"device"), "||0||0||");
  ASSERT_EQ(Call(u"selectSigner", u"device"), "||0||0||");
  ASSERT_EQ(Call(u"sign", u"first"), "||0||0||");
  EXPECT_NE(Call(u"getsignature"), "||0||||");

  tpm.Stop();
  testing::internal::CaptureStdout();
  EXPECT_EQ(Call(u"sign", u"second"), "||0||2005||");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error signing data.\n");
  EXPECT_EQ(Call(u"getsignature"), "||0||||");
  EXPECT_TRUE(test::HasLine(LogLines(), "ERROR - TPM signing: "));

  // The key stays selected: the TPM back, it signs again.
  ASSERT_TRUE(tpm.Start());
  EXPECT_EQ(Call(u"sign", u"third"), "||0||0||");
}

// A choice that fails leaves nothing chosen: neither the store chosen before
// nor the key selected from it signs afterwards.
TEST_F(TpmServiceTest, AFailedChoiceLeavesNoStoreAndNoKey) {
  const struct {
    const char *platformAllowed;
    const char *tcti;
    const char *reply;
  } cases[] = {
      {"0", "swtpm:host=127.0.0.1,port=1", "||0||1001||"},
      {"1", "swtpm:host=127.0.0.1,port=1", "||0||2003||"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.reply);
    Setting(kPlatformAllowedKey, c.platformAllowed);
    Setting(kTctiKey, c.tcti);
    service.reset();
    ASSERT_EQ(Call(u"setProvider", u"1"), "||0||0||");
    ASSERT_EQ(Call(u"genECCKey", u"device"), "||0||0||");
    ASSERT_EQ(Call(u"selectSigner", u"device"), "||0||0||");
    ASSERT_EQ(Call(u"sign", u"before"), "||0||0||");

    EXPECT_EQ(Call(u"setProvider", u"0"), c.reply);
    EXPECT_EQ(Call(u"sign", u"after"), "||0||2005||");
    EXPECT_EQ(Call(u"getPubKey"), "||0||||");
    EXPECT_EQ(Call(u"genECCKey", u"other"), "||0||2004||");
    EXPECT_EQ(Call(u"selectSigner", u"device"), "||0||2005||");
  }
}

// OpenSSL's digests made unavailable for a while: only providers with the
// property fips=yes may serve, and none is loaded.
class DigestsUnavailable {
public:
  DigestsUnavailable() { EXPECT_EQ(EVP_set_default_properties(nullptr, "fips=yes"), 1); }
  ~DigestsUnavailable() { EVP_set_default_properties(nullptr, ""); }
  DigestsUnavailable(const DigestsUnavailable &) = delete;
  DigestsUnavailable &operator=(const DigestsUnavailable &) = delete;
};

TEST_F(TpmServiceTest, AHashingFailureIsAResultCodeWithItsLine) {
  ASSERT_EQ(Call(u"setProvider", u"1"), "||0||0||");
  ASSERT_EQ(Call(u"genECCKey", u"device"), "||0||0||");
  ASSERT_EQ(Call(u"selectSigner", u"device"), "||0||0||");
  ASSERT_EQ(Call(u"sign", u"first"), "||0||0||");
  {
    const DigestsUnavailable unavailable;
    testing::internal::CaptureStdout();
    EXPECT_EQ(Call(u"sign", u"second"), "||0||2005||");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error ComputeHash.\n");
  }
  EXPECT_EQ(Call(u"getsignature"), "||0||||");
  EXPECT_TRUE(test::HasLine(LogLines(), "ERROR - TPM hashing failed"));
  EXPECT_EQ(Call(u"sign", u"third"), "||0||0||");
}

} // namespace
} // namespace ostral
