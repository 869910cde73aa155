// The whole path of a call: the agent as its own process, a TLS client as
// the browser, InitDLL, a dispatched call into a real module library, and
// the release of the service when the agent ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "tests/calls/calls_fixture.h"

namespace ostral::test {
namespace {

// The center of the base class is never built here: the calls go to the child process, and the
// fixture supplies the folder and the module record.
class HttpsCallTest : public CallCenterTest {
protected:
  void SetUp() override {
    // Must come before InstallAllModules, which signs the manifest with this key.
    if (ManifestPrivateKey().empty())
      GTEST_SKIP() << "the build embeds a release manifest key";
    InstallAllModules();
    // The child gets the same record variable as the test, so ModuleCalls can read what the module
    // wrote in the other process.
    process_ = std::make_unique<AgentProcess>(AgentProcess::Options{
        .agentDir = agent_.path(),
        .environment = {{kModuleRecordVariable, std::getenv(kModuleRecordVariable)}},
    });
    ASSERT_GT(process_->port(), 0) << process_->Output();
    client_ = MakeClient(process_->port(), agent_.path());
  }

  CallReply Post(const httplib::Params &params, const std::string &origin = kPageOrigin) {
    httplib::Headers headers;
    if (!origin.empty())
      headers.emplace("Origin", origin);
    const httplib::Result result = client_->Post("/ZELC", headers, params);
    // A transport error becomes the reply text, so the failed comparison in the test shows its
    // cause.
    if (!result)
      return "no answer: " + httplib::to_string(result.error());
    EXPECT_EQ(result->status, 200);
    return result->body;
  }

  // The child writes its own log folder; LogLines of the base class would read a different one.
  std::vector<std::string> AgentLog() const { return ReadLogLines(process_->logFolder()); }

  std::unique_ptr<AgentProcess> process_;
  std::unique_ptr<httplib::SSLClient> client_;
};

TEST_F(HttpsCallTest, FromInitDllToTheModuleAndBack) {
  const std::string token = ReplyValue(Post({{"InitDLL", "ZELCCapiATL.dll"}}));
  ASSERT_FALSE(token.empty());

  // The text travels as UTF-8 and reaches the module as the units 4E2D, 6587 and 5B57, which is
  // the hex in the record. The answer takes the way back to UTF-8.
  EXPECT_EQ(Post({{"DLLToken", token}, {"ExecMethod", "Hash"}, {"Param1", "中文字"}, {"Param2", "1"}}),
            "||0||摘要:中文字||");
  EXPECT_EQ(ModuleCalls(), std::vector<std::string>{"Hash\t4E2D65875B57"}) << "UTF-16 at the module";

  const httplib::Result got =
      client_->Get("/ZELC?DLLToken=" + token + "&ExecMethod=GetErrorCode", {{"Origin", kPageOrigin}});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, "||0||55||");

  EXPECT_EQ(Post({{"DLLToken", token}, {"ExecMethod", "GetErrorCode"}}, "https://other.example"),
            "||-1||沒有找到指定的 DllToken, 無法執行||");
  EXPECT_EQ(Post({{"DLLToken", token}, {"ExecMethod", "GetErrorCode"}}, ""),
            "||-1||沒有找到指定的 DllToken, 無法執行||");
  // Hash and the GET request make two; both calls with a wrong origin left no line.
  EXPECT_EQ(ModuleCalls().size(), 2u);

  // The release is logged while the agent shuts down, so the log is read only after it has ended.
  EXPECT_EQ(process_->Stop(), 0);
  const std::vector<std::string> log = AgentLog();
  const std::string released = "中介程式即將結束, 強制結束 CAPI 元件, tokenId = (int)" + token;
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string &line) {
    return line.find(released) != std::string::npos;
  })) << "the frame releases its services when it ends";
}

TEST_F(HttpsCallTest, EveryKindAnswersItsFirstCall) {
  struct Case {
    const char *initDll;
    const char *function;
    const char *reply;
  };
  // Library names are accepted in lower case too. The ATM rows cover both sides of its gate:
  // ReadSN is held back with 3001, while the agent itself answers the other two.
  const Case cases[] = {
      {"zelccapiatl.dll", "GetErrorMsg", "||0||模組正常||"}, {"ZELCPkcs11ATL.dll", "GetCardType", "||0||7||"},
      {"MyCardReader", "GetErrorCode", "||0||55||"},         {"ZELCATM.dll", "ReadSN", "||0||3001||"},
      {"ZELCATM.dll", "GetServerAuth", "||0||0||"},          {"ZELCATM.dll", "GenAuthenCode", "||0||3006||"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.initDll) + " " + c.function);
    const std::string token = ReplyValue(Post({{"InitDLL", c.initDll}}));
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(Post({{"DLLToken", token}, {"ExecMethod", c.function}}), c.reply);
  }
  // Only the first three of the six cases reach a module, recorded in the order they were sent.
  EXPECT_EQ(ModuleCalls(), (std::vector<std::string>{"GetErrorMsg", "GetCardType", "GetErrorCode"}));
}

} // namespace
} // namespace ostral::test
