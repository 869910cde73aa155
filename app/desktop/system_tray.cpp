#include "app/desktop/system_tray.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QPainter>
#include <xcb/xcb.h>

#include <cstdlib>
#include <string>

#include "app/desktop/session_events.h"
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

constexpr int kHostPollMs = 1000;
const QString kWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");

bool StatusNotifierHostPresent() {
  if (!SessionBusKnown())
    return false;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || !bus.interface()->isServiceRegistered(kWatcher).value())
    return false;
  QDBusMessage call =
      QDBusMessage::createMethodCall(kWatcher, QStringLiteral("/StatusNotifierWatcher"),
                                     QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"))
      << kWatcher << QStringLiteral("IsStatusNotifierHostRegistered");
  const QDBusMessage reply = bus.call(call, QDBus::Block, 2000);
  return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
         reply.arguments().first().value<QDBusVariant>().variant().toBool();
}

bool XEmbedTrayPresent() {
  if (QGuiApplication::platformName() != QStringLiteral("xcb"))
    return false;
  int screen = 0;
  xcb_connection_t *connection = xcb_connect(nullptr, &screen);
  bool present = false;
  if (xcb_connection_has_error(connection) == 0) {
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    xcb_intern_atom_reply_t *atom = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(name.size()), name.c_str()),
        nullptr);
    if (atom != nullptr) {
      xcb_get_selection_owner_reply_t *owner =
          xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom->atom), nullptr);
      present = owner != nullptr && owner->owner != XCB_NONE;
      free(owner);
      free(atom);
    }
  }
  xcb_disconnect(connection);
  return present;
}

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

bool TrayHostPresent() {
  return StatusNotifierHostPresent() || XEmbedTrayPresent();
}

QIcon AgentIcon(const std::filesystem::path &iconFile) {
  QIcon fromFile(QString::fromStdString(iconFile.string()));
  return fromFile.availableSizes().isEmpty() ? BuiltInIcon() : fromFile;
}

CSystemTray::CSystemTray(const std::u16string &tip, const std::filesystem::path &iconFile,
                         FrameShell::CommandHandler onCommand)
    : tip_(CutTrayTip(tip)), picture_(AgentIcon(iconFile)), onCommand_(std::move(onCommand)) {
  for (const auto &entry : kTrayMenu) {
    if (entry.command == 0) {
      menu_.addSeparator();
      continue;
    }
    QAction *action = menu_.addAction(QString::fromUtf8(entry.text));
    QObject::connect(action, &QAction::triggered, [this, command = entry.command] { onCommand_(command); });
  }
  menu_.setDefaultAction(menu_.actions().first());

  shownAtStart_ = TrayHostPresent();
  if (shownAtStart_) {
    Install();
    return;
  }
  QObject::connect(&hostPoll_, &QTimer::timeout, [this] {
    if (!TrayHostPresent())
      return;
    hostPoll_.stop();
    Install();
  });
  hostPoll_.start(kHostPollMs);
}

CSystemTray::~CSystemTray() {
  if (icon_)
    icon_->hide();
}

void CSystemTray::Install() {
  icon_ = std::make_unique<QSystemTrayIcon>(picture_);
  icon_->setToolTip(QString::fromStdU16String(tip_));
  icon_->setContextMenu(&menu_);
  QObject::connect(icon_.get(), &QSystemTrayIcon::activated,
                   [this](QSystemTrayIcon::ActivationReason reason) { OnActivated(reason); });
  icon_->show();
}

void CSystemTray::OnActivated(QSystemTrayIcon::ActivationReason reason) {
  if (reason != QSystemTrayIcon::DoubleClick)
    return;
  QTimer::singleShot(0, &menu_, [this] { onCommand_(kTrayMenu[0].command); });
}

} // namespace ostral
