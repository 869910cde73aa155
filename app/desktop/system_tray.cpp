#include "app/desktop/system_tray.h"

#include <QPainter>
#include <QTimer>

#include "app/desktop_texts.h"

namespace ostral {

const TrayMenuEntry kTrayMenu[7] = {
    {kCommandOptions, "自訂選項 ..."},
    {kCommandShowLog, "顯示執行記錄"},
    {kCommandAbout, "版本說明"},
    {0, nullptr},
    {kCommandRestart, "重新啟動"},
    {0, nullptr},
    {kCommandExit, "結束"},
};

namespace {

QIcon BuiltInIcon() {
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(0x1f, 0x5f, 0xa8));
    painter.setPen(Qt::NoPen);
    painter.drawRoundedRect(QRectF(0, 0, size, size), size / 5.0, size / 5.0);
    painter.setPen(QPen(Qt::white, size / 8.0));
    painter.setBrush(Qt::NoBrush);
    const double inset = size / 4.0;
    painter.drawEllipse(QRectF(inset, inset, size - 2 * inset, size - 2 * inset));
    icon.addPixmap(pixmap);
  }
  return icon;
}

} // namespace

QIcon AgentIcon(const std::filesystem::path &iconFile) {
  QIcon fromFile(QString::fromStdString(iconFile.string()));
  return fromFile.availableSizes().isEmpty() ? BuiltInIcon() : fromFile;
}

CSystemTray::CSystemTray(const std::u16string &tip, const std::filesystem::path &iconFile,
                         FrameShell::CommandHandler onCommand)
    : tip_(CutTrayTip(tip)), onCommand_(std::move(onCommand)) {
  for (const auto &entry : kTrayMenu) {
    if (entry.command == 0) {
      menu_.addSeparator();
      continue;
    }
    QAction *action = menu_.addAction(QString::fromUtf8(entry.text));
    QObject::connect(action, &QAction::triggered, [this, command = entry.command] { onCommand_(command); });
  }
  menu_.setDefaultAction(menu_.actions().first());

  icon_.setIcon(AgentIcon(iconFile));
  icon_.setToolTip(QString::fromStdU16String(tip_));
  icon_.setContextMenu(&menu_);
  QObject::connect(&icon_, &QSystemTrayIcon::activated,
                   [this](QSystemTrayIcon::ActivationReason reason) { OnActivated(reason); });
  shownAtStart_ = QSystemTrayIcon::isSystemTrayAvailable();
  icon_.show();
}

CSystemTray::~CSystemTray() {
  icon_.hide();
}

// A double-click posts the default item's command, which nothing handles.
void CSystemTray::OnActivated(QSystemTrayIcon::ActivationReason reason) {
  if (reason != QSystemTrayIcon::DoubleClick)
    return;
  QTimer::singleShot(0, &menu_, [this] { onCommand_(kTrayMenu[0].command); });
}

} // namespace ostral
