#pragma once

#include <QMenu>
#include <QSystemTrayIcon>

#include <filesystem>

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
// the tray host restarts, with the same tip.
class CSystemTray : public TrayIcon {
public:
  CSystemTray(const std::u16string &tip, const std::filesystem::path &iconFile,
              FrameShell::CommandHandler onCommand);
  ~CSystemTray() override;

  bool Shown() const override { return shownAtStart_; }
  std::u16string Tip() const override { return tip_; }
  QMenu &menu() { return menu_; }
  QSystemTrayIcon &icon() { return icon_; }

private:
  void OnActivated(QSystemTrayIcon::ActivationReason reason);

  std::u16string tip_;
  FrameShell::CommandHandler onCommand_;
  QMenu menu_;
  QSystemTrayIcon icon_;
  bool shownAtStart_ = false;
};

// icon.ico from the agent folder when it loads, else the built-in icon.
QIcon AgentIcon(const std::filesystem::path &iconFile);

} // namespace ostral
