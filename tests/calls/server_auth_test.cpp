// Server authentication against answers made the way a bank server makes
// them: with the openssl command line, never with the agent's own code.
#include <gtest/gtest.h>

#include <optional>

#include "support/ini_profile.h"
#include "support/settings.h"
#include "tests/calls/calls_fixture.h"
#include "tests/common/server_answer.h"

namespace ostral::test {
namespace {

// With -r, openssl dgst prints the digest, a space and the input's name, so the cut leaves the hex
// digits. Text without a space or line end comes back whole, because find_first_of then gives
// npos.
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
  // printf %s adds no line end, so exactly code, hyphen and h1 are hashed. The text sits between
  // single quotes in a shell command, so neither argument may contain one. openssl prints
  // lower-case hex, while h2 is compared in upper case.
  return Upper(FirstWord(RunCommand("printf %s '" + code + "-" + h1 + "' | openssl dgst -sha256 -r").output));
}

// The key option has the form key:TEXT or hexkey:HEX. An empty result is reported here because the
// agent refuses an empty answer too, and a test that expects a refusal would then pass for the
// wrong reason.
std::string ServerAnswer(const std::string &hmacKeyOption, const std::string &h1,
                         const std::string &plaintext) {
  const std::string answer = MakeServerAnswer(hmacKeyOption, h1, plaintext);
  EXPECT_FALSE(answer.empty());
  return answer;
}

std::string CodeKey() {
  return std::string("key:") + kServerAuthCode;
}

class ServerAuthTest : public CallCenterTest {
protected:
  // Both modules must be in the folder before the manifest is signed for them, and the token is
  // loaded last, once the manifest exists.
  void SetUp() override {
    AddModule("ZELCATM.dll");
    AddModule("ZELCCapiATL.dll");
    agent_.SignManifest({"ZELCATM.dll", "ZELCCapiATL.dll"});
    atm_ = LoadToken("ZELCATM.dll");
  }

  // Asks the ATM service for a new challenge and splits it into h1 and h2. A reply that does not
  // parse is recorded as a failure and gives an empty challenge, so the caller goes on without
  // reading an empty optional.
  ServerChallenge Draw(const std::string &method = "GetServerCode") {
    const std::string code = ReplyValue(Exec(atm_, method));
    const std::optional<ServerChallenge> challenge = ParseServerChallenge(code);
    EXPECT_TRUE(challenge) << code;
    return challenge.value_or(ServerChallenge{});
  }

  std::string atm_;
};

// Follows ReadSN through the gate's states: 3001 while no answer has been checked, the module's
// own 4242 once CheckAuthenResponse accepts one, 3003 after a refused check, and 3001 again after
// a new draw.
TEST_F(ServerAuthTest, AtmGateOpensForOneFreshServerAnswer) {
  EXPECT_EQ(Exec(atm_, "ReadSN"), "||0||3001||");
  EXPECT_NE(Exec(atm_, "GetVersion"), "||0||3001||") << "the version names pass the gate";
  EXPECT_EQ(Exec(atm_, "GetServerAuth"), "||0||0||");

  const ServerChallenge challenge = Draw();
  EXPECT_EQ(challenge.h2, ServerDigest(kServerAuthCode, challenge.h1))
      << "the server can check the agent's code";
  const std::string answer = ServerAnswer(CodeKey(), challenge.h1, "|AUTHENRESPONSE|0|TRUST|20261230|ok");

  // VerifyServerResponse does not spend the challenge: the same answer is still accepted by
  // CheckAuthenResponse below.
  EXPECT_EQ(Exec(atm_, "VerifyServerResponse", answer), "||0||0||");
  EXPECT_EQ(Exec(atm_, "ReadSN"), "||0||3001||") << "verifying alone opens nothing";
  EXPECT_EQ(Exec(atm_, "CheckAuthenResponse", answer), "||0||0||");
  EXPECT_EQ(Exec(atm_, "ReadSN"), "||0||4242||");
  EXPECT_EQ(Exec(atm_, "GetAuthenState"), "||0||0||");

  // The answer was used up: replaying it is refused and closes the gate.
  EXPECT_EQ(Exec(atm_, "CheckAuthenResponse", answer), "||0||3003||");
  EXPECT_EQ(Exec(atm_, "ReadSN"), "||0||3003||");

  // A new challenge puts the service back to "not authenticated".
  const ServerChallenge next = Draw();
  EXPECT_EQ(Exec(atm_, "ReadSN"), "||0||3001||");
  EXPECT_EQ(Exec(atm_, "CheckAuthenResponse", ServerAnswer(CodeKey(), next.h1, "|AUTHENRESPONSE|0|TRUST|")),
            "||0||0||")
      << "the bare prefix is enough";
}

// Each case spoils one property of an otherwise acceptable answer, or sends something that is no
// answer. The lambdas get both the current and an older challenge, because an answer can be built
// only after its challenge is drawn.
TEST_F(ServerAuthTest, RefusedAnswersLeaveTheGateClosed) {
  struct Case {
    const char *what;
    std::function<std::string(const ServerChallenge &current, const ServerChallenge &older)> answer;
  };
  const ServerChallenge older = Draw();
  const std::vector<Case> cases{
      {"empty", [](const ServerChallenge &, const ServerChallenge &) { return std::string(); }},
      {"not hex", [](const ServerChallenge &, const ServerChallenge &) { return std::string("zz11"); }},
      {"odd hex",
       [](const ServerChallenge &c, const ServerChallenge &) {
         // Dropping the first digit leaves an odd number of hex digits, which cannot be paired
         // into bytes.
         return ServerAnswer(CodeKey(), c.h1, "|AUTHENRESPONSE|0|TRUST|").substr(1);
       }},
      {"last block cut",
       [](const ServerChallenge &c, const ServerChallenge &) {
         const std::string whole = ServerAnswer(CodeKey(), c.h1, "|AUTHENRESPONSE|0|TRUST|more text");
         // Sixteen hex digits are eight bytes, so what remains is still an even number of digits
         // and differs from the odd case above. The plaintext runs nine characters past the
         // accepted prefix.
         return whole.substr(0, whole.size() - 16);
       }},
      {"other verdict",
       [](const ServerChallenge &c, const ServerChallenge &) {
         return ServerAnswer(CodeKey(), c.h1, "|AUTHENRESPONSE|1|TRUST|");
       }},
      {"another code",
       [](const ServerChallenge &c, const ServerChallenge &) {
         return ServerAnswer("key:NOT-THE-CODE", c.h1, "|AUTHENRESPONSE|0|TRUST|");
       }},
      {"older challenge",
       [](const ServerChallenge &, const ServerChallenge &o) {
         // The code and the plaintext are right; only h1 belongs to a challenge that a later Draw
         // has replaced.
         return ServerAnswer(CodeKey(), o.h1, "|AUTHENRESPONSE|0|TRUST|");
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Every case needs its own draw, since the check at the end of the previous one used up the
    // challenge. The draw also puts ReadSN back to 3001, so the 3003 expected below comes from
    // this case and not from the one before.
    const ServerChallenge current = Draw();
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
  const ServerChallenge challenge = Draw();
  // Built before the wrong guess, from the genuine challenge, so its refusal afterwards can come
  // only from the challenge being spent. GetAuthenCodeData then shows nothing pending.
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
  // The pending challenge is the latest one drawn; the second has replaced the first.
  EXPECT_EQ(Exec(atm_, "GetAuthenCodeData"), "||0||" + second + "||");

  // Every entry has its own state: a CAPI token answers GetServerAuth with a challenge.
  const std::string capi = LoadToken("CAPI");
  const std::optional<ServerChallenge> capiChallenge =
      ParseServerChallenge(ReplyValue(Exec(capi, "GetServerAuth")));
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
  const ServerChallenge challenge = Draw();
  // With an empty code the hashed text is just the hyphen and h1. A challenge is still drawn, so
  // the refusal has to come from the check of the answer.
  EXPECT_EQ(challenge.h2, ServerDigest("", challenge.h1));
  const std::string answer = ServerAnswer("hexkey:00", challenge.h1, "|AUTHENRESPONSE|0|TRUST|");
  EXPECT_EQ(Exec(atm_, "CheckAuthenResponse", answer), "||0||3003||");
  EXPECT_EQ(Exec(atm_, "ReadSN"), "||0||3003||");
}

// An installation whose code was never set (provisioned without one, so the
// public default is stored, or with an empty code stored) draws challenges
// but takes no answer, whichever origin the page has.
TEST_F(ServerAuthTest, AFreshInstallationOpensTheGateForNoPage) {
  const IniProfile settings(agent_.path() / "setting.ini");
  const struct {
    const char *installation;
    std::string stored; // empty: the key is absent
    // Also the code expected in the challenge's h2, so the answer is keyed with the very code the
    // agent used and a mismatch of keys cannot explain the refusal.
    std::string code;   // the code a page would key its answer with
  } cases[] = {
      {"provisioned without a code", "", "QMZR58E2-9D41-4C07-B3F6"},
      {"the default stored again", EncryptServerAuthCode(agent_.path(), "QMZR58E2-9D41-4C07-B3F6"),
       "QMZR58E2-9D41-4C07-B3F6"},
      {"an empty code stored", EncryptServerAuthCode(agent_.path(), ""), ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.installation);
    const std::string text = ReadTextFile(settings.path());
    // The entry must be present and followed by a line end: if either search failed, the last
    // substr would start at npos and throw.
    const size_t line = text.find("TAG_ServerAuthCode=");
    ASSERT_NE(line, std::string::npos);
    // Replaces just this entry and keeps the text on both sides. When stored is empty the name
    // goes too and a blank line remains, which makes the key absent instead of present without a
    // value.
    WriteTextFile(settings.path(), text.substr(0, line) +
                                       (c.stored.empty() ? "" : "TAG_ServerAuthCode=" + c.stored) +
                                       text.substr(text.find('\n', line)));
    for (const char *origin : {kPageOrigin, "https://evil.example", "null", ""}) {
      SCOPED_TRACE(origin);
      // The token is loaded anew for each origin, and the calls below pass that same origin, so
      // each origin starts with a service of its own and no earlier refusal.
      const std::string atm = LoadToken("ZELCATM.dll", origin);
      const ServerChallenge challenge =
          ParseServerChallenge(ReplyValue(Exec(atm, "GetServerCode", "", origin)))
              .value_or(ServerChallenge{});
      EXPECT_EQ(challenge.h2, ServerDigest(c.code, challenge.h1));
      const std::string key = c.code.empty() ? "hexkey:00" : "key:" + c.code;
      EXPECT_EQ(Exec(atm, "CheckAuthenResponse", ServerAnswer(key, challenge.h1, "|AUTHENRESPONSE|0|TRUST|"),
                     origin),
                "||0||3003||");
      EXPECT_EQ(Exec(atm, "ReadSN", "", origin), "||0||3003||");
    }
  }
}

} // namespace
} // namespace ostral::test
