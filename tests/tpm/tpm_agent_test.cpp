#include <gtest/gtest.h>

#include <sys/stat.h>

#include "modules/tpm/tpm_key_service.h"
#include "support/ini_profile.h"
#include "tests/common/agent_folder.h"
#include "tests/common/test_env.h"
#include "tests/tpm/software_tpm.h"
#include "tests/tpm/tpm_checks.h"

namespace ostral {
namespace {

using test::AgentProcess;

// A page holding one TPM service of a running agent.
class TpmPage {
public:
  explicit TpmPage(const AgentProcess &agent) : client_(test::MakeClient(agent.port(), agent.agentDir())) {
    const std::string reply = Post({{"InitDLL", "TPM"}});
    token_ = Value(reply);
    EXPECT_FALSE(token_.empty()) << reply;
  }

  std::string Call(const std::string &function, const std::string &param1 = "") {
    return Post({{"DLLToken", token_}, {"ExecMethod", function}, {"Param1", param1}});
  }

  // The value of a "||0||value||" reply; empty for any other.
  static std::string Value(const std::string &reply) {
    const std::string prefix = "||0||";
    if (reply.rfind(prefix, 0) != 0 || reply.size() < prefix.size() + 2)
      return {};
    return reply.substr(prefix.size(), reply.size() - prefix.size() - 2);
  }

private:
  std::string Post(const httplib::Params &params) {
    const auto answer = client_->Post("/ZELC", params);
    return answer ? answer->body : "no answer";
  }

  std::unique_ptr<httplib::SSLClient> client_;
  std::string token_;
};

constexpr char kKeyName[] = "device-key_1";

class TpmAgentTest : public testing::Test {
protected:
  void SetUp() override {
    if (test::ManifestPrivateKey().empty())
      GTEST_SKIP() << "this build embeds a release manifest key";
    // A manifest that lists no file sends the loader to the publisher check,
    // which needs a module file; one listed and verified file passes.
    folder.AddFile("ZELCTPM.dll", "verified by the manifest");
    folder.SignManifest({"ZELCTPM.dll"});
    Setting(kKeyStoreFolderKey, keys.path().string());
  }

  void Setting(const char *key, const std::string &value) const {
    IniProfile(folder.path() / "setting.ini").WriteString(kTpmSettingsSection, key, value);
  }

  // Selects the key, signs text and has the openssl command check the
  // signature with the public key the page read; returns that public key.
  static std::string SelectSignAndVerify(TpmPage &page, const std::string &text) {
    EXPECT_EQ(page.Call("selectSigner", kKeyName), "||0||0||");
    const std::string publicKey = TpmPage::Value(page.Call("getPubKey"));
    const std::vector<uint8_t> der = test::Base64Bytes(publicKey);
    EXPECT_EQ(der.size(), 91u) << publicKey;
    EXPECT_EQ(page.Call("sign", text), "||0||0||");
    const std::string signature = TpmPage::Value(page.Call("getsignature"));
    const auto verdict = test::VerifyWithOpenssl(der, test::Base64Bytes(signature), text);
    EXPECT_TRUE(verdict.verified()) << signature << "\n" << verdict.output;
    return publicKey;
  }

  // A new agent on the same folder finds the key of the store and signs with it.
  void ExpectSameKeyAfterAgentRestart(const std::string &provider, const std::string &publicKey) const {
    AgentProcess restarted({.agentDir = folder.path()});
    TpmPage page(restarted);
    EXPECT_EQ(page.Call("setProvider", provider), "||0||0||");
    EXPECT_EQ(SelectSignAndVerify(page, "after the restart"), publicKey);
  }

  test::AgentFolder folder;
  test::TempDir keys;
};

TEST_F(TpmAgentTest, SoftwareKeySignsVerifiablyAndSurvivesAnAgentRestart) {
  std::string publicKey;
  {
    AgentProcess agent({.agentDir = folder.path()});
    TpmPage page(agent);
    EXPECT_EQ(page.Call("setProvider", "0"), "||0||1001||"); // the TPM is not allowed by default
    EXPECT_EQ(page.Call("sign", "early"), "||0||2005||");
    EXPECT_EQ(page.Call("setProvider", "1"), "||0||0||");
    EXPECT_EQ(page.Call("genECCKey", kKeyName), "||0||0||");
    EXPECT_EQ(page.Call("genECCKey", kKeyName), "||0||0||");
    publicKey = SelectSignAndVerify(page, "pay 100 to 帳號 42 & more=1");
    EXPECT_EQ(agent.Stop(), 0);
    EXPECT_NE(agent.Output().find("Existing key deleted\n"), std::string::npos);
  }
  struct stat info {};
  ASSERT_EQ(::stat((keys.path() / "software" / (std::string(kKeyName) + ".pem")).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  ExpectSameKeyAfterAgentRestart("1", publicKey);
}

TEST_F(TpmAgentTest, TpmKeySignsVerifiablyAfterTheTpmRestarted) {
  test::SoftwareTpm tpm;
  ASSERT_TRUE(tpm.Start());
  Setting(kPlatformAllowedKey, "1");
  Setting(kTctiKey, tpm.tcti());
  std::string publicKey;
  {
    AgentProcess agent({.agentDir = folder.path()});
    TpmPage page(agent);
    EXPECT_EQ(page.Call("setProvider", ""), "||0||0||"); // empty is 0: the TPM
    EXPECT_EQ(page.Call("genECCKey", kKeyName), "||0||0||");
    EXPECT_EQ(test::ReadTextFile(keys.path() / "tpm" / (std::string(kKeyName) + ".tss2"))
                  .rfind("-----BEGIN TSS2 PRIVATE KEY-----", 0),
              0u);

    ASSERT_TRUE(tpm.Restart());
    publicKey = SelectSignAndVerify(page, "signed by the TPM");

    // The two stores keep their keys apart.
    EXPECT_EQ(page.Call("setProvider", "1"), "||0||0||");
    EXPECT_EQ(page.Call("selectSigner", kKeyName), "||0||2005||");
  }
  ASSERT_TRUE(tpm.Restart());
  ExpectSameKeyAfterAgentRestart("0", publicKey);
}

TEST_F(TpmAgentTest, TpmThatCannotBeReachedIsAnsweredAndTheAgentServesOn) {
  const test::SoftwareTpm tpm; // never started: nothing answers on its port
  Setting(kPlatformAllowedKey, "1");
  Setting(kTctiKey, tpm.tcti());
  AgentProcess agent({.agentDir = folder.path()});
  TpmPage page(agent);
  EXPECT_EQ(page.Call("setProvider", "0"), "||0||2003||");
  EXPECT_EQ(page.Call("genECCKey", kKeyName), "||0||2004||");
  EXPECT_EQ(page.Call("setProvider", "1"), "||0||0||");
  EXPECT_EQ(page.Call("genECCKey", kKeyName), "||0||0||");
  EXPECT_EQ(agent.Stop(), 0);
  EXPECT_TRUE(
      test::HasLine(test::ReadLogLines(agent.logFolder()), "ERROR - Microsoft Platform Crypto Provider: "));
}

} // namespace
} // namespace ostral
