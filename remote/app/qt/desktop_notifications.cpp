#include "remote/app/qt/desktop_notifications.h"

#include <QApplication>
#include <QDBusMessage>
#include <QIcon>
#include <QStringList>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QVariantMap>

#include "platform/runtime/log.h"

namespace hx {

namespace {

const Logger notifyLog("app");

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// The name the desktop groups the notices under, and their icon.
constexpr const char* kApplicationName = "Halvix";
constexpr const char* kIconName = "org.halvix.remote";
// The server's own default time on screen.
constexpr int kDefaultExpiry = -1;

}  // namespace

DesktopNotifications::DesktopNotifications(QDBusConnection bus) : bus_(std::move(bus)) {}

DesktopNotifications::~DesktopNotifications() = default;

bool DesktopNotifications::show(const QString& title, const QString& body) {
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, "Notify");
  call << QString(kApplicationName) << 0u << QString(kIconName) << title << body << QStringList()
       << QVariantMap() << kDefaultExpiry;
  const QDBusMessage reply = bus_.call(call, QDBus::Block, kServiceTimeoutMs);
  if (reply.type() == QDBusMessage::ReplyMessage) return true;
  notifyLog.info("no notification service (" + reply.errorName().toStdString() +
                 "): the notice goes to the tray");
  if (!tray_) {
    tray_ =
        std::make_unique<QSystemTrayIcon>(QIcon::fromTheme(kIconName, QApplication::windowIcon()));
    tray_->show();
  }
  tray_->showMessage(title, body);
  return false;
}

}  // namespace hx
