#pragma once

#include <QTimer>

#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "app/desktop_texts.h"
#include "app/shell.h"
#include "platform/tick.h"
#include "support/log_writer.h"

namespace ostral {

class CallCenter;
class HttpsListener;

// Session-change codes of the lock screen.
inline constexpr int kSessionLock = 7;
inline constexpr int kSessionUnlock = 8;
inline constexpr int kServiceTimerId = 1050;
inline constexpr int kServiceTimerPeriodMs = 1800000;
inline constexpr int kServiceTimeoutMinutes = 600;

// Owner of the agent's long-lived state: log, listener, services. It keeps
// the start-up and shutdown order; the event loop around it is main()'s.
class CMainFrame {
public:
  struct Environment {
    std::filesystem::path agentDir;
    std::filesystem::path logFolder;
    TickSource ticks = SystemTicks();
    std::filesystem::path home{}; // whose browsers are made to trust the agent; empty: none
    // The desktop around the frame; none gives a window-less log window, no
    // tray and no session events.
    FrameShell *shell = nullptr;
    std::function<LocaleFacts()> locale = SystemLocale;
  };

  CMainFrame(bool trayEnabled, Environment environment);
  ~CMainFrame();
  CMainFrame(const CMainFrame &) = delete;
  CMainFrame &operator=(const CMainFrame &) = delete;

  // 0 on success, -1 when the agent cannot serve (the frame is then destroyed).
  int OnCreate();
  void OnTimer(int timerId);
  void OnSessionChange(int code);
  // Restart, exit and show-log; false for a command the frame does not handle.
  bool OnCommand(int command);

  LogWriter &log() { return *log_; }
  HttpsListener &listener() { return *listener_; }
  CallCenter &calls() { return *calls_; }
  bool trayEnabled() const { return trayEnabled_; }
  int basePort() const { return basePort_; }
  LogWindow *logWindow() const { return logWindow_.get(); }
  TrayIcon *trayIcon() const { return trayIcon_.get(); }

private:
  void StartHttpsListener();
  bool ListenerRunning() const;
  void LogStartupIdentity();
  void RegisterSessionNotification();
  bool CreateLogWindow();
  bool CreateTrayIcon();
  void OnRestart();
  void OnExit();
  void OnShowLog();

  Environment environment_;
  FrameShell &shell_;
  int basePort_ = 0;
  bool trayEnabled_;
  std::unique_ptr<LogWriter> log_;
  std::unique_ptr<HttpsListener> listener_;
  std::vector<uint8_t> certDigest_;
  std::unique_ptr<CallCenter> calls_;
  int32_t dllCheckTimeoutMinutes_ = 0;
  QTimer serviceTimer_;
  std::jthread browserTrust_;
  std::vector<std::unique_ptr<SessionEventSource>> sessionSources_;
  std::unique_ptr<LogWindow> logWindow_;
  std::unique_ptr<TrayIcon> trayIcon_;
};

} // namespace ostral
