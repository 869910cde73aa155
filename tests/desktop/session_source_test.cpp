#include <gtest/gtest.h>

#include <algorithm>

#include "tests/common/test_env.h"
#include "tests/common/tls_probe.h"
#include "tests/desktop/desktop_env.h"

namespace ostral {
namespace {

using test::CountLines;

using test::AgentProcess;

// Matched literally against the agent's log, so rewording the message there changes the counts
// here.
constexpr char kLockText[] = "收到 OnSessionChange(WTS_SESSION_LOCK) 指令, 準備進行切換使用者";
constexpr char kUnlockText[] = "收到 OnSessionChange(WTS_SESSION_UNLOCK) 指令, 已經完成切換使用者";
// Ends in c7, the session id that SetUp adds to the mock and the first test passes in
// XDG_SESSION_ID.
constexpr char kSessionPath[] = "/org/freedesktop/login1/session/c7";

// logind (python-dbusmock's template) on a bus standing in for the system
// bus, a screen saver on a private session bus, and the agent between them.
class SessionSourceTest : public testing::Test {
protected:
  // Order matters: a mock can be called once it owns its name on the bus, and the session must
  // exist before an agent looks for it. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    test::ProvisionAgentDir(agentDir.path());
    logind = Mock({"--system", "--template", "logind"}, "logind.log");
    screenSaver =
        Mock({"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver"},
             "screensaver.log");
    ASSERT_TRUE(WaitForName(systemBus, "org.freedesktop.login1"));
    ASSERT_TRUE(WaitForName(sessionBus, "org.freedesktop.ScreenSaver"));
    ASSERT_EQ(Call(systemBus, "org.freedesktop.login1", "/org/freedesktop/login1",
                   {"org.freedesktop.DBus.Mock.AddSession", "c7", "seat0", "1000", "tester", "true"})
                  .status,
              0);
  }

  // Both mocks get both bus addresses; "--system" in the arguments puts the logind one on the
  // system bus, and without it dbusmock uses the session bus.
  std::unique_ptr<test::ChildProcess> Mock(std::vector<std::string> args, const char *log) {
    args.insert(args.begin(), {"/usr/bin/python3", "-m", "dbusmock"});
    return std::make_unique<test::ChildProcess>(args, test::EnvironmentWith(BusEnvironment()),
                                                scratch.path() / log);
  }
  std::map<std::string, std::string> BusEnvironment() const {
    return {{"DBUS_SYSTEM_BUS_ADDRESS", systemBus.address()},
            {"DBUS_SESSION_BUS_ADDRESS", sessionBus.address()}};
  }
  // The first element of methodAndArgs is the full method name and the rest are its arguments,
  // because they are appended straight after "--method".
  static test::CommandResult Call(const test::PrivateBus &bus, const std::string &destination,
                                  const std::string &path, std::vector<std::string> methodAndArgs) {
    std::vector<std::string> argv{"gdbus",     "call",          "--address", bus.address(), "--dest",
                                  destination, "--object-path", path,        "--method"};
    argv.insert(argv.end(), methodAndArgs.begin(), methodAndArgs.end());
    return test::RunProgram(argv, test::EnvironmentWith({}));
  }
  // The question goes to the bus daemon itself, which can answer before the mock is up. gdbus
  // prints "(true,)" once the name has an owner; a failed call prints no such answer and is tried
  // again.
  static bool WaitForName(const test::PrivateBus &bus, const std::string &name) {
    return test::WaitFor([&] {
      return Call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                  {"org.freedesktop.DBus.NameHasOwner", name})
                 .output.find("true") != std::string::npos;
    });
  }
  // Sends whichever session method it is given, Unlock as well as Lock. A failed ASSERT leaves
  // this helper but not the calling test, which is still marked as failed.
  void LockSession(const char *method) {
    ASSERT_EQ(Call(systemBus, "org.freedesktop.login1", kSessionPath, {method}).status, 0);
  }
  // Opens a new TLS connection at each call and drops it at once, so the answer reflects the port
  // at that moment.
  static bool Serving(int port) { return test::TlsConnection(port).ok(); }

  // Members are destroyed in reverse order: the mocks stop first, then the buses they are
  // connected to, then the folders that hold the logs.
  test::TempDir agentDir;
  test::TempDir scratch;
  test::PrivateBus systemBus;
  test::PrivateBus sessionBus;
  std::unique_ptr<test::ChildProcess> logind;
  std::unique_ptr<test::ChildProcess> screenSaver;
};

TEST_F(SessionSourceTest, LogindLockRefusesConnectionsAndUnlockServesTheSamePortAgain) {
  auto environment = BusEnvironment();
  environment["XDG_SESSION_ID"] = "c7";
  AgentProcess agent({.agentDir = agentDir.path(), .environment = environment});
  const int port = agent.port();

  LockSession("org.freedesktop.login1.Session.Lock");
  EXPECT_TRUE(test::WaitFor([&] { return !Serving(port); }));
  LockSession("org.freedesktop.login1.Session.Unlock");
  EXPECT_TRUE(test::WaitFor([&] { return Serving(port); }));

  // The locker's hint and the screen saver report the same lock.
  LockSession("org.freedesktop.login1.Session.Lock");
  ASSERT_EQ(Call(systemBus, "org.freedesktop.login1", kSessionPath,
                 {"org.freedesktop.login1.Session.SetLockedHint", "true"})
                .status,
            0);
  ASSERT_EQ(Call(sessionBus, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                 {"org.freedesktop.DBus.Mock.EmitSignal", "org.freedesktop.ScreenSaver", "ActiveChanged", "b",
                  "[<true>]"})
                .status,
            0);
  // The first lock logged one line; the second round adds one each for the Lock signal, the locked
  // hint and the screen saver, so 1 + 3 = 4. Waiting for the fourth makes sure all three reports
  // have arrived before the port is tested.
  EXPECT_TRUE(
      test::WaitFor([&] { return CountLines(test::ReadLogLines(agent.logFolder()), kLockText) == 4; }));
  EXPECT_FALSE(Serving(port));
  ASSERT_EQ(Call(sessionBus, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                 {"org.freedesktop.DBus.Mock.EmitSignal", "org.freedesktop.ScreenSaver", "ActiveChanged", "b",
                  "[<false>]"})
                .status,
            0);
  EXPECT_TRUE(test::WaitFor([&] { return Serving(port); }));

  EXPECT_EQ(agent.Stop(), 0);
  const auto lines = test::ReadLogLines(agent.logFolder());
  // One unlock came from logind and the other from the screen saver.
  EXPECT_EQ(CountLines(lines, kUnlockText), 2u);
  // Four lock reports but two stops: further reports of a lock already in force must not stop the
  // service again.
  EXPECT_EQ(CountLines(lines, "準備停止 sslServer 服務"), 2u);
  EXPECT_EQ(CountLines(lines, "準備啟動 sslServer 服務"), 2u);
  // The start at launch plus one after each unlock, all on the same port.
  EXPECT_EQ(CountLines(lines, "https 服務已經啟動, port = (int)" + std::to_string(port)), 3u);
  EXPECT_EQ(CountLines(lines, "無法接收工作階段鎖定通知"), 0u);
}

// Without XDG_SESSION_ID the session is the one logind gives for the pid;
// the mock answers that call with an error, which is logged once.
TEST_F(SessionSourceTest, ASessionThatCannotBeFoundIsLoggedOnceAndTheAgentServes) {
  auto environment = BusEnvironment();
  environment["XDG_SESSION_ID"] = "";
  AgentProcess agent({.agentDir = agentDir.path(), .environment = environment});
  EXPECT_EQ(agent.Stop(), 0);
  // The text breaks off after the source's name, so the reason that follows may vary.
  EXPECT_EQ(CountLines(test::ReadLogLines(agent.logFolder()), "無法接收工作階段鎖定通知 = systemd-logind: "),
            1u);
}

// The socket paths do not exist, so connecting to either bus fails, and the empty display
// variables leave the agent no desktop.
TEST(SessionSources, MissingBusesAreLoggedOnceEachAndTheAgentServesWithoutADisplay) {
  test::TempDir agentDir;
  test::ProvisionAgentDir(agentDir.path());
  AgentProcess agent({.agentDir = agentDir.path(),
                      .environment = {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system"},
                                      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/session"},
                                      {"DISPLAY", ""},
                                      {"WAYLAND_DISPLAY", ""}}});
  EXPECT_EQ(agent.Stop(), 0);
  const auto lines = test::ReadLogLines(agent.logFolder());
  EXPECT_EQ(CountLines(lines, "DEBUG - 無法接收工作階段鎖定通知 = systemd-logind: system bus unreachable"),
            1u);
  EXPECT_EQ(CountLines(lines, "DEBUG - 無法接收工作階段鎖定通知 = screen saver: session bus unreachable"),
            1u);
  // The total equals the two exact lines above, so a repeat with a different reason would be
  // noticed too.
  EXPECT_EQ(CountLines(lines, "無法接收工作階段鎖定通知"), 2u);
}

TEST(SessionSources, ATrayWantedWithoutADisplayEndsWithOneErrorLine) {
  test::TempDir agentDir;
  test::ProvisionAgentDir(agentDir.path());
  AgentProcess agent({.agentDir = agentDir.path(),
                      .args = {},
                      .environment = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}},
                      .waitUntilServing = false});
  // The agent is expected to give up by itself, hence waitUntilServing is off and the exit status
  // must be 1.
  EXPECT_EQ(agent.WaitForExit(15000), 1);
  const auto lines = test::ReadLogLines(agent.logFolder());
  // Being fatal, this also guards the access to lines[0].
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ERROR - 無法連線到桌面顯示, 無法建立系統匣圖示; 沒有桌面時請以 NOTRAY 參數啟動"),
            std::string::npos);
  EXPECT_NE(agent.Output().find("NOTRAY"), std::string::npos);
}

} // namespace
} // namespace ostral
