#include "app/desktop/ostral45_app.h"

#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QLibraryInfo>
#include <QSocketNotifier>
#include <xcb/xcb.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "app/command_line.h"
#include "app/desktop/about_dlg.h"
#include "app/desktop/session_events.h"
#include "app/desktop/show_log_dialog.h"
#include "app/desktop/system_tray.h"
#include "app/desktop_texts.h"
#include "app/log_lines.h"
#include "platform/paths.h"
#include "support/settings.h"
#include "support/text.h"

namespace ostral {
namespace {

constexpr char kNoDisplay[] = "無法連線到桌面顯示, 無法建立系統匣圖示; 沒有桌面時請以 NOTRAY 參數啟動";

bool XServerAccepts() {
  xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
  const bool ok = xcb_connection_has_error(connection) == 0;
  xcb_disconnect(connection);
  return ok;
}

bool WaylandSocketAnswers() {
  const char *name = std::getenv("WAYLAND_DISPLAY");
  if (name == nullptr || *name == '\0')
    return false;
  const std::string path = name[0] == '/' ? name : (RuntimeDirectory() / name).string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path)
    return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  if (fd >= 0)
    ::close(fd);
  return ok;
}

bool PlatformAvailable(const std::string &platform) {
  if (platform == "offscreen" || platform == "minimal")
    return true;
  if (platform == "xcb")
    return XServerAccepts();
  if (platform.rfind("wayland", 0) == 0)
    return WaylandSocketAnswers();
  return false;
}

void LogNoDisplay() {
  LogWriter log(LogFolder(), ReadSettings(AgentDirectory()).installDir);
  log.EnsureFolder();
  log.FindLogIndex();
  log.LogError(kNoDisplay);
  std::fprintf(stderr, "%s\n", kNoDisplay);
}

// Started from a terminal or as a user unit, the agent says why it ends
// there too: the error lines of the start and the log that holds them all
// (a missing certificate is logged before the window takes lines).
void ReportFailedStart(CMainFrame &frame) {
  if (const LogWindow *window = frame.logWindow()) {
    std::istringstream lines(Utf16ToUtf8(window->Text()));
    for (std::string line; std::getline(lines, line);)
      if (line.find(" ERROR - ") != std::string::npos)
        std::fprintf(stderr, "%s\n", line.substr(0, line.find('\r')).c_str());
  }
  std::fprintf(stderr, "log: %s\n", frame.log().CurrentFile().c_str());
}

} // namespace

int BlockTerminationSignals() {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);
  return signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
}

QTranslator *InstallStandardTexts(const QLocale &locale) {
  auto translator = std::make_unique<QTranslator>(QCoreApplication::instance());
  if (!translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath)) ||
      !QCoreApplication::installTranslator(translator.get()))
    return nullptr;
  return translator.release();
}

// QT_QPA_PLATFORM may list several platforms; Qt takes the first that loads.
bool DisplayAvailable() {
  const char *requested = std::getenv("QT_QPA_PLATFORM");
  if (requested == nullptr || *requested == '\0')
    return XServerAccepts() || WaylandSocketAnswers();
  std::string list = requested;
  size_t start = 0;
  while (start <= list.size()) {
    const size_t end = std::min(list.find(';', start), list.size());
    std::string platform = list.substr(start, end - start);
    platform = platform.substr(0, platform.find(':'));
    if (PlatformAvailable(platform))
      return true;
    start = end + 1;
  }
  return false;
}

// The signals are blocked before Qt starts any thread, so every thread
// inherits the mask and only the event loop sees them.
COstral45::COstral45(int &argc, char **argv, std::unique_ptr<RestartLauncher> launcher)
    : argc_(argc), argv_(argv), launcher_(std::move(launcher)), signalFd_(BlockTerminationSignals()) {}

COstral45::~COstral45() {
  close(signalFd_);
}

int COstral45::Run() {
  if (!InitInstance()) {
    ExitInstance();
    return exitStatus_;
  }
  exitStatus_ = application_->exec();
  return ExitInstance();
}

bool COstral45::InitInstance() {
  auto lock = SingleInstanceLock::Acquire(ProgramFileName());
  if (!lock)
    return false;
  instance_.emplace(std::move(*lock));
  trayWanted_ = WantsTray(std::vector<std::string>(argv_ + 1, argv_ + argc_));
  if (trayWanted_ && !DisplayAvailable()) {
    LogNoDisplay();
    exitStatus_ = 1;
    return false;
  }
  if (trayWanted_) {
    auto gui = std::make_unique<QApplication>(argc_, argv_);
    gui->setQuitOnLastWindowClosed(false);
    application_ = std::move(gui);
    InstallStandardTexts(QLocale::system());
  } else {
    application_ = std::make_unique<QCoreApplication>(argc_, argv_);
  }
  WatchTerminationSignals();

  frame_ = std::make_unique<CMainFrame>(trayWanted_, CMainFrame::Environment{.agentDir = AgentDirectory(),
                                                                             .logFolder = LogFolder(),
                                                                             .home = HomeDirectory(),
                                                                             .shell = this});
  if (frame_->OnCreate() != 0) {
    ReportFailedStart(*frame_);
    frame_.reset();
    exitStatus_ = 1;
    return false;
  }
  return true;
}

// The frame goes first: its destruction stops the listener and releases
// every service, and the new copy may only start once this one's lock is
// released.
int COstral45::ExitInstance() {
  frame_.reset();
  instance_.reset();
  if (restartRequested_)
    launcher_->StartProgram(ProgramPath());
  return exitStatus_;
}

void COstral45::WatchTerminationSignals() {
  const int signalFd = signalFd_;
  auto *notifier = new QSocketNotifier(signalFd, QSocketNotifier::Read, application_.get());
  QObject::connect(notifier, &QSocketNotifier::activated, [signalFd] {
    signalfd_siginfo info{};
    while (read(signalFd, &info, sizeof info) == sizeof info) {
    }
    QCoreApplication::quit();
  });
}

bool COstral45::OnCommand(int command) {
  if (command != kCommandAbout)
    return false;
  ShowAbout();
  return true;
}

void COstral45::ShowAbout() {
  const AgentSettings settings = ReadSettings(AgentDirectory());
  CAboutDlg dialog(AboutVersionText(settings, SystemLocale()), AgentIcon(AgentDirectory() / "icon.ico"));
  dialog.exec();
}

std::unique_ptr<LogWindow> COstral45::CreateLogWindow() {
  if (!trayWanted_)
    return std::make_unique<LogWindowStandIn>();
  return std::make_unique<CShowLogDialog>();
}

// Commands the frame does not handle go to the application, as the menu's
// commands reach the main window first.
std::unique_ptr<TrayIcon> COstral45::CreateTrayIcon(const std::u16string &tip,
                                                    const std::filesystem::path &iconFile,
                                                    CommandHandler onFrameCommand) {
  return std::make_unique<CSystemTray>(tip, iconFile, [this, onFrameCommand](int command) {
    return onFrameCommand(command) || OnCommand(command);
  });
}

std::vector<std::unique_ptr<SessionEventSource>> COstral45::CreateSessionSources(LogWriter &log) {
  return CreateDesktopSessionSources(log);
}

void COstral45::CloseFrame() {
  QCoreApplication::quit();
}

} // namespace ostral
