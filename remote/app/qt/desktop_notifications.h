#pragma once

#include <QDBusConnection>
#include <QString>
#include <memory>

class QSystemTrayIcon;

namespace hx {

// Shows HalvixRemote's notices on the desktop: through the notification
// service of the session bus (org.freedesktop.Notifications), or, where no
// such service answers, as a message of a tray icon of its own. Lives on the
// GUI thread.
class DesktopNotifications {
 public:
  static constexpr int kServiceTimeoutMs = 2000;

  explicit DesktopNotifications(QDBusConnection bus = QDBusConnection::sessionBus());
  ~DesktopNotifications();
  DesktopNotifications(const DesktopNotifications&) = delete;
  DesktopNotifications& operator=(const DesktopNotifications&) = delete;

  // True when the notification service took the notice; false when the tray
  // icon showed it instead.
  bool show(const QString& title, const QString& body);

 private:
  QDBusConnection bus_;
  // Made at the first notice the service did not take.
  std::unique_ptr<QSystemTrayIcon> tray_;
};

}  // namespace hx
