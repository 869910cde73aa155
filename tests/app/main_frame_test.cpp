#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>

#include "app/main_frame.h"
#include "support/ini_profile.h"
#include "tests/common/test_env.h"
#include "web/listener.h"

namespace ostral {
namespace {

void EnsureApplication() {
  static int argc = 1;
  static char name[] = "test_app";
  static char *argv[] = {name, nullptr};
  static QCoreApplication application(argc, argv);
}

size_t CountLines(const std::vector<std::string> &lines, const std::string &text) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string &line) {
    return line.find(text) != std::string::npos;
  }));
}

class MainFrameTest : public testing::Test {
protected:
  void SetUp() override {
    EnsureApplication();
    test::ProvisionAgentDir(root.path() / "agent");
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

TEST_F(MainFrameTest, WithAllThreePortsTakenCreationFails) {
  test::PortBlocker a(basePort), b(basePort + 1), c(basePort + 2);
  auto frame = MakeFrame();
  EXPECT_EQ(frame->OnCreate(), -1);
  EXPECT_EQ(CountLines(Lines(), "ERROR - https 服務啟動失敗"), 1u);
}

} // namespace
} // namespace ostral
