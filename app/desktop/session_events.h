#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QVariantMap>

#include <memory>
#include <vector>

#include "app/shell.h"

namespace ostral {

class LogWriter;

// systemd-logind on the system bus: Lock and Unlock of this process's
// session object, and changes of its LockedHint property.
class LogindSessionSource : public QObject, public SessionEventSource {
  Q_OBJECT
public:
  explicit LogindSessionSource(LogWriter &log) : log_(log) {}
  void Start(Handler handler) override;

private slots:
  void OnLock();
  void OnUnlock();
  void OnPropertiesChanged(const QString &interface, const QVariantMap &changed,
                           const QStringList &invalidated);

private:
  QString FindSessionPath(QDBusConnection &bus);

  LogWriter &log_;
  Handler handler_;
};

// ActiveChanged(bool) of the freedesktop and GNOME screen savers on the
// session bus.
class ScreenSaverSessionSource : public QObject, public SessionEventSource {
  Q_OBJECT
public:
  explicit ScreenSaverSessionSource(LogWriter &log) : log_(log) {}
  void Start(Handler handler) override;

private slots:
  void OnActiveChanged(bool active);

private:
  LogWriter &log_;
  Handler handler_;
};

std::vector<std::unique_ptr<SessionEventSource>> CreateDesktopSessionSources(LogWriter &log);

// Whether a session bus is known without starting one: an address in the
// environment or the runtime folder's bus socket. (Otherwise the D-Bus
// library would start a bus of its own through the X server, which helps
// no one and touches a window system that an agent started with NOTRAY
// must not use.)
bool SessionBusKnown();

} // namespace ostral
