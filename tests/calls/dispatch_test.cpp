// DispatchCall through a CallCenter over real module libraries: tokens,
// origins, the agent-level functions and the ATM gate.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

#include "calls/dispatch.h"
#include "tests/calls/calls_fixture.h"

namespace ostral::test {
namespace {

// The refusals differ by how far the lookup got: the text reads as 0, no entry matches number and
// origin, or the entry has lost its service.
constexpr char kNoToken[] = "||-1||沒有指定 DllToken, 無法執行||";
constexpr char kNotFound[] = "||-1||沒有找到指定的 DllToken, 無法執行||";
constexpr char kNoService[] = "||-1||指定的 DllToken 已經逾時, 無法執行||";

// The code is fresh each time, so only its form is compared: 64 upper-case hex digits, a dash and
// a decimal number.
bool IsServerCode(const CallReply &reply) {
  static const std::regex form(R"(\|\|0\|\|[0-9A-F]{64}-[0-9]+\|\|)");
  return std::regex_match(reply, form);
}

class DispatchTest : public CallCenterTest {
protected:
  // Only the folder is prepared here; the center is built by the first LoadToken of each test.
  void SetUp() override { InstallAllModules(); }
};

TEST_F(DispatchTest, TokenTextsAreReadAsTheirLeadingNumber) {
  const std::string token = LoadToken("CAPI");
  const std::string unknown = std::to_string((std::stoul(token) + 1) & 0xFFFFFF);
  struct Case {
    std::string tokenText;
    std::string reply;
  };
  // A leading blank or plus sign and trailing letters are tolerated, while text without digits
  // counts as 0. Adding 0x1000000 leaves the low 24 bits unchanged, so cutting the number down to
  // 24 bits would wrongly find the service. The twenty nines exceed 64 bits and must not end up as
  // a valid token either.
  const Case cases[] = {
      {"", kNoToken},
      {"0", kNoToken},
      {"abc", kNoToken},
      {"-0", kNoToken},
      {token, "||0||55||"},
      {" " + token, "||0||55||"},
      {"+" + token, "||0||55||"},
      {token + "xyz", "||0||55||"},
      {"-" + token, kNotFound},
      {unknown, kNotFound},
      {std::to_string(std::stoul(token) + 0x1000000), kNotFound},
      {"99999999999999999999", kNotFound},
  };
  for (const Case &c : cases)
    EXPECT_EQ(Exec(c.tokenText, "GetErrorCode"), c.reply) << "token text '" << c.tokenText << "'";
}

TEST_F(DispatchTest, ATokenWorksOnlyForThePageThatMadeIt) {
  const std::string page = LoadToken("CAPI", kPageOrigin);
  // An empty origin stands for a caller that names none. Its token is bound to that just as
  // strictly as a page's token is to its page.
  const std::string local = LoadToken("CAPI", "");
  struct Case {
    const std::string &token;
    std::string origin;
    std::string reply;
  };
  // Origins are compared as exact text: a trailing slash, other letter case or the word "null"
  // makes a different caller.
  const Case cases[] = {
      {page, kPageOrigin, "||0||55||"},
      {page, "https://evil.example", kNotFound},
      {page, "https://bank.example/", kNotFound},
      {page, "HTTPS://BANK.EXAMPLE", kNotFound},
      {page, "", kNotFound},
      {local, "", "||0||55||"},
      {local, "null", kNotFound},
      {local, kPageOrigin, kNotFound},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("origin '" + c.origin + "'");
    EXPECT_EQ(Exec(c.token, "GetErrorCode", {}, c.origin), c.reply);
    // GenAuthenCode answers differently from GetErrorCode when accepted, so only whether both are
    // refused is compared.
    EXPECT_EQ(Exec(c.token, "GenAuthenCode", {}, c.origin) == kNotFound, c.reply == kNotFound)
        << "agent-level functions are guarded the same way";
  }
  EXPECT_EQ(ModuleCalls().size(), 2u) << "refused calls never reach the module";
}

TEST_F(DispatchTest, TokensAreDistinct24BitNumbers) {
  std::set<unsigned long> tokens;
  // Loading the same two kinds 32 times each must add a new service every time, never hand back an
  // earlier one.
  for (int load = 0; load < 64; ++load) {
    const unsigned long token = std::stoul(LoadToken(load % 2 == 0 ? "CAPI" : "TPM"));
    EXPECT_GT(token, 0u);
    EXPECT_LE(token, 0xFFFFFFu);
    tokens.insert(token);
    EXPECT_TRUE(Logged("建立 Ostral 服務子程序, tokenId = (int)" + std::to_string(token)));
  }
  EXPECT_EQ(tokens.size(), 64u);
  EXPECT_EQ(Center().ServiceCount(), 64u);
}

TEST_F(DispatchTest, AgentLevelFunctionsNeverReachTheModule) {
  struct Case {
    const char *function;
    // The reply for an ATM token, and for every other kind; "code" stands
    // for a fresh server code "||0||<H2>-<N>||".
    std::string atm;
    std::string other;
  };
  // Every row runs on the same token from top to bottom, so the answers to "00" are checked after
  // GetServerCode has made a challenge. Only GetServerAuth depends on the kind: ATM gets a plain
  // 0, the others a server code.
  const Case cases[] = {
      {"GetServerAuth", "||0||0||", "code"},
      {"GetServerCode", "code", "code"},
      {"VerifyServerResponse", "||0||3003||", "||0||3003||"},
      {"GenAuthenCode", "||0||3006||", "||0||3006||"},
      {"CheckAuthenResponse", "||0||3003||", "||0||3003||"},
      {"GetAuthenState", "||0||0||", "||0||0||"},
  };
  for (const char *kind : {"CAPI", "PKCS11", "CARD", "ATM", "TPM"}) {
    const std::string token = LoadToken(kind);
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(kind) + " " + c.function);
      const std::string &expected = std::string(kind) == "ATM" ? c.atm : c.other;
      const CallReply reply = Exec(token, c.function, "00");
      if (expected == "code")
        EXPECT_TRUE(IsServerCode(reply)) << reply;
      else
        EXPECT_EQ(reply, expected);
    }
  }
  // Five kinds times six functions make 30 calls, and none may leave a line in the module's
  // record.
  EXPECT_TRUE(ModuleCalls().empty());
}

TEST_F(DispatchTest, AuthenCodeDataIsThePendingServerCode) {
  const std::string token = LoadToken("PKCS11");
  // With no challenge pending the call still succeeds, with an empty value.
  EXPECT_EQ(Exec(token, "GetAuthenCodeData"), "||0||||");
  const CallReply code = Exec(token, "GetServerCode");
  ASSERT_TRUE(IsServerCode(code));
  EXPECT_EQ(Exec(token, "GetAuthenCodeData"), code);
  EXPECT_EQ(Exec(token, "VerifyServerResponse", "00"), "||0||3003||");
  EXPECT_EQ(Exec(token, "GetAuthenCodeData"), code) << "verifying keeps the challenge";
  EXPECT_EQ(Exec(token, "CheckAuthenResponse", "00"), "||0||3003||");
  EXPECT_EQ(Exec(token, "GetAuthenCodeData"), "||0||||") << "checking uses it up";
}

TEST_F(DispatchTest, TheAtmGateLetsOnlyTheVersionAndErrorFunctionsThrough) {
  const std::string atm = LoadToken("ATM");
  const std::string card = LoadToken("CARD");
  struct Case {
    const char *function;
    bool passes;
  };
  // The gate compares names exactly, so "getversion" is stopped although "GetVersion" passes.
  // Unknown names are stopped as well, before it matters whether the module exports them.
  const Case cases[] = {
      {"GetAgentVersion", true}, {"GetVersion", true},       {"GetDllVersion", true},
      {"GetDLLVersion", true},   {"GetErrorCode", true},     {"GetCapiErrorCode", true},
      {"GetErrorMsg", true},     {"SetCommunityType", true}, {"ReadSN", false},
      {"GetCardType", false},    {"getversion", false},      {"NoSuchFunction", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.function);
    // Passing means only that the reply is not the gate's 3001; what an admitted function answers
    // is left open here.
    EXPECT_EQ(Exec(atm, c.function) != "||0||3001||", c.passes);
  }
  EXPECT_EQ(Exec(atm, "GetErrorMsg"), "||0||模組正常||");
  EXPECT_EQ(Exec(card, "GetErrorCode"), "||0||55||") << "CARD services start authenticated";

  // A rejected answer closes the gate with its own code.
  EXPECT_EQ(Exec(atm, "CheckAuthenResponse", "00"), "||0||3003||");
  EXPECT_EQ(Exec(atm, "ReadSN"), "||0||3003||");
  EXPECT_EQ(Exec(atm, "GetServerCode").substr(0, 5), "||0||");
  // Asking for a new server code replaces the 3003 of the failed answer, so the gate is back at
  // its initial 3001.
  EXPECT_EQ(Exec(atm, "ReadSN"), "||0||3001||");
  const std::vector<std::string> calls = ModuleCalls();
  // The module does export ReadSN and would have recorded it, so its absence shows the gate
  // refused before the call.
  EXPECT_TRUE(std::find(calls.begin(), calls.end(), "ReadSN") == calls.end());
}

TEST_F(DispatchTest, WithoutExecMethodTheTokenTextNamesNoFunction) {
  const std::string token = LoadToken("CAPI");
  // The token is valid here, so the refusal concerns the function and not the token.
  EXPECT_EQ(Center().HandleCall({{"DLLToken", token}}, kPageOrigin), "||-1||無效的 Function 名稱||");
}

// An entry whose service is gone (a call found it just before the sweep
// discarded it) answers the agent-level functions that need no service and
// refuses the rest.
TEST_F(DispatchTest, AnEntryWithoutItsServiceHasTimedOut) {
  // A table separate from the center's, so that an entry with a null service can be put in
  // directly.
  ServiceTable table(log_, ticks_.Source(), "Basic");
  auto entry = std::make_shared<ServiceEntry>(nullptr, kPageOrigin, agent_.path());
  const std::string token = std::to_string(table.Add(entry));
  const DispatchContext context{table, log_, agent_.path()};
  const auto dispatch = [&](const std::u16string &function) {
    CallSlots slots;
    // The first slot carries the function name; the others stay unset.
    slots[0] = function;
    return DispatchCall(token, slots, kPageOrigin, context);
  };
  EXPECT_EQ(dispatch(u"GetServerAuth"), kNoService);
  EXPECT_EQ(dispatch(u"GetErrorCode"), kNoService);
  EXPECT_EQ(dispatch(u"GenAuthenCode"), "||0||3006||");
  EXPECT_TRUE(IsServerCode(dispatch(u"GetServerCode")));
  // Releasing removes the entry itself, so the call that was answered with 3006 a moment ago no
  // longer finds its token.
  table.ReleaseAllServices();
  EXPECT_EQ(dispatch(u"GenAuthenCode"), kNotFound);
}

} // namespace
} // namespace ostral::test
