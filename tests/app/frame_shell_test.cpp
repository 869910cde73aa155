#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <deque>
#include <thread>

#include "app/desktop_texts.h"
#include "app/log_lines.h"
#include "app/main_frame.h"
#include "app/restart_launcher.h"
#include "support/ini_profile.h"
#include "support/text.h"
#include "tests/common/core_application.h"
#include "tests/common/test_env.h"
#include "tests/common/tls_probe.h"
#include "web/listener.h"

namespace ostral {
namespace {

using test::CountLines;

void EnsureApplication() {
  test::EnsureCoreApplication();
}

struct FakeTray : TrayIcon {
  FakeTray(std::u16string tip, bool shown) : tip_(std::move(tip)), shown_(shown) {}
  bool Shown() const override { return shown_; }
  std::u16string Tip() const override { return tip_; }
  std::u16string tip_;
  bool shown_;
};

struct FakeLogWindow : LogWindowStandIn {
  explicit FakeLogWindow(int &shows) : shows_(shows) {}
  void ShowWindow() override { ++shows_; }
  int &shows_;
};

struct FakeSource : SessionEventSource {
  void Start(Handler handler) override { handler_ = std::move(handler); }
  Handler handler_;
};

// A desktop whose questions are answered from a list and whose actions are
// counted.
struct FakeShell : FrameShell, ConfirmationPrompt {
  std::unique_ptr<LogWindow> CreateLogWindow() override { return std::make_unique<FakeLogWindow>(logShows); }
  std::unique_ptr<TrayIcon> CreateTrayIcon(const std::u16string &tip, const std::filesystem::path &iconFile,
                                           CommandHandler onCommand) override {
    trayIconFile = iconFile;
    trayCommand = std::move(onCommand);
    return std::make_unique<FakeTray>(tip, trayHostPresent);
  }
  std::vector<std::unique_ptr<SessionEventSource>> CreateSessionSources(LogWriter &) override {
    std::vector<std::unique_ptr<SessionEventSource>> made;
    for (int i = 0; i < 2; ++i) {
      auto source = std::make_unique<FakeSource>();
      sources.push_back(source.get());
      made.push_back(std::move(source));
    }
    return made;
  }
  ConfirmationPrompt &Prompt() override { return *this; }
  bool AskYesNo(const std::string &caption, const std::string &text) override {
    questions.emplace_back(caption, text);
    const bool yes = answers.front();
    answers.pop_front();
    return yes;
  }
  void RequestRestart() override { restartRequested = true; }
  void CloseFrame() override { ++closes; }

  std::deque<bool> answers;
  std::vector<std::pair<std::string, std::string>> questions;
  std::vector<FakeSource *> sources;
  std::filesystem::path trayIconFile;
  CommandHandler trayCommand;
  bool trayHostPresent = true;
  bool restartRequested = false;
  int closes = 0;
  int logShows = 0;
};

const std::string kRestartQuestion =
    "注意 !\n執行中網頁(或程式), 將無法繼續作業, 需要重新進入網頁, 才能繼續, 確定要重新啟動嗎?";
const std::string kExitQuestion = "注意 !\n執行中網頁(或程式), 將無法作業, 確定要結束嗎?";

class FrameShellTest : public testing::Test {
protected:
  void SetUp() override {
    EnsureApplication();
    test::ProvisionAgentDir(agentDir());
    basePort = test::FindFreePortRange(3);
    settings().WriteString("Agent", "port", std::to_string(basePort));
  }
  std::filesystem::path agentDir() const { return root.path() / "agent"; }
  IniProfile settings() const { return IniProfile(agentDir() / "setting.ini"); }
  std::unique_ptr<CMainFrame> MakeFrame(bool tray = true, LocaleFacts locale = {"en_US", true}) {
    return std::make_unique<CMainFrame>(tray, CMainFrame::Environment{.agentDir = agentDir(),
                                                                      .logFolder = root.path() / "Ostral",
                                                                      .shell = &shell,
                                                                      .locale = [locale] { return locale; }});
  }
  std::vector<std::string> Lines() const { return test::ReadLogLines(root.path() / "Ostral"); }

  test::TempDir root;
  FakeShell shell;
  int basePort = 0;
};

TEST_F(FrameShellTest, RestartAndExitAskTheirQuestionAndActOnlyOnYes) {
  struct Case {
    int command;
    bool yes;
    std::string caption;
    std::string text;
    bool restart;
    int closes;
  };
  const Case cases[] = {
      {kCommandRestart, true, "重新啟動", kRestartQuestion, true, 1},
      {kCommandRestart, false, "重新啟動", kRestartQuestion, false, 0},
      {kCommandExit, true, "結束", kExitQuestion, false, 1},
      {kCommandExit, false, "結束", kExitQuestion, false, 0},
  };
  for (const auto &c : cases) {
    shell = FakeShell{};
    shell.answers = {c.yes};
    auto frame = MakeFrame();
    ASSERT_EQ(frame->OnCreate(), 0);
    EXPECT_TRUE(frame->OnCommand(c.command));
    ASSERT_EQ(shell.questions.size(), 1u);
    EXPECT_EQ(shell.questions[0].first, c.caption);
    EXPECT_EQ(shell.questions[0].second, c.text);
    EXPECT_EQ(shell.restartRequested, c.restart) << c.command << " " << c.yes;
    EXPECT_EQ(shell.closes, c.closes) << c.command << " " << c.yes;
    EXPECT_TRUE(frame->listener().IsRunning());
  }
}

TEST_F(FrameShellTest, NoToRestartThenYesToExitEndsWithoutRestart) {
  shell.answers = {false, true};
  auto frame = MakeFrame();
  ASSERT_EQ(frame->OnCreate(), 0);
  // The tray's menu reaches the frame through the handler it was given.
  EXPECT_TRUE(shell.trayCommand(kCommandRestart));
  EXPECT_TRUE(shell.trayCommand(kCommandExit));
  EXPECT_FALSE(shell.restartRequested);
  EXPECT_EQ(shell.closes, 1);
}

TEST_F(FrameShellTest, ShowLogShowsTheWindowAndOptionsAndAboutAreNotTheFrames) {
  auto frame = MakeFrame();
  ASSERT_EQ(frame->OnCreate(), 0);
  EXPECT_TRUE(frame->OnCommand(kCommandShowLog));
  EXPECT_EQ(shell.logShows, 1);
  EXPECT_FALSE(frame->OnCommand(kCommandOptions));
  EXPECT_FALSE(frame->OnCommand(kCommandAbout));
  EXPECT_TRUE(shell.questions.empty());
  EXPECT_EQ(shell.trayIconFile, agentDir() / "icon.ico");
}

TEST_F(FrameShellTest, TheLogWindowReceivesEveryLineFromCreationOn) {
  auto frame = MakeFrame();
  ASSERT_EQ(frame->OnCreate(), 0);
  const std::string shown = Utf16ToUtf8(frame->logWindow()->Text());
  for (const char *text : {"DEBUG - Ostral45 = test_app\r\n", "DEBUG - https 服務已經啟動, port = (int)",
                           "DEBUG - 啟動 timer 檢查, 間隔(分鐘) = (int)30\r\n"})
    EXPECT_NE(shown.find(text), std::string::npos) << text;
}

TEST_F(FrameShellTest, TrayTipFollowsTheLocaleAndDropsQuestionMarks) {
  settings().WriteString("ToolTip", "toolTipPrefix", "中介?程式 - 版本:");
  settings().WriteString("verInfo", "verInfo", "Agent?");
  settings().WriteString("StringFileInfo", "ProductVersion", "2.3?.4");
  const std::pair<LocaleFacts, std::u16string> cases[] = {
      {{"zh_TW", true}, u"中介程式 - 版本:2.3.4"},    {{"ZH-tw", true}, u"中介程式 - 版本:2.3.4"},
      {{"zh_TW", false}, u"Agent - Version : 2.3.4"}, {{"zh_CN", true}, u"Agent - Version : 2.3.4"},
      {{"en_US", true}, u"Agent - Version : 2.3.4"},
  };
  for (const auto &[locale, tip] : cases) {
    auto frame = MakeFrame(true, locale);
    ASSERT_EQ(frame->OnCreate(), 0);
    EXPECT_EQ(frame->trayIcon()->Tip(), tip) << locale.name << " " << locale.utf8;
  }
}

TEST(DesktopTexts, DefaultSettingsGiveTheseTipsAndAboutLines) {
  AgentSettings settings;
  settings.productVersion = "1.0.0.1";
  settings.toolTipPrefix = "Ostral45-MORVOstral45 - 版本 : ";
  settings.verInfo = "Ostral45 ";
  EXPECT_EQ(TrayTipText(settings, {"zh_TW", true}), "Ostral45-MORVOstral45 - 版本 : 1.0.0.1");
  EXPECT_EQ(TrayTipText(settings, {"en_GB", true}), "Ostral45  - Version : 1.0.0.1");
  EXPECT_EQ(AboutVersionText(settings, {"zh_TW", true}), "Ostral45 1.0.0.1");
  EXPECT_EQ(AboutVersionText(settings, {"zh-tw", false}), "Versin: 1.0.0.1");
  EXPECT_EQ(AboutVersionText(settings, {"de_DE", true}), "Versin: 1.0.0.1");
}

TEST(DesktopTexts, TheTipIsCutTo127UnitsWithoutSplittingACharacter) {
  const std::u16string a127(127, u'a');
  const std::pair<std::u16string, std::u16string> cases[] = {
      {a127, a127},
      {a127 + u"b", a127},
      {std::u16string(126, u'a') + u"\U0001F600", std::u16string(126, u'a')},
      {std::u16string(125, u'a') + u"\U0001F600" + u"z", std::u16string(125, u'a') + u"\U0001F600"},
      {u"短", u"短"},
  };
  for (const auto &[tip, cut] : cases)
    EXPECT_EQ(CutTrayTip(tip), cut) << tip.size();
}

TEST(DesktopTexts, SystemLocaleReadsTheCharacterSetOfTheDecidingVariable) {
  struct Case {
    const char *lcAll;
    const char *lang;
    bool utf8;
  };
  const Case cases[] = {
      {nullptr, "zh_TW.UTF-8", true}, {nullptr, "zh_TW.utf8", true}, {nullptr, "zh_TW", false},
      {"C", "zh_TW.UTF-8", false},    {"zh_TW.UTF-8@x", "C", true},
  };
  for (const auto &c : cases) {
    test::ScopedEnv all("LC_ALL", c.lcAll ? std::optional<std::string>(c.lcAll) : std::nullopt);
    test::ScopedEnv ctype("LC_CTYPE", std::nullopt);
    test::ScopedEnv lang("LANG", c.lang);
    EXPECT_EQ(SystemLocale().utf8, c.utf8) << (c.lcAll ? c.lcAll : "-") << " " << c.lang;
  }
}

TEST_F(FrameShellTest, WithoutATrayHostTheAgentServesAndSaysTheIconWillCome) {
  shell.trayHostPresent = false;
  auto frame = MakeFrame();
  ASSERT_EQ(frame->OnCreate(), 0);
  EXPECT_TRUE(frame->listener().IsRunning());
  const auto lines = Lines();
  EXPECT_EQ(CountLines(lines, "ERROR - 建立 TrayIcon 視窗失敗"), 1u);
  EXPECT_EQ(CountLines(lines, "DEBUG - 找不到系統匣, 圖示將在系統匣啟動後出現"), 1u);
}

TEST_F(FrameShellTest, NotrayMakesNoIconAndLogsNothingAboutOne) {
  auto frame = MakeFrame(false);
  ASSERT_EQ(frame->OnCreate(), 0);
  EXPECT_EQ(frame->trayIcon(), nullptr);
  EXPECT_EQ(CountLines(Lines(), "TrayIcon"), 0u);
}

// Logind and a screen saver may both report one lock: each report logs,
// the listener stops and starts once, on the same port.
TEST_F(FrameShellTest, TwoSourcesReportingOneLockStopOnceAndUnlockServesTheSamePort) {
  auto frame = MakeFrame();
  ASSERT_EQ(frame->OnCreate(), 0);
  ASSERT_EQ(shell.sources.size(), 2u);
  const int port = frame->listener().ActivePort();
  for (auto *source : shell.sources)
    source->handler_(kSessionLock);
  EXPECT_FALSE(frame->listener().IsRunning());
  EXPECT_FALSE(test::TlsConnection(port).ok());
  for (auto *source : shell.sources)
    source->handler_(kSessionUnlock);
  EXPECT_TRUE(frame->listener().IsRunning());
  EXPECT_EQ(frame->listener().ActivePort(), port);
  EXPECT_TRUE(test::TlsConnection(port).ok());

  const auto lines = Lines();
  EXPECT_EQ(CountLines(lines, "收到 OnSessionChange(WTS_SESSION_LOCK) 指令, 準備進行切換使用者"), 2u);
  EXPECT_EQ(CountLines(lines, "收到 OnSessionChange(WTS_SESSION_UNLOCK) 指令, 已經完成切換使用者"), 2u);
  EXPECT_EQ(CountLines(lines, "準備停止 sslServer 服務"), 1u);
  EXPECT_EQ(CountLines(lines, "準備啟動 sslServer 服務"), 1u);
}

// The new copy is the program file itself with no arguments, even from a
// folder whose name has a blank, and it does not inherit the agent's blocked
// termination signals.
TEST(DetachedRestartLauncher, StartsTheProgramWithNoArgumentsAndNoShell) {
  test::TempDir folder;
  const auto dir = folder.path() / "with blank";
  std::filesystem::create_directories(dir);
  const auto program = dir / "agent copy";
  const auto record = folder.path() / "record";
  test::WriteTextFile(
      program, "#!/bin/sh\nprintf '%s|%s|%s' \"$#\" \"$0\" \"$(grep ^SigBlk: /proc/$$/status)\" > '" +
                   record.string() + ".tmp'\nmv '" + record.string() + ".tmp' '" + record.string() + "'\n");
  ::chmod(program.c_str(), 0700);

  sigset_t termination, previous;
  sigemptyset(&termination);
  sigaddset(&termination, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &termination, &previous);
  DetachedRestartLauncher launcher;
  const bool started = launcher.StartProgram(program);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_TRUE(started);
  for (int i = 0; i < 200 && !std::filesystem::exists(record); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(test::ReadTextFile(record), "0|" + program.string() + "|SigBlk:\t0000000000000000");
}

} // namespace
} // namespace ostral
