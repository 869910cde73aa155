// The tables over the real dlopen back end and the test module libraries,
// in process: plain-name exports, missing exports, services that never
// became ready, the special rows and the tick refresh.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>

#include "modules/module_call.h"
#include "modules/module_service.h"
#include "modules/pkcs11/pkcs11_table.h"
#include "support/log_writer.h"
#include "tests/common/test_env.h"
#include "tests/modules/expected_rows.h"
#include "tests/modules/table_walk.h"
#include "tests/modules/test_modules.h"

namespace ostral::test {
namespace {

struct KindFile {
  ModuleKind kind;
  const char *file;
};
constexpr KindFile kKindFiles[] = {{ModuleKind::Capi, kCapiModuleFile},
                                   {ModuleKind::Pkcs11, kPkcs11ModuleFile},
                                   {ModuleKind::Card, kCardModuleFile},
                                   {ModuleKind::Atm, kAtmModuleFile}};

const char *FileOf(ModuleKind kind) {
  for (const KindFile &entry : kKindFiles) {
    if (entry.kind == kind) {
      return entry.file;
    }
  }
  return "";
}

class ModuleLibraryTest : public ::testing::Test {
protected:
  ModuleLibraryTest() : log_(logRoot_.path(), "ostral45") {}

  std::unique_ptr<ModuleService> Service(ModuleKind kind,
                                         const std::filesystem::path &dir = TestModuleDir()) {
    ServiceOptions options;
    options.ticks = [this] { return now_.load(); };
    std::unique_ptr<ModuleService> service = CreateModuleService(kind, options);
    if (service->Load(dir.string(), FileOf(kind)) == 1) {
      service->Init(9);
    }
    return service;
  }

  CallReply Call(ModuleService &service, std::u16string function,
                 std::initializer_list<std::u16string> params = {}) {
    CallSlots slots;
    slots[0] = std::move(function);
    std::size_t slot = 1;
    for (const std::u16string &param : params) {
      slots[slot++] = param;
    }
    return CallModuleFunction(service, slots, ModuleCallContext{log_, agentDir_.path()});
  }

  void ConfigureSecrets() { WriteTextFile(agentDir_.path() / "setting.ini", ModuleSecretSettings()); }

  TestModuleScope module_;
  TempDir agentDir_;
  TempDir logRoot_;
  LogWriter log_;
  std::atomic<uint32_t> now_{1000};
};

TEST_F(ModuleLibraryTest, RealLibraryIsCalledByPlainName) {
  std::unique_ptr<ModuleService> service = Service(ModuleKind::Atm);
  ASSERT_TRUE(service->ready());
  module_.SetIntegerResult("VerifyANPin", -3);
  EXPECT_EQ(Call(*service, u"VerifyANPin", {u"9911"}), "||0||-3||");
  EXPECT_EQ(module_.Calls(), (std::vector<RecordedCall>{{"VerifyANPin", {std::u16string(u"9911")}}}));
}

// A service whose library file is missing never becomes ready: every module
// row answers "not ready" and nothing is called; the agent's rows still answer.
TEST_F(ModuleLibraryTest, ServiceWithoutItsLibraryAnswersNotReady) {
  TempDir empty;
  for (const KindFile &entry : kKindFiles) {
    std::unique_ptr<ModuleService> service = Service(entry.kind, empty.path());
    ASSERT_FALSE(service->ready());
    for (const ExpectedRow &row : ExpectedRows(entry.kind)) {
      if (row.reply == ExpectedReply::Number) {
        EXPECT_EQ(Call(*service, Widen(row.function)), "||-1||-1||") << row.function;
      } else if (row.reply == ExpectedReply::Text) {
        EXPECT_EQ(Call(*service, Widen(row.function)), "||-1||||") << row.function;
      }
    }
    EXPECT_EQ(Call(*service, u"GetVersion"), "||0||1.0.0.1||");
    EXPECT_EQ(service->lastUseTick(), 1000u);
  }
  EXPECT_TRUE(module_.Calls().empty());
}

struct MissingExport {
  ModuleKind kind;
  const char16_t *function;
  const char *reply;
};

// CAPI and PKCS11 answer code 0 with -1 or the empty text; the ATM family
// and the CARD rows report the missing export as call code -1.
TEST_F(ModuleLibraryTest, MissingExportsAnswerByTheirFamilysRule) {
  const MissingExport cases[] = {
      {ModuleKind::Capi, u"GetErrorCode", "||0||-1||"},
      {ModuleKind::Capi, u"GetErrorMsg", "||0||||"},
      {ModuleKind::Capi, u"SelectSignerExOrder", "||0||-1||"},
      {ModuleKind::Pkcs11, u"Logout", "||0||-1||"},
      {ModuleKind::Pkcs11, u"GetErrorMsg", "||0||||"},
      {ModuleKind::Pkcs11, u"DefaultPinCheck", "||0||-1||"},
      {ModuleKind::Pkcs11, u"SymEncrypt", "||0||-1||"},
      {ModuleKind::Atm, u"ReadSN", "||-1||-1||"},
      {ModuleKind::Atm, u"GetRand", "||-1||||"},
      {ModuleKind::Atm, u"GetSN", "||-1||||"},
      {ModuleKind::Card, u"ReadSN", "||-1||-1||"},
      {ModuleKind::Card, u"GetSN", "||-1||||"},
      {ModuleKind::Card, u"GetErrorCode", "||-1||-1||"},
  };
  ConfigureSecrets();
  for (const MissingExport &missing : cases) {
    std::unique_ptr<ModuleService> service = Service(missing.kind, PartialTestModuleDir());
    ASSERT_TRUE(service->ready());
    now_ += 10;
    const uint32_t before = service->lastUseTick();
    EXPECT_EQ(Call(*service, missing.function, {u"1"}), missing.reply) << Narrow(missing.function);
    const bool codeZero = std::string_view(missing.reply).starts_with("||0||");
    EXPECT_EQ(service->lastUseTick() != before, codeZero) << "the tick moves only after code 0";
  }
  EXPECT_TRUE(module_.Calls().empty());
}

TEST_F(ModuleLibraryTest, CodeZeroMovesTheTickAndAgentRowsDoNot) {
  std::unique_ptr<ModuleService> service = Service(ModuleKind::Capi);
  now_ = 5000;
  EXPECT_EQ(Call(*service, u"GetAgentVersion"), "||0||1.0.0.1||");
  EXPECT_EQ(Call(*service, u"finalizeAgent"), "||-1||-1||");
  EXPECT_EQ(Call(*service, u"SignPKCS7"), "||-1||無效的 Function 名稱||");
  EXPECT_EQ(service->lastUseTick(), 1000u);
  EXPECT_EQ(Call(*service, u"GetCertKeyUsage"), "||0||0||");
  EXPECT_EQ(service->lastUseTick(), 5000u);
}

bool LogHasLineEndingIn(const std::vector<std::string> &lines, const std::string &ending) {
  return std::any_of(lines.begin(), lines.end(),
                     [&ending](const std::string &line) { return line.ends_with(ending); });
}

struct LoggedName {
  ModuleKind kind;
  const char *known; // a row of that kind's table only
};

// Every table logs the name it was asked for, known to it or not.
TEST_F(ModuleLibraryTest, EveryTableLogsTheFunctionName) {
  const LoggedName cases[] = {{ModuleKind::Capi, "GetCertKeyUsage"},
                              {ModuleKind::Pkcs11, "SlotDetect"},
                              {ModuleKind::Card, "ReadPKMAC"},
                              {ModuleKind::Atm, "GetAtmDllVersion"}};
  for (const LoggedName &entry : cases) {
    std::unique_ptr<ModuleService> service = Service(entry.kind);
    const std::string unknown = "NoSuchFunction" + std::to_string(static_cast<int>(entry.kind));
    EXPECT_TRUE(Call(*service, Widen(entry.known)).starts_with("||0||")) << entry.known;
    EXPECT_EQ(Call(*service, Widen(unknown)), "||-1||無效的 Function 名稱||");
    const std::vector<std::string> lines = ReadLogLines(logRoot_.path());
    const std::string line = "DEBUG - 執行 Function = ";
    EXPECT_TRUE(LogHasLineEndingIn(lines, line + entry.known)) << entry.known;
    EXPECT_TRUE(LogHasLineEndingIn(lines, line + unknown)) << unknown;
  }
}

struct UnknownName {
  ModuleKind kind;
  const char16_t *function;
};

// Names compare exactly; a row of one table is unknown to another.
TEST_F(ModuleLibraryTest, NamesOutsideTheTableAreUnknown) {
  const UnknownName cases[] = {{ModuleKind::Capi, u"SignPKCS7"},
                               {ModuleKind::Capi, u"hash"},
                               {ModuleKind::Pkcs11, u"SignPkcs7"},
                               {ModuleKind::Pkcs11, u"login"},
                               {ModuleKind::Atm, u"Unlock00CA"},
                               {ModuleKind::Atm, u"GetErrorCode"},
                               {ModuleKind::Atm, u"readsn"},
                               {ModuleKind::Card, u"GetAtmDllVersion"},
                               {ModuleKind::Card, u""}};
  for (const UnknownName &unknown : cases) {
    std::unique_ptr<ModuleService> service = Service(unknown.kind);
    EXPECT_EQ(Call(*service, unknown.function), "||-1||無效的 Function 名稱||") << Narrow(unknown.function);
  }
  EXPECT_TRUE(module_.Calls().empty());
}

struct IntegerText {
  const char16_t *text;
  int32_t value;
};

// Integer parameters are read like wcstol in base 10, clamped to 32 bits.
TEST_F(ModuleLibraryTest, IntegerParametersFollowTheWcstolRule) {
  const IntegerText cases[] = {
      {u"", 0},
      {u"abc", 0},
      {u"12abc", 12},
      {u"  -42", -42},
      {u"+7", 7},
      {u"2147483647", INT_MAX},
      {u"99999999999", INT_MAX},
      {u"-99999999999", INT_MIN},
      {u"0x1F", 0},
  };
  std::unique_ptr<ModuleService> service = Service(ModuleKind::Capi);
  for (const IntegerText &entry : cases) {
    module_.ClearCalls();
    Call(*service, u"GetIECertSerial", {entry.text});
    EXPECT_EQ(module_.Calls(), (std::vector<RecordedCall>{{"GetIECertSerial", {entry.value}}}))
        << Narrow(entry.text);
  }
}

TEST_F(ModuleLibraryTest, EmptyIntegersPassZero) {
  std::unique_ptr<ModuleService> capi = Service(ModuleKind::Capi);
  Call(*capi, u"Hash", {u"data", u""});
  std::unique_ptr<ModuleService> pkcs11 = Service(ModuleKind::Pkcs11);
  Call(*pkcs11, u"MakePKCS10", {u"", u"", u"CN=x"});
  EXPECT_EQ(module_.Calls(), (std::vector<RecordedCall>{{"Hash", {std::u16string(u"data"), 0}},
                                                        {"MakePKCS10", {0, 0, std::u16string(u"CN=x")}}}));
}

struct SignerOrder {
  const char16_t *order;
  const char *reply;
  std::vector<RecordedCall> calls;
};

TEST_F(ModuleLibraryTest, SelectSignerExOrderPassesTheDigits) {
  std::unique_ptr<ModuleService> service = Service(ModuleKind::Capi);
  module_.SetIntegerResult("SelectSignerExOrder", 41);
  module_.SetSignerOrderLength(3);
  const SignerOrder cases[] = {
      {u"021", "||0||41||", {{"SelectSignerExOrder", {std::vector<int32_t>{0, 2, 1}}}}},
      {u"", "||0||5005||", {}},
      {u"1a", "||0||5005||", {}},
      {u"٣", "||0||5005||", {}},
  };
  for (const SignerOrder &entry : cases) {
    module_.ClearCalls();
    EXPECT_EQ(Call(*service, u"SelectSignerExOrder", {entry.order}), entry.reply) << Narrow(entry.order);
    EXPECT_EQ(module_.Calls(), entry.calls) << Narrow(entry.order);
  }
}

TEST_F(ModuleLibraryTest, SignPkcs7ByBigFileSignsTheBase64OfTheFileDigest) {
  std::unique_ptr<ModuleService> service = Service(ModuleKind::Capi);
  struct Digest {
    const char16_t *hex;
    const char16_t *base64; // null: nothing is signed
  };
  // Pairs read as hex up to their first other character; a last single digit
  // is a byte of its own. No digest text is a failure, not a signature over
  // nothing.
  const Digest cases[] = {
      {u"48656C6C6F", u"SGVsbG8="}, {u"", nullptr}, {u"0a0B0", u"CgsA"}, {u"4G41", u"BEE="}};
  for (const Digest &digest : cases) {
    module_.ClearCalls();
    module_.SetTextResult("HashFile", digest.hex);
    module_.SetTextResult("SignPkcs7Hashed", u"簽章");
    std::vector<RecordedCall> calls{{"HashFile", {std::u16string(u"/data/大檔案.bin"), 2}}};
    if (digest.base64 != nullptr)
      calls.push_back({"SignPkcs7Hashed", {std::u16string(digest.base64), 3}});
    EXPECT_EQ(Call(*service, u"SignPKCS7ByBigFile", {u"/data/大檔案.bin", u"2", u"3"}),
              digest.base64 != nullptr ? "||0||簽章||" : "||-1||HashFile 未傳回檔案雜湊值, 無法簽章||");
    EXPECT_EQ(module_.Calls(), calls) << Narrow(digest.hex);
  }
}

TEST_F(ModuleLibraryTest, DefaultPinCheckLogsInWithTheConfiguredPin) {
  ConfigureSecrets();
  std::unique_ptr<ModuleService> service = Service(ModuleKind::Pkcs11);
  module_.SetIntegerResult("Login2", 0x3B);
  EXPECT_EQ(Call(*service, u"DefaultPinCheck", {u"ignored"}), "||0||59||");
  EXPECT_EQ(module_.Calls(), (std::vector<RecordedCall>{{"Login2", {std::string(kTestDefaultPinBytes)}}}));
}

struct SecretSetting {
  const char *settings;
  const char16_t *function;
  const char *reply;
};

// Without a usable installation secret the module is not called and the
// reply says which setting is missing.
TEST_F(ModuleLibraryTest, MissingSecretsAreReportedWithoutCallingTheModule) {
  const SecretSetting cases[] = {
      {"", u"DefaultPinCheck", "||-1||未設定預設 PIN 碼||"},
      {"[ModuleSecrets]\nDefaultPin=31323334\n", u"DefaultPinCheck", "||-1||未設定預設 PIN 碼||"},
      {"[ModuleSecrets]\nDefaultPin=31323334353637ZZ\n", u"DefaultPinCheck", "||-1||未設定預設 PIN 碼||"},
      {"", u"SymEncrypt", "||-1||未設定對稱加密常數||"},
      {"[ModuleSecrets]\nSymCipherConstant=short\n", u"SymDecrypt", "||-1||未設定對稱加密常數||"},
  };
  std::unique_ptr<ModuleService> service = Service(ModuleKind::Pkcs11);
  for (const SecretSetting &entry : cases) {
    WriteTextFile(agentDir_.path() / "setting.ini", entry.settings);
    EXPECT_EQ(Call(*service, entry.function, {u"a", u"b"}), entry.reply) << entry.settings;
  }
  EXPECT_TRUE(module_.Calls().empty());
  EXPECT_EQ(ReadTextFile(agentDir_.path() / "setting.ini"), cases[4].settings) << "settings are only read";
}

TEST_F(ModuleLibraryTest, SymmetricCipherRowsPassTheConfiguredConstant) {
  ConfigureSecrets();
  std::unique_ptr<ModuleService> service = Service(ModuleKind::Pkcs11);
  module_.SetIntegerResult("SymDecrypt", 12);
  EXPECT_EQ(Call(*service, u"SymDecrypt", {u"密文", u"金鑰", u"99"}), "||0||12||");
  EXPECT_EQ(module_.Calls(), (std::vector<RecordedCall>{{"SymDecrypt",
                                                         {std::u16string(u"密文"), std::u16string(u"金鑰"),
                                                          std::u16string(kTestSymmetricConstant)}}}));
}

struct SerialFilter {
  const char16_t *serial;
  const char *reply;
};

TEST_F(ModuleLibraryTest, CardSerialKeepsOnlyLettersAndDigits) {
  const SerialFilter cases[] = {{u"AB-12 cd", "||0||AB12cd||"}, {u"序號-9z", "||0||9z||"}, {u"", "||0||||"}};
  std::unique_ptr<ModuleService> card = Service(ModuleKind::Card);
  std::unique_ptr<ModuleService> atm = Service(ModuleKind::Atm);
  for (const SerialFilter &entry : cases) {
    module_.SetTextResult("GetSN", entry.serial);
    EXPECT_EQ(Call(*card, u"GetSN"), entry.reply) << Narrow(entry.serial);
  }
  module_.SetTextResult("GetSN", u"AB-12 cd");
  EXPECT_EQ(Call(*atm, u"GetSN"), "||0||AB-12 cd||") << "the ATM table passes the serial as it is";
}

TEST_F(ModuleLibraryTest, NullTextResultIsTheEmptyText) {
  std::unique_ptr<ModuleService> service = Service(ModuleKind::Atm);
  module_.SetNullTextResult("GetCardNo");
  EXPECT_EQ(Call(*service, u"GetCardNo"), "||0||||");
}

TEST_F(ModuleLibraryTest, Pkcs11LogoutCallsTheModule) {
  std::unique_ptr<ModuleService> full = Service(ModuleKind::Pkcs11);
  module_.SetIntegerResult("Logout", 0);
  EXPECT_EQ(Pkcs11Logout(*full), 0);
  EXPECT_EQ(module_.Calls(), (std::vector<RecordedCall>{{"Logout", {}}}));
  std::unique_ptr<ModuleService> partial = Service(ModuleKind::Pkcs11, PartialTestModuleDir());
  EXPECT_EQ(Pkcs11Logout(*partial), -1);
  TempDir empty;
  std::unique_ptr<ModuleService> notReady = Service(ModuleKind::Pkcs11, empty.path());
  EXPECT_EQ(Pkcs11Logout(*notReady), -1);
}

} // namespace
} // namespace ostral::test
