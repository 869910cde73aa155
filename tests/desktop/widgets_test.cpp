/*
 * Exercises the agent's widgets inside the test process on Qt's offscreen platform: the log
 * window, the tray menu, the about box, the icon and the question box. No event loop runs in the
 * background, so the tests process events themselves where a widget depends on a timer or a queued
 * call. Modal boxes are answered by a zero timer set beforehand, which fires in the box's own
 * loop. For the log window's text a separate LogLines, fed by plain serial calls, supplies the
 * expected result.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>

#include <atomic>
#include <thread>

#include <QImage>
#include <QMessageBox>
#include <QTimer>

#include "app/desktop/about_dlg.h"
#include "app/desktop/message_box.h"
#include "app/desktop/ostral45_app.h"
#include "app/desktop/show_log_dialog.h"
#include "app/desktop/system_tray.h"
#include "app/log_lines.h"
#include "tests/common/test_env.h"

namespace ostral {
namespace {

// The widgets without a display: Qt's offscreen platform.
void EnsureApplication() {
  // QApplication keeps references to argc and argv for as long as it lives, so these are static as
  // well. A process may have one application, and the static local builds it at the first call.
  static int argc = 1;
  static char name[] = "test_desktop";
  static char *argv[] = {name, nullptr};
  // Must come before the constructor, which picks the platform.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication application(argc, argv);
}

// The text is plain ASCII, so copying char by char into UTF-16 is exact. Its four words, as in
// "thread 3 entry 17", are taken apart again by the eight-thread test.
std::u16string Entry(int thread, int i) {
  const std::string text = "thread " + std::to_string(thread) + " entry " + std::to_string(i);
  return std::u16string(text.begin(), text.end());
}

// Long enough for the window's refresh tick to come round.
void WaitForRefresh() {
  // Three refresh periods leave room for a late tick; processing events is what lets the window's
  // timer fire at all.
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < 3 * CShowLogDialog::kRefreshMs)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

class WidgetsTest : public testing::Test {
protected:
  void SetUp() override { EnsureApplication(); }
};

// Follows one window through its states: empty, filled, copied, cleared, filled again, hidden and
// reopened.
TEST_F(WidgetsTest, LogWindowShowsTheTrimmedLinesAndClearWaitsForTheNextEntry) {
  CShowLogDialog dialog;
  EXPECT_EQ(dialog.windowTitle().toStdString(), "作業記錄檢視");
  EXPECT_EQ(dialog.clearButton().text().toStdString(), "清除記錄");
  EXPECT_EQ(dialog.copyButton().text().toStdString(), "複製");
  EXPECT_EQ(dialog.closeButton().text().toStdString(), "關閉");
  EXPECT_TRUE(dialog.edit().isReadOnly());
  EXPECT_FALSE(dialog.clearButton().isEnabled());
  dialog.ShowWindow();
  EXPECT_TRUE(dialog.isVisible());

  // Gets the same entries as the window. 101 single lines and one entry of two lines make 103, of
  // which 100 remain.
  LogLines expected;
  for (int i = 0; i < 101; ++i) {
    dialog.AppendLogText(Entry(0, i));
    expected.Append(Entry(0, i));
  }
  dialog.AppendLogText(u"多行\r\n記錄");
  expected.Append(u"多行\r\n記錄");
  WaitForRefresh();
  EXPECT_EQ(dialog.edit().toPlainText().toStdU16String(), expected.DisplayText());
  EXPECT_EQ(dialog.Text(), expected.Text());
  EXPECT_EQ(dialog.edit().blockCount(), 101); // 100 lines and the empty one after the last line feed
  EXPECT_TRUE(dialog.clearButton().isEnabled());

  dialog.copyButton().click();
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdU16String(),
            dialog.edit().toPlainText().toStdU16String());

  dialog.clearButton().click();
  EXPECT_FALSE(dialog.clearButton().isEnabled());
  EXPECT_TRUE(dialog.edit().toPlainText().isEmpty());
  // A tick without new entries must leave the cleared window empty and the button disabled.
  WaitForRefresh();
  EXPECT_FALSE(dialog.clearButton().isEnabled());
  dialog.AppendLogText(u"next");
  WaitForRefresh();
  EXPECT_TRUE(dialog.clearButton().isEnabled());
  EXPECT_EQ(dialog.edit().toPlainText().toStdString(), "next\n");

  dialog.closeButton().click();
  EXPECT_FALSE(dialog.isVisible());
  // A hidden window does no work for new entries; showing it again brings
  // them in at once.
  dialog.AppendLogText(u"while hidden");
  dialog.ShowWindow();
  EXPECT_EQ(dialog.edit().toPlainText().toStdString(), "next\nwhile hidden\n");
}

// A page that keeps calling must not pull the view away from a reader who
// scrolled up or along a long line; a reader at the end sees each new line.
TEST_F(WidgetsTest, LogWindowKeepsAScrolledReaderInPlaceAndFollowsOneAtTheEnd) {
  CShowLogDialog dialog;
  dialog.ShowWindow();
  // The 400 letters make the lines wider than the view, so that the horizontal bar has a range to
  // test.
  for (int i = 0; i < 101; ++i)
    dialog.AppendLogText(Entry(0, i) + u" 長" + std::u16string(400, u'x'));
  WaitForRefresh();
  QScrollBar &down = *dialog.edit().verticalScrollBar();
  QScrollBar &across = *dialog.edit().horizontalScrollBar();
  ASSERT_GT(down.maximum(), 40);
  ASSERT_GT(across.maximum(), 0);
  EXPECT_EQ(down.value(), down.maximum());

  // QPlainTextEdit scrolls vertically by lines, so without wrapping the bar's value is the number
  // of the first block shown.
  const auto firstShownLine = [&] {
    return dialog.edit().document()->findBlockByNumber(down.value()).text().toStdString();
  };
  down.setValue(20);
  across.setValue(across.maximum() / 2);
  const int column = across.value();
  const std::string reading = firstShownLine();
  dialog.AppendLogText(u"one more\ntwo more\nthree more"); // 104 lines: four leave the front
  WaitForRefresh();
  EXPECT_EQ(firstShownLine(), reading);
  // Four lines left the front, so the line that was number 20 is now number 16.
  EXPECT_EQ(down.value(), 16);
  EXPECT_EQ(across.value(), column);

  // Once the reader's lines are trimmed away the view rests at the top.
  for (int i = 0; i < 30; ++i)
    dialog.AppendLogText(Entry(1, i));
  WaitForRefresh();
  EXPECT_EQ(down.value(), 0);

  down.setValue(down.maximum());
  dialog.AppendLogText(u"newest");
  WaitForRefresh();
  EXPECT_EQ(down.value(), down.maximum());
  // The last block is the empty one after the final line feed, so the newest entry is the block
  // before it.
  EXPECT_EQ(dialog.edit().document()->lastBlock().previous().text().toStdString(), "newest");

  // Opened again, the window shows the end whatever was in view before.
  down.setValue(5);
  dialog.closeButton().click();
  dialog.AppendLogText(u"while hidden");
  dialog.ShowWindow();
  // Checked without WaitForRefresh: ShowWindow itself has to bring in the text and scroll down.
  EXPECT_EQ(down.value(), down.maximum());
}

// Eight threads append at once while the window keeps refreshing: nothing is
// lost or torn, each thread's lines stay in order, the line count is the one
// serial appends give, and a burst costs the window one redraw.
TEST_F(WidgetsTest, AppendsFromEightThreadsGiveTheTextOfSerialAppends) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  CShowLogDialog dialog;
  dialog.ShowWindow();
  int redraws = 0;
  // Counts changes of the edit's text, which stand for redraws.
  QObject::connect(&dialog.edit(), &QPlainTextEdit::textChanged, [&] { ++redraws; });

  // Lets this thread go on processing events until the writers are done. Joining them straight
  // away would block it, and the window would not refresh during the appends.
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  // t is captured by value because the loop changes it while the threads run.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i)
        dialog.AppendLogText(Entry(t, i));
      --running;
    });
  while (running > 0)
    QCoreApplication::processEvents();
  for (auto &thread : threads)
    thread.join();
  WaitForRefresh();

  LogLines serial;
  for (int i = 0; i < kThreads * kPerThread; ++i)
    serial.Append(u"x");
  const QStringList shown = dialog.edit().toPlainText().split(u'\n');
  // Each serial line is "x" and a line feed, two units, so half the size is the number of lines.
  // The split yields one more, empty piece after the last line feed: 200 units give 101 pieces.
  EXPECT_EQ(static_cast<size_t>(shown.size()), serial.DisplayText().size() / 2 + 1);
  std::u16string display = dialog.Text();
  // Text() has carriage returns that the edit's plain text does not.
  std::erase(display, u'\r');
  EXPECT_EQ(dialog.edit().toPlainText().toStdU16String(), display);
  // Starting at -1 lets entry 0 pass; the strict comparison below catches repeated lines as well
  // as swapped ones.
  std::vector<int> last(kThreads, -1);
  for (const QString &line : shown) {
    if (line.isEmpty())
      continue;
    const QStringList parts = line.split(u' ');
    // A torn or merged line would not have four words; being fatal, the check also guards
    // parts[3].
    ASSERT_EQ(parts.size(), 4) << line.toStdString();
    const int thread = parts[1].toInt();
    const int index = parts[3].toInt();
    EXPECT_GT(index, last[thread]) << line.toStdString();
    last[thread] = index;
  }

  redraws = 0;
  // The burst runs on the GUI thread, so no tick is handled until WaitForRefresh, and 5000 entries
  // may cost two redraws at most.
  for (int i = 0; i < 5000; ++i)
    dialog.AppendLogText(Entry(0, i));
  WaitForRefresh();
  EXPECT_GE(redraws, 1);
  EXPECT_LE(redraws, 2);
}

TEST_F(WidgetsTest, TrayMenuIsTheTableInOrderAndRoutesItsCommands) {
  std::vector<int> commands;
  // 120 + 10 = 130 UTF-16 units; the tip keeps the first 127, so it ends in "1234567".
  const std::u16string longTip = std::u16string(120, u'版') + u"1234567890";
  CSystemTray tray(longTip, "/nonexistent/icon.ico", [&](int command) {
    commands.push_back(command);
    return command != kCommandOptions;
  });
  std::vector<std::string> texts;
  for (QAction *action : tray.menu().actions())
    texts.push_back(action->isSeparator() ? "-" : action->text().toStdString());
  const std::vector<std::string> expected{"自訂選項 ...", "顯示執行記錄", "版本說明", "-", "重新啟動", "-",
                                          "結束"};
  EXPECT_EQ(texts, expected);
  EXPECT_EQ(tray.menu().defaultAction(), tray.menu().actions().first());
  EXPECT_EQ(tray.Tip(), longTip.substr(0, 127));
  // No tray host under the offscreen platform: the icon waits for one.
  EXPECT_FALSE(tray.Shown());
  EXPECT_EQ(tray.icon(), nullptr);

  // Separators are passed over, so five triggers must give the five commands in menu order.
  for (QAction *action : tray.menu().actions())
    if (!action->isSeparator())
      action->trigger();
  EXPECT_EQ(commands, (std::vector<int>{kCommandOptions, kCommandShowLog, kCommandAbout, kCommandRestart,
                                        kCommandExit}));

  commands.clear();
  // Opening the context menu must send no command by itself, while a double click sends the
  // options command once; processing events lets a queued call arrive.
  tray.OnActivated(QSystemTrayIcon::Context);
  tray.OnActivated(QSystemTrayIcon::DoubleClick);
  QCoreApplication::processEvents();
  EXPECT_EQ(commands, std::vector<int>{kCommandOptions});
}

// The text must appear exactly as passed, spelling included. The icon path need not exist, as
// AgentIcon then uses the built-in one.
TEST_F(WidgetsTest, AboutBoxShowsTheVersionLine) {
  CAboutDlg dialog("Versin: 1.0.0.1", AgentIcon("/nonexistent/icon.ico"));
  EXPECT_EQ(dialog.versionLabel().text().toStdString(), "Versin: 1.0.0.1");
}

TEST_F(WidgetsTest, TheIconComesFromIconIcoWhenItLoadsElseItIsBuiltIn) {
  test::TempDir folder;
  const auto file = folder.path() / "icon.ico";
  // A plain red image makes the source recognisable: a red centre pixel means the file was used.
  QImage red(32, 32, QImage::Format_ARGB32);
  red.fill(Qt::red);
  ASSERT_TRUE(red.save(QString::fromStdString(file.string()), "ICO"));
  EXPECT_EQ(AgentIcon(file).pixmap(32, 32).toImage().pixelColor(16, 16), QColor(Qt::red));

  test::WriteTextFile(folder.path() / "broken.ico", "not an icon");
  // A file that cannot be decoded and one that is absent must both lead to the built-in icon,
  // which has sizes to offer and is not red at the centre.
  for (const auto &path : {folder.path() / "broken.ico", folder.path() / "missing.ico"}) {
    const QIcon icon = AgentIcon(path);
    EXPECT_FALSE(icon.availableSizes().isEmpty()) << path;
    EXPECT_NE(icon.pixmap(32, 32).toImage().pixelColor(16, 16), QColor(Qt::red)) << path;
  }
}

// The question box is answered by pressing its buttons once it is up.
TEST_F(WidgetsTest, QuestionBoxAsksWithTheQuestionIconAndTellsYesFromNo) {
  for (const auto &[button, yes] : {std::pair{QMessageBox::Yes, true}, std::pair{QMessageBox::No, false}}) {
    QString caption, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    // Queued before AskYesNo because that call blocks until the box is answered; the timer then
    // fires while the box is the active modal widget.
    QTimer::singleShot(0, [&, button = button] {
      auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
      ASSERT_NE(box, nullptr);
      // Read before the click, since the box closes with it; the expectations follow once AskYesNo
      // has returned.
      caption = box->windowTitle();
      text = box->text();
      icon = box->icon();
      box->button(button)->click();
    });
    QuestionBox prompt;
    EXPECT_EQ(prompt.AskYesNo("結束", "注意 !\n確定要結束嗎?"), yes);
    EXPECT_EQ(caption.toStdString(), "結束");
    EXPECT_EQ(text.toStdString(), "注意 !\n確定要結束嗎?");
    EXPECT_EQ(icon, QMessageBox::Question);
  }
}

// A Traditional Chinese desktop asks its questions with Chinese buttons,
// not with Qt's English Yes and No; other languages keep theirs.
TEST_F(WidgetsTest, QuestionButtonsAreInTheDesktopsLanguage) {
  // Notes the two button texts, then presses No so that AskYesNo returns; the answer itself does
  // not matter here.
  const auto buttonTexts = [] {
    std::vector<std::string> texts;
    QTimer::singleShot(0, [&] {
      auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
      ASSERT_NE(box, nullptr);
      for (auto button : {QMessageBox::Yes, QMessageBox::No})
        texts.push_back(box->button(button)->text().toStdString());
      box->button(QMessageBox::No)->click();
    });
    QuestionBox().AskYesNo("結束", "確定要結束嗎?");
    return texts;
  };
  QTranslator *chinese = InstallStandardTexts(QLocale(QLocale::Chinese, QLocale::Taiwan));
  ASSERT_NE(chinese, nullptr);
  EXPECT_EQ(buttonTexts(), (std::vector<std::string>{"是(&Y)", "否(&N)"}));
  // The caller owns the returned translator. It has to be removed before the English check, or the
  // buttons would still be Chinese there and in later tests.
  QCoreApplication::removeTranslator(chinese);
  delete chinese;
  // For English nothing is installed, so there is nothing to remove afterwards.
  EXPECT_EQ(InstallStandardTexts(QLocale(QLocale::English, QLocale::UnitedStates)), nullptr);
  EXPECT_EQ(buttonTexts(), (std::vector<std::string>{"&Yes", "&No"}));
}

} // namespace
} // namespace ostral
