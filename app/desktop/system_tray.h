#pragma once

#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>

#include <filesystem>
#include <memory>

#include "app/shell.h"

namespace ostral {

struct TrayMenuEntry {
  int command; // 0: a separator
  const char *text;
};

// The tray menu, top to bottom; the first entry is the default item.
extern const TrayMenuEntry kTrayMenu[7];

// The agent's notification-area icon: a StatusNotifierItem when a host on
// the session bus takes one, else an XEmbed tray icon. Qt adds it again when
// the tray host restarts, with the same tip. Qt settles on the kind of tray
// the first time it looks, so without any host the icon is only made once a
// host is there, which is checked every second until then.
class CSystemTray : public TrayIcon {
public:
  CSystemTray(const std::u16string &tip, const std::filesystem::path &iconFile,
              FrameShell::CommandHandler onCommand);
  ~CSystemTray() override;

  bool Shown() const override { return shownAtStart_; }
  std::u16string Tip() const override { return tip_; }
  QMenu &menu() { return menu_; }
  // nullptr until a tray host is there.
  QSystemTrayIcon *icon() const { return icon_.get(); }
  // A double-click posts the default item's command, which nothing handles.
  void OnActivated(QSystemTrayIcon::ActivationReason reason);

private:
  void Install();

  std::u16string tip_;
  QIcon picture_;
  FrameShell::CommandHandler onCommand_;
  QMenu menu_;
  QTimer hostPoll_;
  std::unique_ptr<QSystemTrayIcon> icon_;
  bool shownAtStart_ = false;
};

// A StatusNotifierItem host on the session bus, or an XEmbed tray manager
// on the X display.
bool TrayHostPresent();

// icon.ico from the agent folder when it loads, else the built-in icon.
QIcon AgentIcon(const std::filesystem::path &iconFile);

} // namespace ostral
