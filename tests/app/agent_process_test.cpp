/*
 * Runs the agent as a separate process on temporary folders and checks it from outside, by its
 * HTTP answers, log files, exit code and printed output. A test prepares an agent folder, changes
 * the one thing it is about, and starts an AgentProcess on it. Where the log is read, the agent
 * has been stopped or has exited first, so that its last lines are there too.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "support/ini_profile.h"
#include "tests/common/agent_folder.h"
#include "tests/common/test_env.h"

namespace ostral {
namespace {

using test::AgentProcess;

// Looks for text anywhere within a line, so a caller can leave the changing part open: "port =
// (int)" matches whatever port follows.
bool HasLine(const std::vector<std::string> &lines, const std::string &text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string &line) { return line.find(text) != std::string::npos; });
}

// GoogleTest makes a new fixture object for each test, so every test gets its own freshly
// provisioned folder and sees no settings written by another.
class AgentProcessTest : public testing::Test {
protected:
  void SetUp() override { test::ProvisionAgentDir(agentDir.path()); }
  test::TempDir agentDir;
};

TEST_F(AgentProcessTest, ServesLogsAndWritesEverySettingThenStopsInOrder) {
  AgentProcess agent({.agentDir = agentDir.path()});
  auto client = test::MakeClient(agent.port(), agentDir.path());
  // The body has neither InitDLL nor DLLToken. The error is carried in the answer's text, while
  // the HTTP status stays 200.
  auto answer = client->Post("/ZELC", "x=1", "application/x-www-form-urlencoded");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "||-1||CGI內容錯誤||");
  EXPECT_EQ(answer->get_header_value("Content-Type"), "text/plain; charset=utf-8");

  const IniProfile settings(agentDir.path() / "setting.ini");
  for (const auto &[section, key] : test::kWrittenBackKeys)
    EXPECT_TRUE(settings.ReadString(section, key)) << section << "/" << key;

  // The line about the stopped service is among those expected below, so the agent has to be
  // stopped before the log is read.
  EXPECT_EQ(agent.Stop(), 0);
  const auto lines = test::ReadLogLines(agent.logFolder());
  for (const char *text :
       {"DEBUG - Ostral45 = ostral45", "DEBUG - 版號 = 1.0.0.1",
        "DEBUG - IsProcessElevated() Token是否正常 = (int)", "DEBUG - https 服務已經啟動, port = (int)",
        "DEBUG - 設定元件 DLL 檢察 Timeout 時間(分鐘) = (int)600",
        "DEBUG - 啟動 timer 檢查, 間隔(分鐘) = (int)30", "https Request begin",
        "DEBUG - sslServer 服務已停止"})
    EXPECT_TRUE(HasLine(lines, text)) << text;
}

// The caps an installation sets bound a running agent: the day's log stops
// at its limit with one line saying so, and a page past its number of
// services loses its least recently used one while it keeps being served.
TEST(AgentCaps, TheDayLogAndAnOriginsServicesStayWithinTheirSettings) {
  // Without a private key the manifest below could not be signed, so the test is skipped and not
  // failed.
  if (test::ManifestPrivateKey().empty())
    GTEST_SKIP() << "this build embeds a release manifest key";
  test::AgentFolder folder;
  folder.AddFile("ZELCTPM.dll", "verified by the manifest");
  folder.SignManifest({"ZELCTPM.dll"});
  // The caps go into setting.ini before the agent starts, so they hold from its first request.
  const IniProfile settings(folder.path() / "setting.ini");
  settings.WriteString("Log", "MaxBytesPerDay", "60000");
  settings.WriteString("Agent", "MaxServicesPerOrigin", "2");
  AgentProcess agent({.agentDir = folder.path()});
  auto client = test::MakeClient(agent.port(), folder.path());
  const auto call = [&client](const std::string &body) {
    const auto answer = client->Post("/ZELC", body, "application/x-www-form-urlencoded");
    return answer ? answer->body : std::string("no answer");
  };
  const auto token = [&call] {
    const std::string reply = call("InitDLL=TPM");
    // A good reply has the form "||0||token||": five characters stand before the token and two
    // after it, seven in all.
    return reply.substr(5, reply.size() - 7);
  };
  const std::string first = token();
  const std::string second = token();
  // This use makes second the least recently used of the two services, so the third token() pushes
  // out second. Without it, first would be the one to go.
  call("DLLToken=" + first + "&ExecMethod=GetVersion");
  token();
  EXPECT_EQ(call("DLLToken=" + second + "&ExecMethod=GetVersion"),
            "||-1||沒有找到指定的 DllToken, 無法執行||");
  // The oldest service still answers, which shows that the choice goes by last use and not by age.
  EXPECT_EQ(call("DLLToken=" + first + "&ExecMethod=GetVersion"), "||0||1.0.0.1||");

  // 200 bodies of 502 bytes make 100400 bytes, well past the cap of 60000.
  for (int i = 0; i < 200; ++i)
    call("x=" + std::string(500, 'a'));
  // A full log must not keep the agent from answering.
  EXPECT_EQ(call("x=1"), "||-1||CGI內容錯誤||");
  EXPECT_EQ(agent.Stop(), 0);
  // Adds up all files in the log folder, so the cap is checked against everything written there
  // and not against one file.
  uintmax_t total = 0;
  for (const auto &entry : std::filesystem::directory_iterator(agent.logFolder()))
    total += entry.file_size();
  const auto lines = test::ReadLogLines(agent.logFolder());
  const auto full = std::count_if(lines.begin(), lines.end(), [](const std::string &line) {
    return line.find("ERROR - log full: 60000 bytes today ([Log] MaxBytesPerDay)") != std::string::npos;
  });
  EXPECT_EQ(full, 1);
  // The notice must also be the last line: nothing more is logged after it, not even by the stop.
  EXPECT_TRUE(lines.back().find("log full") != std::string::npos) << lines.back();
  // The 200 bytes above the cap leave room for the notice itself.
  EXPECT_LE(total, 60000u + 200);
}

TEST_F(AgentProcessTest, OneInstancePerProgramFileName) {
  AgentProcess first({.agentDir = agentDir.path()});
  // The second start gets the first one's runtime folder, so that it can find the running copy.
  const std::map<std::string, std::string> sameRuntime{{"XDG_RUNTIME_DIR", first.runtimeDir().string()}};
  AgentProcess second({.agentDir = agentDir.path(), .environment = sameRuntime, .waitUntilServing = false});
  // A second start ends with 0, unlike a failed start, which ends with 1. It never serves, hence
  // waitUntilServing is off.
  EXPECT_EQ(second.WaitForExit(10000), 0);

  // The same program under another file name runs beside it.
  test::TempDir copyDir;
  const auto copy = copyDir.path() / "ostral45-second";
  std::filesystem::copy_file(std::filesystem::path(OSTRAL45_BIN_DIR) / "ostral45", copy);
  test::TempDir otherAgent;
  test::ProvisionAgentDir(otherAgent.path());
  // beside still shares the runtime folder with first, so a separate one is not what lets it run.
  AgentProcess beside({.agentDir = otherAgent.path(), .program = copy, .environment = sameRuntime});
  EXPECT_TRUE(beside.Running());
  EXPECT_TRUE(first.Running());
}

// Only a running copy ends a second start: a runtime folder that does not
// exist must not make the agent end silently as if it were one.
TEST_F(AgentProcessTest, WithoutARuntimeFolderTheAgentStillServes) {
  // A path inside a new folder, never created here, is sure not to exist.
  test::TempDir scratch;
  AgentProcess agent({.agentDir = agentDir.path(),
                      .environment = {{"XDG_RUNTIME_DIR", (scratch.path() / "absent").string()}}});
  EXPECT_TRUE(agent.Running());
  EXPECT_EQ(agent.Stop(), 0);
}

TEST_F(AgentProcessTest, WithoutCertificateOrKeyTheAgentDoesNotStart) {
  const std::pair<const char *, const char *> cases[] = {
      {"resources/localhost-cert.der", "ERROR - 資源檔(IDR_LOCAL_CERT)不存在 !"},
      {"resources/localhost-key.der", "ERROR - 資源檔(IDR_LOCAL_KEY)不存在 !"},
  };
  for (const auto &[file, line] : cases) {
    // Each case starts from a complete folder, so just one file is missing and the error line can
    // be tied to it.
    test::TempDir dir;
    test::ProvisionAgentDir(dir.path());
    std::filesystem::remove(dir.path() / file);
    AgentProcess agent({.agentDir = dir.path(), .waitUntilServing = false});
    EXPECT_EQ(agent.WaitForExit(15000), 1) << file;
    const auto lines = test::ReadLogLines(agent.logFolder());
    EXPECT_TRUE(HasLine(lines, line)) << file;
    EXPECT_TRUE(HasLine(lines, "ERROR - https 服務啟動失敗")) << file;
    // Said where the agent was started as well, with the log to read.
    EXPECT_NE(agent.Output().find("ERROR - https 服務啟動失敗"), std::string::npos) << agent.Output();
    EXPECT_NE(agent.Output().find("log: " + agent.logFolder().string()), std::string::npos) << agent.Output();
  }
}

} // namespace
} // namespace ostral
