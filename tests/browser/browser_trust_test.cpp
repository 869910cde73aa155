#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>
#include <tuple>

#include "support/browser_trust.h"
#include "tests/common/agent_folder.h"
#include "tests/common/headless_browser.h"
#include "tests/common/test_env.h"

namespace ostral::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kReportWait = 90s;
constexpr char kReportFailed[] = "failed: ";
// Another site's override, in the form Firefox writes: it must outlive the
// agent's install and remove.
constexpr char kForeignOverride[] =
    "example.org:443:\tOID.2.16.840.1.101.3.4.2.1\t"
    "0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:"
    "B5:C6:D7:E8:F9\t\n";

// Loads a TPM service and asks for its version, as a bank's page would, and
// posts what came back (or how the fetch failed) to the test's server.
std::string CallingPage(int agentPort) {
  return R"(<!doctype html><meta charset="utf-8"><title>agent call</title><script>
const agent = "https://localhost:)" +
         std::to_string(agentPort) + R"(/ZELC";
async function call(fields) {
  const response = await fetch(agent, { method: "POST", body: new URLSearchParams(fields) });
  return await response.text();
}
(async () => {
  let report;
  try {
    const init = await call({ InitDLL: "TPM" });
    const version = await call({ DLLToken: init.split("||")[2], ExecMethod: "GetVersion" });
    report = init + "\n" + version;
  } catch (error) {
    report = ")" +
         std::string(kReportFailed) +
         R"(" + error;
  }
  await fetch("/report", { method: "POST", body: report });
})();
</script>)";
}

bool WaitForLogLine(const fs::path &logFolder, const std::string &text) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto &line : ReadLogLines(logFolder))
      if (line.find(text) != std::string::npos)
        return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The leaf the agent serves with: the P-256 one ostral45-provision makes, or
// the RSA-2048 one that earlier installations still hold.
enum class Leaf { P256, Rsa2048 };

class BrowserTrustEndToEnd : public testing::TestWithParam<std::tuple<BrowserKind, Leaf>> {
protected:
  void SetUp() override {
    if (!BrowserInstalled(browser()))
      GTEST_SKIP() << BrowserName(browser()) << " is not installed (scripts/install-deps installs it)";
    if (ManifestPrivateKey().empty())
      GTEST_SKIP() << "this build embeds a release manifest key";
    // Before the manifest is signed, whose digest prefix is the certificate's:
    // an agent serving any other leaf could not load the TPM service.
    if (std::get<Leaf>(GetParam()) == Leaf::Rsa2048)
      InstallRsaCertificateSet(folder.path());
    // The built-in TPM service loads once its listed file is verified.
    folder.AddFile("ZELCTPM.dll", "verified by the manifest");
    folder.SignManifest({"ZELCTPM.dll"});
    if (browser() == BrowserKind::Firefox) {
      std::string output;
      ASSERT_TRUE(CreateFirefoxProfile(home.path(), profile(), &output)) << output;
    }
  }

  BrowserKind browser() const { return std::get<BrowserKind>(GetParam()); }
  fs::path profile() const { return home.path() / "profiles" / "agent-test"; }

  // What the page reported from one visit by a fresh browser process.
  std::string Visit(int agentPort) {
    ReportServer site;
    site.AddPage("/", CallingPage(agentPort));
    HeadlessBrowser visitor({browser(), home.path(), site.Url("/"), profile()});
    const auto report = site.WaitForReport(kReportWait);
    return report ? *report : "no report; the browser printed:\n" + visitor.Output();
  }

  static void ExpectServed(const std::string &report) {
    static const std::regex served(R"(\|\|0\|\|\d+\|\|\n\|\|0\|\|1\.0\.0\.1\|\|)");
    EXPECT_TRUE(std::regex_match(report, served)) << report;
  }

  static void ExpectRefused(const std::string &report) {
    EXPECT_TRUE(report.starts_with(kReportFailed)) << report;
  }

  AgentFolder folder;
  TempDir home;
};

TEST_P(BrowserTrustEndToEnd, PagesReachTheAgentOnlyWhileTheBrowserTrustsIt) {
  {
    // An agent that never set up this home's browsers.
    AgentProcess untrusted({.agentDir = folder.path()});
    ExpectRefused(Visit(untrusted.port()));
  }

  const fs::path overrides = profile() / kOverrideFileName;
  if (browser() == BrowserKind::Firefox)
    WriteTextFile(overrides, kForeignOverride);
  AgentProcess agent({.agentDir = folder.path(), .environment = {{"HOME", home.path().string()}}});
  ASSERT_TRUE(WaitForLogLine(agent.logFolder(), "匯入 Chromium 憑證資料庫成功"));
  ExpectServed(Visit(agent.port()));

  const CommandResult removed =
      RunCommand("HOME='" + home.path().string() + "' '" OSTRAL45_BIN_DIR "/ostral45-trust' remove '" +
                 folder.path().string() + "'");
  ASSERT_EQ(removed.status, 0) << removed.output;
  ExpectRefused(Visit(agent.port()));

  if (browser() == BrowserKind::Firefox) {
    const std::string left = ReadTextFile(overrides);
    EXPECT_NE(left.find(kForeignOverride), std::string::npos) << left;
    EXPECT_EQ(left.find("localhost:"), std::string::npos) << left;
  }
}

// The override entries by themselves, with no CA in the profile: Firefox
// takes the agent's certificate for localhost on their strength alone.
class FirefoxOverrides : public BrowserTrustEndToEnd {};

TEST_P(FirefoxOverrides, AcceptTheAgentsCertificateByThemselves) {
  AgentProcess agent({.agentDir = folder.path()});
  const auto subject = LoadTrustSubject(folder.path(), agent.basePort());
  ASSERT_TRUE(subject);
  const CommandRunner noCertutil = [](const std::vector<std::string> &) { return CommandOutcome{}; };
  const TrustLog quiet{[](std::string_view) {}, [](std::string_view, std::string_view) {},
                       [](std::string_view) {}};
  ASSERT_TRUE(InstallFirefoxTrust({home.path(), *subject, noCertutil, quiet}));
  ASSERT_NE(RunCommand("certutil -L -n ZELC_SSLCA -d 'sql:" + profile().string() + "'").status, 0);
  ExpectServed(Visit(agent.port()));
}

std::string SetupName(const testing::TestParamInfo<std::tuple<BrowserKind, Leaf>> &info) {
  const auto [browser, leaf] = info.param;
  return std::string(browser == BrowserKind::Firefox ? "Firefox" : "Chromium") +
         (leaf == Leaf::P256 ? "_P256Leaf" : "_Rsa2048Leaf");
}

INSTANTIATE_TEST_SUITE_P(Browsers, BrowserTrustEndToEnd,
                         testing::Combine(testing::Values(BrowserKind::Firefox, BrowserKind::Chromium),
                                          testing::Values(Leaf::P256, Leaf::Rsa2048)),
                         SetupName);
INSTANTIATE_TEST_SUITE_P(Firefox, FirefoxOverrides,
                         testing::Combine(testing::Values(BrowserKind::Firefox),
                                          testing::Values(Leaf::P256, Leaf::Rsa2048)),
                         SetupName);

} // namespace
} // namespace ostral::test
