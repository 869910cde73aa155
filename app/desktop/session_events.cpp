#include "app/desktop/session_events.h"

#include <unistd.h>

#include <QDBusConnectionInterface>
#include <QDBusObjectPath>
#include <QDBusReply>

#include <cstdlib>
#include <filesystem>

#include "app/main_frame.h"
#include "platform/paths.h"
#include "support/log_writer.h"

namespace ostral {
namespace {

constexpr char kSourceUnavailable[] = "無法接收工作階段鎖定通知";
constexpr int kCallTimeoutMs = 5000;

const QString kLogindService = QStringLiteral("org.freedesktop.login1");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kLogindManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString kLogindSession = QStringLiteral("org.freedesktop.login1.Session");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

struct ScreenSaver {
  const char *service;
  const char *path;
};
constexpr ScreenSaver kScreenSavers[] = {
    {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver"},
    {"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver"},
};

} // namespace

bool SessionBusKnown() {
  const char *address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0')
    return true;
  std::error_code error;
  return std::filesystem::exists(RuntimeDirectory() / "bus", error);
}

// Signals are matched on the service name, so only the name's owner (on the
// system bus only logind may own it) can lock or unlock the agent.
void LogindSessionSource::Start(Handler handler) {
  handler_ = std::move(handler);
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) {
    log_.LogDebugValue(kSourceUnavailable, "systemd-logind: system bus unreachable");
    return;
  }
  const QString path = FindSessionPath(bus);
  if (path.isEmpty())
    return;
  bus.connect(kLogindService, path, kLogindSession, QStringLiteral("Lock"), this, SLOT(OnLock()));
  bus.connect(kLogindService, path, kLogindSession, QStringLiteral("Unlock"), this, SLOT(OnUnlock()));
  bus.connect(kLogindService, path, kProperties, QStringLiteral("PropertiesChanged"), this,
              SLOT(OnPropertiesChanged(QString, QVariantMap, QStringList)));
}

// XDG_SESSION_ID names the session the desktop was started in; without it
// the session is the one this process belongs to.
QString LogindSessionSource::FindSessionPath(QDBusConnection &bus) {
  const char *sessionId = std::getenv("XDG_SESSION_ID");
  QDBusMessage call = sessionId != nullptr && *sessionId != '\0'
                          ? QDBusMessage::createMethodCall(kLogindService, kLogindPath, kLogindManager,
                                                           QStringLiteral("GetSession"))
                                << QString::fromUtf8(sessionId)
                          : QDBusMessage::createMethodCall(kLogindService, kLogindPath, kLogindManager,
                                                           QStringLiteral("GetSessionByPID"))
                                << static_cast<uint>(::getpid());
  const QDBusReply<QDBusObjectPath> reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
  if (!reply.isValid()) {
    log_.LogDebugValue(kSourceUnavailable, "systemd-logind: " + reply.error().message().toStdString());
    return {};
  }
  return reply.value().path();
}

void LogindSessionSource::OnLock() {
  handler_(kSessionLock);
}

void LogindSessionSource::OnUnlock() {
  handler_(kSessionUnlock);
}

void LogindSessionSource::OnPropertiesChanged(const QString &interface, const QVariantMap &changed,
                                              const QStringList &) {
  const auto hint = changed.find(QStringLiteral("LockedHint"));
  if (interface == kLogindSession && hint != changed.end())
    handler_(hint->toBool() ? kSessionLock : kSessionUnlock);
}

// A screen saver that starts after the agent is still heard: the match on
// its name stays in place.
void ScreenSaverSessionSource::Start(Handler handler) {
  handler_ = std::move(handler);
  if (!SessionBusKnown()) {
    log_.LogDebugValue(kSourceUnavailable, "screen saver: no session bus");
    return;
  }
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    log_.LogDebugValue(kSourceUnavailable, "screen saver: session bus unreachable");
    return;
  }
  bool anyPresent = false;
  for (const auto &saver : kScreenSavers) {
    const QString service = QString::fromUtf8(saver.service);
    bus.connect(service, QString::fromUtf8(saver.path), service, QStringLiteral("ActiveChanged"), this,
                SLOT(OnActiveChanged(bool)));
    anyPresent = anyPresent || bus.interface()->isServiceRegistered(service).value();
  }
  if (!anyPresent)
    log_.LogDebugValue(kSourceUnavailable, "screen saver: no service on the session bus yet");
}

void ScreenSaverSessionSource::OnActiveChanged(bool active) {
  handler_(active ? kSessionLock : kSessionUnlock);
}

std::vector<std::unique_ptr<SessionEventSource>> CreateDesktopSessionSources(LogWriter &log) {
  std::vector<std::unique_ptr<SessionEventSource>> sources;
  sources.push_back(std::make_unique<LogindSessionSource>(log));
  sources.push_back(std::make_unique<ScreenSaverSessionSource>(log));
  return sources;
}

} // namespace ostral
