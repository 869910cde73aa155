/*
 * Runs the real agent on a virtual X display with a private session bus and checks both ways a
 * tray host can take its icon: embedding in trayer's X window, and registration with a
 * StatusNotifierItem watcher. The X side is read from the window tree of xwininfo and operated
 * with xdotool; the D-Bus side is read with gdbus. Hosts start before or after the agent and are
 * restarted under it, so most checks poll until the agent has caught up. The agent's log and the
 * watcher's record file tell how often something happened.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "tests/common/test_env.h"
#include "tests/desktop/desktop_env.h"

namespace ostral {
namespace {

using test::CountLines;

using test::AgentProcess;

// The search resumes one character after each hit, so overlapping matches count: "aa" occurs twice
// in "aaa". The tests use it with "\n" to count the lines of the record file.
size_t Occurrences(const std::string &text, const std::string &part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

// The real agent with a tray under Xvfb, on a private session bus.
class TrayHostTest : public testing::Test {
protected:
  void SetUp() override { test::ProvisionAgentDir(agentDir.path()); }

  // The system bus address leads nowhere, which keeps the machine's own logind out of the test.
  // QT_QPA_PLATFORM forces X11, where trayer can embed the icon, and LANG selects the Traditional
  // Chinese desktop.
  std::map<std::string, std::string> DesktopEnvironment() const {
    return {{"DISPLAY", display.display()},
            {"DBUS_SESSION_BUS_ADDRESS", sessionBus.address()},
            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system"},
            {"QT_QPA_PLATFORM", "xcb"},
            {"LANG", "zh_TW.UTF-8"}};
  }
  // The caller owns the panel: resetting the pointer stops trayer and waits for its end.
  std::unique_ptr<test::ChildProcess> StartTrayer(const char *log) {
    return std::make_unique<test::ChildProcess>(
        std::vector<std::string>{"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                                 "--width", "100", "--height", "32"},
        test::EnvironmentWith(DesktopEnvironment()), scratch.path() / log);
  }
  // Whether a window of the agent sits inside trayer's panel.
  bool EmbeddedInTrayer() const {
    // xwininfo indents a child deeper than its parent, so the lines after the panel that are
    // indented further are the windows inside it. With the panel at column 5, an agent window at
    // column 8 counts, while a line at column 5 or less ends the panel's subtree. Without a panel,
    // or without output, the result is false.
    const auto tree =
        test::RunProgram({"xwininfo", "-root", "-tree"}, test::EnvironmentWith(DesktopEnvironment())).output;
    std::istringstream lines(tree);
    size_t panelIndent = std::string::npos;
    for (std::string line; std::getline(lines, line);) {
      const size_t indent = line.find_first_not_of(' ');
      if (line.find("(\"panel\" \"trayer\")") != std::string::npos) {
        panelIndent = indent;
        continue;
      }
      if (panelIndent == std::string::npos || indent == std::string::npos)
        continue;
      if (indent <= panelIndent)
        panelIndent = std::string::npos;
      else if (line.find("(\"ostral45\" \"ostral45\")") != std::string::npos)
        return true;
    }
    return false;
  }
  // The centre of the agent's icon inside trayer, from the window tree.
  std::pair<int, int> IconCentre() const {
    // Groups 1 and 2 are the size, 3 and 4 the position on the whole screen, which xdotool needs;
    // the offsets within the parent are matched but not captured. "24x24+0+0  +900+4" gives 900 +
    // 12 = 912 and 4 + 12 = 16. No match gives {-1, -1}.
    const auto tree =
        test::RunProgram({"xwininfo", "-root", "-tree"}, test::EnvironmentWith(DesktopEnvironment())).output;
    static const std::regex icon(
        R"(\("ostral45" "ostral45"\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))");
    std::smatch match;
    if (!std::regex_search(tree, match, icon))
      return {-1, -1};
    return {std::stoi(match[3]) + std::stoi(match[1]) / 2, std::stoi(match[4]) + std::stoi(match[2]) / 2};
  }
  // The result is dropped; a click or key that misses shows up later, when the agent does not exit
  // as expected.
  void Xdotool(std::vector<std::string> args) const {
    args.insert(args.begin(), "xdotool");
    test::RunProgram(args, test::EnvironmentWith(DesktopEnvironment()));
  }
  test::CommandResult Bus(std::vector<std::string> args) const {
    args.insert(args.begin(), {"gdbus", "call", "--address", sessionBus.address()});
    return test::RunProgram(args, test::EnvironmentWith({}));
  }

  // The agent and the hosts are locals of the test bodies, so they are gone before the display and
  // the bus are torn down.
  test::TempDir agentDir;
  test::TempDir scratch;
  test::VirtualDisplay display;
  test::PrivateBus sessionBus;
};

// XEmbed: no tray at start (the agent serves and says the icon will come),
// the icon appears when trayer starts, and comes back when trayer restarts.
TEST_F(TrayHostTest, XEmbedIconComesWithTheTrayHostAndBackAfterItRestarts) {
  AgentProcess agent({.agentDir = agentDir.path(), .args = {}, .environment = DesktopEnvironment()});
  // The log line proves that the agent came up with no tray present, so the icon seen later must
  // come from its reaction to trayer.
  EXPECT_TRUE(test::WaitFor(
      [&] { return CountLines(test::ReadLogLines(agent.logFolder()), "圖示將在系統匣啟動後出現") == 1; }));
  EXPECT_EQ(CountLines(test::ReadLogLines(agent.logFolder()), "ERROR - 建立 TrayIcon 視窗失敗"), 1u);

  auto trayer = StartTrayer("trayer1.log");
  EXPECT_TRUE(test::WaitFor([&] { return EmbeddedInTrayer(); }));
  trayer.reset();
  // No polling here: reset returns after trayer has been collected, so its panel is no longer
  // expected in the tree.
  EXPECT_FALSE(EmbeddedInTrayer());
  trayer = StartTrayer("trayer2.log");
  EXPECT_TRUE(test::WaitFor([&] { return EmbeddedInTrayer(); }));
  EXPECT_TRUE(agent.Running()) << agent.Output();
  EXPECT_EQ(agent.Stop(), 0) << agent.Output();
}

// The other agent processes of this test's agent folder, by their environment.
std::vector<pid_t> AgentsOf(const std::filesystem::path &agentDir, pid_t except) {
  // Numeric names in /proc are processes. The name test comes first in the condition, so std::stoi
  // never sees a name such as "self".
  std::vector<pid_t> found;
  const std::string marker = "OSTRAL45_AGENT_DIR=" + agentDir.string();
  for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == except)
      continue;
    std::error_code error;
    // A process may end during the walk, or its link may be unreadable; the error code turns that
    // into a skip instead of an exception.
    const auto exe = std::filesystem::read_symlink(entry.path() / "exe", error);
    if (error || exe.filename() != "ostral45")
      continue;
    const std::string environment = test::ReadTextFile(entry.path() / "environ");
    std::istringstream entries(environment);
    // The entries of environ end in NUL. Comparing whole entries keeps a folder "/tmp/a" from
    // matching an agent of "/tmp/ab".
    for (std::string variable; std::getline(entries, variable, '\0');)
      if (variable == marker)
        found.push_back(std::stoi(name));
  }
  return found;
}

// Yes to the restart question ends this agent through the frame's
// destruction, and the program file starts again with no arguments; the new
// copy serves and shows its icon.
TEST_F(TrayHostTest, RestartFromTheMenuStartsTheProgramAgainWithNoArguments) {
  auto trayer = StartTrayer("trayer.log");
  AgentProcess agent(
      {.agentDir = agentDir.path(), .args = {"--started-by-test"}, .environment = DesktopEnvironment()});
  // The icon must be in the panel before its position is read, or the click would go elsewhere.
  ASSERT_TRUE(test::WaitFor([&] { return EmbeddedInTrayer(); }));
  const auto [x, y] = IconCentre();
  ASSERT_GE(x, 0);
  // Button 3 is the right button, which opens the icon's menu.
  Xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "3"});
  // Down skips separators, so four presses reach the fourth real entry, 重新啟動, and Return picks it.
  // The second Return accepts the default button of the question; the pauses give the menu and the
  // box time to appear.
  Xdotool({"sleep", "0.5", "key", "Down", "Down", "Down", "Down", "Return", "sleep", "0.8", "key", "Return"});
  EXPECT_EQ(agent.WaitForExit(15000), 0) << agent.Output();

  std::vector<pid_t> restarted;
  // The assignment inside the condition keeps the last list found, which the lines below use.
  ASSERT_TRUE(test::WaitFor([&] { return !(restarted = AgentsOf(agentDir.path(), agent.pid())).empty(); }));
  ASSERT_EQ(restarted.size(), 1u);
  const std::string commandLine = test::ReadTextFile("/proc/" + std::to_string(restarted[0]) + "/cmdline");
  // Each argument in cmdline ends in NUL, so the path plus a single NUL means that
  // "--started-by-test" was not passed on.
  EXPECT_EQ(commandLine, std::string(OSTRAL45_BIN_DIR "/ostral45") + '\0');
  // Both copies write to the log of the same agent folder: one start line from the first and one
  // from its successor.
  EXPECT_TRUE(test::WaitFor([&] {
    return CountLines(test::ReadLogLines(agent.logFolder()), "https 服務已經啟動, port = (int)") == 2;
  }));
  EXPECT_TRUE(test::WaitFor([&] { return EmbeddedInTrayer(); }));

  ::kill(restarted[0], SIGTERM);
  // The new copy is not a child of the test, so waitpid cannot be used; signal 0 delivers nothing
  // and fails once the process is gone.
  EXPECT_TRUE(test::WaitFor([&] { return ::kill(restarted[0], 0) != 0; }));
  const auto lines = test::ReadLogLines(agent.logFolder());
  // The first agent's stop at the restart and the new copy's stop on SIGTERM.
  EXPECT_EQ(CountLines(lines, "sslServer 服務已停止"), 2u);
}

// StatusNotifierItem: a watcher of the tests' own takes the item; its tip
// and menu are read back over D-Bus, and a restarted watcher gets the item
// again.
TEST_F(TrayHostTest, StatusNotifierItemHasTheTipAndMenuAndComesBackToARestartedWatcher) {
  const auto record = scratch.path() / "registered";
  const std::vector<std::string> watcherArgs{
      "/usr/bin/python3", OSTRAL45_SOURCE_DIR "/tests/desktop/sni_watcher.py", record.string()};
  auto watcher = std::make_unique<test::ChildProcess>(
      watcherArgs, test::EnvironmentWith(DesktopEnvironment()), scratch.path() / "watcher1.log");
  // The watcher must own its name before the agent starts, so that the item is registered at
  // start-up; the last test covers the opposite order.
  ASSERT_TRUE(test::WaitFor([&] {
    return Bus({"--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method",
                "org.freedesktop.DBus.NameHasOwner", "org.kde.StatusNotifierWatcher"})
               .output.find("true") != std::string::npos;
  }));

  AgentProcess agent({.agentDir = agentDir.path(), .args = {}, .environment = DesktopEnvironment()});
  ASSERT_TRUE(test::WaitFor([&] { return Occurrences(test::ReadTextFile(record), "\n") == 1; }));
  // The record line starts with the item's bus name, ended by a space; it is the destination of
  // the calls below.
  const std::string item = test::ReadTextFile(record).substr(0, test::ReadTextFile(record).find(' '));

  const auto tip = Bus({"--dest", item, "--object-path", "/StatusNotifierItem", "--method",
                        "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "ToolTip"});
  EXPECT_NE(tip.output.find("'Ostral45-MORVOstral45 - 版本 :1.0.0.1'"), std::string::npos) << tip.output;

  const auto menuPath = Bus({"--dest", item, "--object-path", "/StatusNotifierItem", "--method",
                             "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "Menu"});
  // Cuts the object path out of the printed reply, from the first slash up to the closing quote:
  // "'/MenuBar'" gives "/MenuBar".
  const std::string path = menuPath.output.substr(menuPath.output.find('/'),
                                                  menuPath.output.find('\'', menuPath.output.find('/')) -
                                                      menuPath.output.find('/'));
  // "--" ends the options, so that -1 is taken as an argument. 0 is the root of the menu, -1 asks
  // for all levels and the empty list for all properties.
  const auto layout = Bus({"--dest", item, "--object-path", path, "--method",
                           "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"})
                          .output;
  std::vector<std::string> entries;
  // Walks the printed property maps from "{'" to "}". The marker "'label': <'" is 11 characters
  // long, so {'label': <'結束'>} yields 結束. A map with neither a label nor the separator type, as
  // the root may have, adds nothing.
  for (size_t at = layout.find("{'"); at != std::string::npos; at = layout.find("{'", at + 1)) {
    const size_t end = layout.find('}', at);
    const std::string properties = layout.substr(at, end - at);
    const size_t label = properties.find("'label': <'");
    if (properties.find("'type': <'separator'>") != std::string::npos)
      entries.push_back("-");
    else if (label != std::string::npos)
      entries.push_back(properties.substr(label + 11, properties.find("'>", label) - label - 11));
  }
  const std::vector<std::string> expected{"自訂選項 ...", "顯示執行記錄", "版本說明", "-", "重新啟動", "-",
                                          "結束"};
  EXPECT_EQ(entries, expected) << layout;

  watcher.reset();
  watcher = std::make_unique<test::ChildProcess>(watcherArgs, test::EnvironmentWith(DesktopEnvironment()),
                                                 scratch.path() / "watcher2.log");
  // The new watcher is given the same record file, so the second registration brings the total to
  // two.
  EXPECT_TRUE(test::WaitFor([&] { return Occurrences(test::ReadTextFile(record), "\n") == 2; }));
  EXPECT_EQ(agent.Stop(), 0) << agent.Output();
}

// The log line shows that the agent found no host at start; the watcher is started after that, so
// its one record line comes from a late registration.
TEST_F(TrayHostTest, AStatusNotifierHostThatStartsAfterTheAgentGetsTheIcon) {
  AgentProcess agent({.agentDir = agentDir.path(), .args = {}, .environment = DesktopEnvironment()});
  EXPECT_TRUE(test::WaitFor(
      [&] { return CountLines(test::ReadLogLines(agent.logFolder()), "圖示將在系統匣啟動後出現") == 1; }));
  const auto record = scratch.path() / "registered";
  test::ChildProcess watcher(
      {"/usr/bin/python3", OSTRAL45_SOURCE_DIR "/tests/desktop/sni_watcher.py", record.string()},
      test::EnvironmentWith(DesktopEnvironment()), scratch.path() / "watcher.log");
  EXPECT_TRUE(test::WaitFor([&] { return Occurrences(test::ReadTextFile(record), "\n") == 1; }));
  EXPECT_EQ(agent.Stop(), 0) << agent.Output();
}

} // namespace
} // namespace ostral
