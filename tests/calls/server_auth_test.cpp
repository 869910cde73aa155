// Server authentication against answers made the way a bank server makes
// them: with the openssl command line, never with the agent's own code.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "support/ini_profile.h"
#include "tests/calls/calls_fixture.h"

namespace ostral::test {
namespace {

struct Challenge {
  std::string h2;
  std::string h1; // the random number as 8 upper-case hex digits
};

std::optional<Challenge> ParseChallenge(const std::string &code) {
  static const std::regex form("([0-9A-F]{64})-([0-9]+)");
  std::smatch match;
  if (!std::regex_match(code, match, form))
    return std::nullopt;
  char h1[9];
  std::snprintf(h1, sizeof h1, "%08X", static_cast<unsigned>(std::stoul(match[2].str())));
  return Challenge{match[1].str(), h1};
}

std::string FirstWord(const std::string &output) {
  return output.substr(0, output.find_first_of(" \n"));
}

std::string Upper(std::string text) {
  for (char &c : text)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The server side as docs/server-auth.md describes it.
std::string ServerDigest(const std::string &code, const std::string &h1) {
  return Upper(FirstWord(RunCommand("printf %s '" + code + "-" + h1 + "' | openssl dgst -sha256 -r").output));
}

// hmacKeyOption is the -macopt of the HMAC, normally "key:<code>".
std::string ServerAnswer(const std::string &hmacKeyOption, const std::string &h1,
                         const std::string &plaintext) {
  const std::string mac =
      FirstWord(RunCommand("printf %s 'OSTRAL45-ANSWER-KEY|" + h1 +
                           "' | openssl dgst -sha256 -mac HMAC -macopt '" + hmacKeyOption + "' -r")
                    .output);
  EXPECT_EQ(mac.size(), 64u) << mac;
  const CommandResult sealed = RunCommand("printf %s '" + plaintext + "' | openssl enc -des-ede3 -K " +
                                          mac.substr(0, 48) + " | od -An -v -tx1 | tr -d ' \\n'");
  EXPECT_EQ(sealed.status, 0) << sealed.output;
  return sealed.output;
}

std::string CodeKey() {
  return std::string("key:") + kServerAuthCode;
}

class ServerAuthTest : public CallCenterTest {
protected:
  void SetUp() override {
    AddModule("ZELCATM.dll");
    AddModule("ZELCCapiATL.dll");
    agent_.SignManifest({"ZELCATM.dll", "ZELCCapiATL.dll"});
    atm_ = LoadToken("ZELCATM.dll");
  }

  Challenge Draw(const std::string &method = "GetServerCode") {
    const std::string code = ReplyValue(Exec(atm_, method));
    const std::optional<Challenge> challenge = ParseChallenge(code);
    EXPECT_TRUE(challenge) << code;
    return challenge.value_or(Challenge{});
  }

  std::string atm_;
};

TEST_F(ServerAuthTest, AtmGateOpensForOneFreshServerAnswer) {
  EXPECT_EQ(Exec(atm_, "ReadSN"), "||0||3001||");
  EXPECT_NE(Exec(atm_, "GetVersion"), "||0||3001||") << "the version names pass the gate";
  EXPECT_EQ(Exec(atm_, "GetServerAuth"), "||0||0||");

  const Challenge challenge = Draw();
  EXPECT_EQ(challenge.h2, ServerDigest(kServerAuthCode, challenge.h1))
      << "the server can check the agent's code";
  const std::string answer = ServerAnswer(CodeKey(), challenge.h1, "|AUTHENRESPONSE|0|TRUST|20261230|ok");

  EXPECT_EQ(Exec(atm_, "VerifyServerResponse", answer), "||0||0||");
  EXPECT_EQ(Exec(atm_, "ReadSN"), "||0||3001||") << "verifying alone opens nothing";
  EXPECT_EQ(Exec(atm_, "CheckAuthenResponse", answer), "||0||0||");
  EXPECT_EQ(Exec(atm_, "ReadSN"), "||0||4242||");
  EXPECT_EQ(Exec(atm_, "GetAuthenState"), "||0||0||");

  // The answer was used up: replaying it is refused and closes the gate.
  EXPECT_EQ(Exec(atm_, "CheckAuthenResponse", answer), "||0||3003||");
  EXPECT_EQ(Exec(atm_, "ReadSN"), "||0||3003||");

  // A new challenge puts the service back to "not authenticated".
  const Challenge next = Draw();
  EXPECT_EQ(Exec(atm_, "ReadSN"), "||0||3001||");
  EXPECT_EQ(Exec(atm_, "CheckAuthenResponse", ServerAnswer(CodeKey(), next.h1, "|AUTHENRESPONSE|0|TRUST|")),
            "||0||0||")
      << "the bare prefix is enough";
}

TEST_F(ServerAuthTest, RefusedAnswersLeaveTheGateClosed) {
  struct Case {
    const char *what;
    std::function<std::string(const Challenge &current, const Challenge &older)> answer;
  };
  const Challenge older = Draw();
  const std::vector<Case> cases{
      {"empty", [](const Challenge &, const Challenge &) { return std::string(); }},
      {"not hex", [](const Challenge &, const Challenge &) { return std::string("zz11"); }},
      {"odd hex",
       [](const Challenge &c, const Challenge &) {
         return ServerAnswer(CodeKey(), c.h1, "|AUTHENRESPONSE|0|TRUST|").substr(1);
       }},
      {"last block cut",
       [](const Challenge &c, const Challenge &) {
         const std::string whole = ServerAnswer(CodeKey(), c.h1, "|AUTHENRESPONSE|0|TRUST|more text");
         return whole.substr(0, whole.size() - 16);
       }},
      {"other verdict",
       [](const Challenge &c, const Challenge &) {
         return ServerAnswer(CodeKey(), c.h1, "|AUTHENRESPONSE|1|TRUST|");
       }},
      {"another code",
       [](const Challenge &c, const Challenge &) {
         return ServerAnswer("key:NOT-THE-CODE", c.h1, "|AUTHENRESPONSE|0|TRUST|");
       }},
      {"older challenge",
       [](const Challenge &, const Challenge &o) {
         return ServerAnswer(CodeKey(), o.h1, "|AUTHENRESPONSE|0|TRUST|");
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Challenge current = Draw();
    const std::string answer = c.answer(current, older);
    EXPECT_EQ(Exec(atm_, "VerifyServerResponse", answer), "||0||3003||");
    EXPECT_EQ(Exec(atm_, "CheckAuthenResponse", answer), "||0||3003||");
    EXPECT_EQ(Exec(atm_, "ReadSN"), "||0||3003||");
  }
}

TEST_F(ServerAuthTest, EveryCheckUsesUpTheChallenge) {
  EXPECT_EQ(
      Exec(atm_, "CheckAuthenResponse", ServerAnswer(CodeKey(), "00000001", "|AUTHENRESPONSE|0|TRUST|")),
      "||0||3003||")
      << "no challenge drawn yet";
  const Challenge challenge = Draw();
  const std::string answer = ServerAnswer(CodeKey(), challenge.h1, "|AUTHENRESPONSE|0|TRUST|");
  EXPECT_EQ(Exec(atm_, "CheckAuthenResponse", "00"), "||0||3003||");
  EXPECT_EQ(Exec(atm_, "CheckAuthenResponse", answer), "||0||3003||") << "a guess spent the challenge";
  EXPECT_EQ(Exec(atm_, "GetAuthenCodeData"), "||0||||");
}

TEST_F(ServerAuthTest, ChallengesAreFreshAndShownAsAuthenCodeData) {
  EXPECT_EQ(Exec(atm_, "GetAuthenCodeData"), "||0||||") << "nothing pending yet";
  const std::string first = ReplyValue(Exec(atm_, "GetServerCode"));
  const std::string second = ReplyValue(Exec(atm_, "GetServerCode"));
  EXPECT_NE(first, second) << "two challenges within one second differ";
  EXPECT_EQ(Exec(atm_, "GetAuthenCodeData"), "||0||" + second + "||");

  // Every entry has its own state: a CAPI token answers GetServerAuth with a challenge.
  const std::string capi = LoadToken("CAPI");
  const std::optional<Challenge> capiChallenge = ParseChallenge(ReplyValue(Exec(capi, "GetServerAuth")));
  ASSERT_TRUE(capiChallenge);
  EXPECT_EQ(capiChallenge->h2, ServerDigest(kServerAuthCode, capiChallenge->h1));
  EXPECT_EQ(Exec(atm_, "GetAuthenCodeData"), "||0||" + second + "||");
}

TEST_F(ServerAuthTest, WithoutACodeInClearNoAnswerOpensTheGate) {
  // A stored code that does not decrypt leaves the code in clear empty; an
  // answer keyed with the empty code (HMAC pads keys with zero bytes, so
  // hexkey:00 is the empty key) must not count.
  ASSERT_TRUE(
      IniProfile(agent_.path() / "setting.ini").WriteString("SERVER_AUTH", "TAG_ServerAuthCode", "ZZ"));
  const Challenge challenge = Draw();
  EXPECT_EQ(challenge.h2, ServerDigest("", challenge.h1));
  const std::string answer = ServerAnswer("hexkey:00", challenge.h1, "|AUTHENRESPONSE|0|TRUST|");
  EXPECT_EQ(Exec(atm_, "CheckAuthenResponse", answer), "||0||3003||");
  EXPECT_EQ(Exec(atm_, "ReadSN"), "||0||3003||");
}

} // namespace
} // namespace ostral::test
