#pragma once

#include <QCoreApplication>
#include <QLocale>
#include <QTranslator>

#include <memory>
#include <optional>
#include <vector>

#include "app/desktop/message_box.h"
#include "app/main_frame.h"
#include "app/shell.h"
#include "platform/process.h"

namespace ostral {

// The application object: one agent per program file name, the event loop
// (with a window system only when the tray is wanted), the main frame, the
// About box, and the restart after the frame is gone.
class COstral45 : public FrameShell {
public:
  COstral45(int &argc, char **argv, std::unique_ptr<RestartLauncher> launcher);
  ~COstral45() override;

  // InitInstance, the event loop, ExitInstance; the process's exit status.
  int Run();

  bool InitInstance();
  int ExitInstance();
  // Command 57664; false for a command the application does not handle.
  bool OnCommand(int command);

  bool restartRequested() const { return restartRequested_; }
  CMainFrame *frame() const { return frame_.get(); }

  std::unique_ptr<LogWindow> CreateLogWindow() override;
  std::unique_ptr<TrayIcon> CreateTrayIcon(const std::u16string &tip, const std::filesystem::path &iconFile,
                                           CommandHandler onCommand) override;
  std::vector<std::unique_ptr<SessionEventSource>> CreateSessionSources(LogWriter &log) override;
  ConfirmationPrompt &Prompt() override { return prompt_; }
  void RequestRestart() override { restartRequested_ = true; }
  void CloseFrame() override;

private:
  void ShowAbout();
  void WatchTerminationSignals();

  int &argc_;
  char **argv_;
  std::unique_ptr<RestartLauncher> launcher_;
  std::optional<SingleInstanceLock> instance_;
  std::unique_ptr<QCoreApplication> application_;
  std::unique_ptr<CMainFrame> frame_;
  QuestionBox prompt_;
  bool trayWanted_ = true;
  bool restartRequested_ = false;
  int exitStatus_ = 0;
  int signalFd_;
};

// Blocks SIGINT and SIGTERM in the calling thread (so in every thread made
// after it) and returns a signal descriptor for them.
int BlockTerminationSignals();

// Qt's own texts (the Yes and No of a question, OK, the edit menu) in the
// language of `locale`, as far as a translation is installed; the
// translator belongs to the application. nullptr when none loads.
QTranslator *InstallStandardTexts(const QLocale &locale);

// Whether a window system is there to connect to: an X server that accepts
// us, a Wayland socket, or a platform that needs none.
bool DisplayAvailable();

} // namespace ostral
