#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "app/main_frame.h"
#include "support/ini_profile.h"
#include "tests/common/core_application.h"
#include "tests/common/test_env.h"
#include "web/listener.h"

namespace ostral {
namespace {

using test::CountLines;

void EnsureApplication() {
  test::EnsureCoreApplication();
}

// The log's lines without their time stamps.
std::vector<std::string> Texts(const std::vector<std::string> &lines) {
  std::vector<std::string> texts;
  for (const auto &line : lines)
    texts.push_back(line.substr(line.find("] ") + 2));
  return texts;
}

// What window creation logs before its listener outcome, in order.
std::vector<std::string> CreationLines(const std::string &portLine) {
  std::vector<std::string> lines{"DEBUG - Ostral45 = test_app", "DEBUG - 版號 = 1.0.0.1",
                                 std::string("DEBUG - IsProcessElevated() Token是否正常 = (int)") +
                                     (::geteuid() == 0 ? "1" : "0")};
  if (!portLine.empty())
    lines.push_back(portLine);
  lines.push_back("DEBUG - 設定元件 DLL 檢察 Timeout 時間(分鐘) = (int)600");
  lines.push_back("DEBUG - 啟動 timer 檢查, 間隔(分鐘) = (int)30");
  return lines;
}

class MainFrameTest : public testing::Test {
protected:
  void SetUp() override {
    EnsureApplication();
    test::ProvisionAgentDir(root.path() / "agent", {"--server-auth-code", "FRAME-TEST-CODE"});
    basePort = test::FindFreePortRange(3);
    IniProfile(root.path() / "agent" / "setting.ini").WriteString("Agent", "port", std::to_string(basePort));
  }
  std::unique_ptr<CMainFrame> MakeFrame() {
    return std::make_unique<CMainFrame>(false, CMainFrame::Environment{root.path() / "agent", logFolder()});
  }
  std::filesystem::path logFolder() const { return root.path() / "Ostral"; }
  std::vector<std::string> Lines() const { return test::ReadLogLines(logFolder()); }

  test::TempDir root;
  int basePort = 0;
};

TEST_F(MainFrameTest, LockStopsOnceAndUnlockComesBackOnTheFirstFreePort) {
  auto frame = MakeFrame();
  ASSERT_EQ(frame->OnCreate(), 0);
  EXPECT_EQ(frame->listener().ActivePort(), basePort);

  frame->OnSessionChange(kSessionLock);
  frame->OnSessionChange(kSessionLock);
  EXPECT_FALSE(frame->listener().IsRunning());
  auto lines = Lines();
  EXPECT_EQ(CountLines(lines, "DEBUG - 收到 OnSessionChange(WTS_SESSION_LOCK) 指令, 準備進行切換使用者"), 2u);
  EXPECT_EQ(CountLines(lines, "DEBUG - 準備停止 sslServer 服務"), 1u);
  EXPECT_EQ(CountLines(lines, "DEBUG - SSL 服務模式 : TRUE"), 1u);
  EXPECT_EQ(CountLines(lines, "DEBUG - SSL 服務模式 : FALSE"), 1u);

  {
    test::PortBlocker other(basePort);
    frame->OnSessionChange(kSessionUnlock);
    EXPECT_TRUE(frame->listener().IsRunning());
    EXPECT_EQ(frame->listener().ActivePort(), basePort + 1);
  }
  frame->OnSessionChange(kSessionUnlock);
  frame->OnSessionChange(3);
  lines = Lines();
  EXPECT_EQ(CountLines(lines, "DEBUG - 準備啟動 sslServer 服務"), 1u);
  EXPECT_EQ(CountLines(lines, "https 服務已經啟動, port = (int)" + std::to_string(basePort + 1)), 1u);

  // After a stop the agent's own port is free again at once.
  frame->OnSessionChange(kSessionLock);
  frame->OnSessionChange(kSessionUnlock);
  EXPECT_EQ(frame->listener().ActivePort(), basePort);

  frame.reset();
  EXPECT_EQ(CountLines(Lines(), "DEBUG - sslServer 服務已停止"), 3u);
}

TEST_F(MainFrameTest, CreationAndShutdownLogTheirLinesInOrder) {
  auto frame = MakeFrame();
  ASSERT_EQ(frame->OnCreate(), 0);
  frame.reset();
  auto expected = CreationLines("DEBUG - https 服務已經啟動, port = (int)" + std::to_string(basePort));
  expected.push_back("DEBUG - sslServer 服務已停止");
  EXPECT_EQ(Texts(Lines()), expected);
}

TEST_F(MainFrameTest, WithAllThreePortsTakenCreationFails) {
  test::PortBlocker a(basePort), b(basePort + 1), c(basePort + 2);
  auto frame = MakeFrame();
  EXPECT_EQ(frame->OnCreate(), -1);
  auto expected = CreationLines("");
  expected.push_back("ERROR - https 服務啟動失敗");
  EXPECT_EQ(Texts(Lines()), expected);
}

// Waits (bounded) until a line holding text is logged.
bool WaitForLine(const std::filesystem::path &logFolder, const std::string &text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (CountLines(test::ReadLogLines(logFolder), text) == 0) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST_F(MainFrameTest, EveryConstructionMakesTheUsersBrowsersTrustTheAgent) {
  const auto home = root.path() / "home";
  std::filesystem::create_directories(home / ".mozilla/firefox/p");
  test::WriteTextFile(home / ".mozilla/firefox/profiles.ini", "[Profile0]\nIsRelative=1\nPath=p\n");
  const CMainFrame::Environment environment{root.path() / "agent", logFolder(), SystemTicks(), home};
  const std::string chromiumDone = "DEBUG - 匯入 Chromium 憑證資料庫成功 = " + (home / ".pki/nssdb").string();

  auto frame = std::make_unique<CMainFrame>(false, environment);
  ASSERT_EQ(frame->OnCreate(), 0);
  ASSERT_TRUE(WaitForLine(logFolder(), chromiumDone));
  frame.reset();
  const auto lines = Lines();
  EXPECT_EQ(
      CountLines(lines, "DEBUG - 匯入 Firefox 憑證資料庫成功 = " + (home / ".mozilla/firefox/p").string()),
      1u);
  EXPECT_EQ(CountLines(lines, "DEBUG - 建立 Firefox 例外清單檔 cert_override.txt 檔"), 1u);
  EXPECT_TRUE(std::filesystem::exists(home / ".mozilla/firefox/p/cert_override.txt"));

  // The next start finds everything in place and says nothing about it.
  frame = std::make_unique<CMainFrame>(false, environment);
  ASSERT_EQ(frame->OnCreate(), 0);
  frame.reset();
  EXPECT_EQ(Texts(Lines()).size(), Texts(lines).size() + CreationLines("x").size() + 1);
}

TEST_F(MainFrameTest, AnInstallationWithoutItsOwnServerCodeSaysSoAtStart) {
  test::TempDir fresh;
  test::ProvisionAgentDir(fresh.path());
  IniProfile(fresh.path() / "setting.ini").WriteString("Agent", "port", std::to_string(basePort));
  auto frame = std::make_unique<CMainFrame>(false, CMainFrame::Environment{fresh.path(), logFolder()});
  ASSERT_EQ(frame->OnCreate(), 0);
  frame.reset();
  EXPECT_EQ(
      CountLines(Lines(), "ERROR - server authorisation code not set: no server answer will be accepted"),
      1u);
}

// A port no listener can start from serves from the default port and says
// which setting it set aside. (Whether 46100 is free here does not matter.)
TEST_F(MainFrameTest, APortSettingOutside1To65533ServesFromTheDefaultPort) {
  for (const char *setting : {"abc", "0", "65534"}) {
    SCOPED_TRACE(setting);
    IniProfile(root.path() / "agent" / "setting.ini").WriteString("Agent", "port", setting);
    auto frame = MakeFrame();
    EXPECT_EQ(frame->basePort(), 46100);
    frame->OnCreate();
    EXPECT_NE(frame->listener().ActivePort(), 0);
    frame.reset();
    EXPECT_EQ(CountLines(Lines(), std::string("ERROR - port setting \"") + setting +
                                      "\" is not a port from 1 to 65533: serving from port 46100"),
              1u);
  }
}

} // namespace
} // namespace ostral
