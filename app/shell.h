#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ostral {

class LogWriter;

// Commands of the tray menu.
inline constexpr int kCommandOptions = 32775;
inline constexpr int kCommandShowLog = 32777;
inline constexpr int kCommandAbout = 57664;
inline constexpr int kCommandRestart = 32773;
inline constexpr int kCommandExit = 57665;

// A Yes/No question with the question icon; true on Yes.
class ConfirmationPrompt {
public:
  virtual ~ConfirmationPrompt() = default;
  virtual bool AskYesNo(const std::string &caption, const std::string &text) = 0;
};

// Reports lock (7) and unlock (8) of this desktop session. A source whose
// bus or service is missing logs that once and reports nothing.
class SessionEventSource {
public:
  using Handler = std::function<void(int code)>;
  virtual ~SessionEventSource() = default;
  virtual void Start(Handler handler) = 0;
};

// Starts a program file as a new, detached process with no arguments.
class RestartLauncher {
public:
  virtual ~RestartLauncher() = default;
  virtual bool StartProgram(const std::filesystem::path &program) = 0;
};

// The operation log window: entries arrive from any thread.
class LogWindow {
public:
  virtual ~LogWindow() = default;
  virtual void AppendLogText(const std::u16string &entry) = 0;
  virtual void ShowWindow() = 0;
  // The shown text, lines ending in CR LF.
  virtual std::u16string Text() const = 0;
};

// The notification-area icon. Shown reports whether a tray host holds it now;
// an icon that no host took yet appears as soon as one starts.
class TrayIcon {
public:
  virtual ~TrayIcon() = default;
  virtual bool Shown() const = 0;
  virtual std::u16string Tip() const = 0;
};

// What the frame asks of the desktop around it. The frame owns what the
// factories make; the shell outlives the frame.
class FrameShell {
public:
  // True when the command was handled.
  using CommandHandler = std::function<bool(int command)>;
  virtual ~FrameShell() = default;
  // nullptr when the window cannot be made.
  virtual std::unique_ptr<LogWindow> CreateLogWindow() = 0;
  // nullptr only when no icon object can be made at all.
  virtual std::unique_ptr<TrayIcon> CreateTrayIcon(const std::u16string &tip,
                                                   const std::filesystem::path &iconFile,
                                                   CommandHandler onCommand) = 0;
  virtual std::vector<std::unique_ptr<SessionEventSource>> CreateSessionSources(LogWriter &log) = 0;
  virtual ConfirmationPrompt &Prompt() = 0;
  // Sets the application's restartRequested.
  virtual void RequestRestart() = 0;
  // Ends the event loop; the frame is destroyed after it returns.
  virtual void CloseFrame() = 0;
};

} // namespace ostral
