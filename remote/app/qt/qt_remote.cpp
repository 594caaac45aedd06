#include "remote/app/qt/qt_remote.h"

#include <QApplication>

#include "platform/runtime/log.h"
#include "platform/runtime/stop_signal_waiter.h"
#include "remote/app/qt/desktop_notifications.h"
#include "remote/app/qt/remote_bridge.h"
#include "remote/app/qt/remote_window.h"

namespace hx {

namespace {

const Logger qtLog("app");

}  // namespace

int runQtRemote(int& argc, char** argv, EventLoop& loop, RemoteProgram& program,
                const sigset_t& stops) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Halvix Remote");

  StopSignalWaiter stopWaiter(stops, [](int signal) {
    qtLog.info(std::string("ending on ") + (signal == SIGTERM ? "SIGTERM" : "SIGINT"));
    QMetaObject::invokeMethod(
        qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
  });

  DesktopNotifications notifications;
  RemoteBridge bridge(loop, program);
  // The room title is all a notice shows of a chat.
  bridge.listenForNotices([&notifications](const std::string& title, const std::string& body) {
    notifications.show(QString::fromStdString(title), QString::fromStdString(body));
  });
  int status = 0;
  {
    RemoteWindow window(bridge);
    bridge.attach();
    window.show();
    status = app.exec();
    bridge.detach();
  }
  return status;
}

}  // namespace hx
