// Every row of the four library tables, through the real agent over HTTPS:
// InitDLL with a real module library and a signed manifest, then each
// function with its parameters, checking the export the module saw, its
// arguments and the reply text. The log must never show a secret.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "support/settings.h"
#include "support/text.h"
#include "tests/common/agent_folder.h"
#include "tests/common/server_answer.h"
#include "tests/common/test_env.h"
#include "tests/modules/expected_rows.h"
#include "tests/modules/table_walk.h"
#include "tests/modules/test_modules.h"

namespace ostral::test {
namespace {

constexpr char kServerAuthCode[] = "BANK-5150-CODE";

// What the ATM gate lets through before the server authentication.
constexpr std::array<std::string_view, 8> kAtmOpenFunctions{
    "GetAgentVersion", "GetVersion",       "GetDllVersion", "GetDLLVersion",
    "GetErrorCode",    "GetCapiErrorCode", "GetErrorMsg",   "SetCommunityType"};

bool PassesClosedGate(std::string_view function) {
  return std::find(kAtmOpenFunctions.begin(), kAtmOpenFunctions.end(), function) != kAtmOpenFunctions.end();
}

struct KindUnderTest {
  ModuleKind kind;
  const char *file;
};

std::string KindName(const ::testing::TestParamInfo<KindUnderTest> &info) {
  std::string name = info.param.file;
  name.erase(name.find('.'));
  return name;
}

class TableWalkTest : public ::testing::TestWithParam<KindUnderTest> {
protected:
  void SetUp() override {
    if (ManifestPrivateKey().empty()) {
      GTEST_SKIP() << "the build embeds a release manifest key";
    }
    const std::string file = GetParam().file;
    agent_.AddLibrary(TestModuleDir() / file, file);
    const std::filesystem::path settings = agent_.path() / kSettingsFileName;
    WriteTextFile(settings, ReadTextFile(settings) + ModuleSecretSettings());
    agent_.SignManifest({file});
    process_ = std::make_unique<AgentProcess>(
        AgentProcess::Options{.agentDir = agent_.path(),
                              .environment = {{kTestModuleRecordVariable, module_.recordFile().string()},
                                              {kTestModuleResultsVariable, module_.resultsFile().string()}}});
    ASSERT_TRUE(process_->WaitUntilServing());
    client_ = MakeClient(process_->port(), agent_.path());
    agentVersion_ = ReadSettings(agent_.path()).productVersion;
    const std::string reply = Post({{"InitDLL", file}});
    ASSERT_TRUE(reply.starts_with("||0||")) << reply;
    token_ = reply.substr(5, reply.size() - 7);
  }

  std::string Post(const httplib::Params &params) {
    const httplib::Result result = client_->Post("/ZELC", params);
    return result ? result->body : "no answer";
  }

  std::string Exec(const CallSlots &slots) {
    httplib::Params params{{"DLLToken", token_}, {"ExecMethod", Narrow(slots[0])}};
    for (int slot = 1; slot <= 9; ++slot) {
      params.emplace("Param" + std::to_string(slot), Narrow(slots[static_cast<std::size_t>(slot)]));
    }
    return Post(params);
  }

  const std::vector<ExpectedRow> &Rows() const { return ExpectedRows(GetParam().kind); }

  // Sends every row that reaches the table; closedGate: the ATM gate is
  // still shut, so only its open names reach the module.
  void WalkEveryRow(bool closedGate) {
    for (std::size_t index = 0; index < Rows().size(); ++index) {
      const ExpectedRow &row = Rows()[index];
      if (AnsweredByDispatcher(row.function) || (!closedGate && row.reply == ExpectedReply::Finalize)) {
        continue;
      }
      WalkRow(row, static_cast<int>(index), closedGate && !PassesClosedGate(row.function));
    }
  }

  void WalkRow(const ExpectedRow &row, int index, bool stoppedByGate) {
    module_.ClearCalls();
    ScriptRowResults(module_, row, index);
    const CallSlots slots = WalkSlots(row, index);
    const std::string reply = Exec(slots);
    if (stoppedByGate) {
      EXPECT_EQ(reply, "||0||3001||") << row.function;
      EXPECT_TRUE(module_.Calls().empty()) << row.function;
      return;
    }
    EXPECT_EQ(reply, ExpectedRowReply(row, index, agentVersion_)) << row.function;
    EXPECT_EQ(module_.Calls(), ExpectedRowCalls(row, slots, index)) << row.function;
  }

  void Finalize() {
    const auto last = std::find_if(Rows().begin(), Rows().end(), [](const ExpectedRow &row) {
      return row.reply == ExpectedReply::Finalize;
    });
    ASSERT_NE(last, Rows().end());
    WalkRow(*last, static_cast<int>(last - Rows().begin()), false);
  }

  void Authenticate() {
    const std::string code = Post({{"DLLToken", token_}, {"ExecMethod", "GetServerCode"}});
    const std::optional<ServerChallenge> challenge = ParseServerChallenge(code.substr(5, code.size() - 7));
    ASSERT_TRUE(challenge) << code;
    const std::string answer =
        MakeServerAnswer(std::string("key:") + kServerAuthCode, challenge->h1, "|AUTHENRESPONSE|0|TRUST|");
    EXPECT_EQ(Post({{"DLLToken", token_}, {"ExecMethod", "CheckAuthenResponse"}, {"Param1", answer}}),
              "||0||0||");
  }

  // After the agent stopped: no parameter of a secret-taking function, and
  // neither installation secret, is in the log; other parameters are.
  void ExpectNoSecretInLog() {
    std::string log;
    for (const std::string &line : ReadLogLines(process_->logFolder())) {
      log += line + '\n';
    }
    bool someParameterLogged = false;
    for (std::size_t index = 0; index < Rows().size(); ++index) {
      const std::string_view function = Rows()[index].function;
      for (int slot = 1; slot <= 9; ++slot) {
        const bool found = log.find(WalkParamMarker(slot, static_cast<int>(index))) != std::string::npos;
        EXPECT_FALSE(found && ExpectedToTakeSecret(function)) << function << " Param" << slot;
        someParameterLogged = someParameterLogged || found;
      }
    }
    EXPECT_TRUE(someParameterLogged) << "the request trace shows ordinary parameters";
    EXPECT_EQ(log.find(kTestDefaultPinHex), std::string::npos);
    EXPECT_EQ(log.find(kTestDefaultPinBytes), std::string::npos);
    EXPECT_EQ(log.find(kTestSymmetricConstantText), std::string::npos);
  }

  AgentFolder agent_{{"--server-auth-code", kServerAuthCode}};
  TestModuleScope module_;
  std::unique_ptr<AgentProcess> process_;
  std::unique_ptr<httplib::SSLClient> client_;
  std::string agentVersion_;
  std::string token_;
};

TEST_P(TableWalkTest, EveryRowReachesItsExportAndReplies) {
  if (GetParam().kind == ModuleKind::Atm) {
    WalkEveryRow(true);
    Authenticate();
  }
  WalkEveryRow(false);
  Finalize();
  EXPECT_EQ(process_->Stop(), 0);
  ExpectNoSecretInLog();
}

INSTANTIATE_TEST_SUITE_P(Kinds, TableWalkTest,
                         ::testing::Values(KindUnderTest{ModuleKind::Capi, kCapiModuleFile},
                                           KindUnderTest{ModuleKind::Pkcs11, kPkcs11ModuleFile},
                                           KindUnderTest{ModuleKind::Card, kCardModuleFile},
                                           KindUnderTest{ModuleKind::Atm, kAtmModuleFile}),
                         KindName);

} // namespace
} // namespace ostral::test
