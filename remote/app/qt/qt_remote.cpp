#include "remote/app/qt/qt_remote.h"

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <memory>

#include "platform/runtime/log.h"
#include "platform/runtime/run_on.h"
#include "platform/runtime/stop_signal_waiter.h"
#include "remote/app/qt/desktop_notifications.h"
#include "remote/app/qt/remote_bridge.h"
#include "remote/app/qt/remote_window.h"
#include "remote/app/remote_program.h"

namespace hx {

namespace {

const Logger qtLog("app");

}  // namespace

int runQtRemote(int& argc, char** argv, EventLoop& loop, RemoteProgram& program,
                const sigset_t& stops, InstanceShowRequest::Listener* showRequests) {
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
    std::unique_ptr<QSocketNotifier> requests;
    if (showRequests) {
      requests =
          std::make_unique<QSocketNotifier>(showRequests->descriptor(), QSocketNotifier::Read);
      QObject::connect(requests.get(), &QSocketNotifier::activated, [&] {
        showRequests->answerWaiting([&] {
          qtLog.info("a second copy asked for the window");
          if (window.isMinimized()) window.showNormal();
          window.show();
          window.raise();
          window.activateWindow();
          return true;
        });
      });
    }
    bridge.attach();
    window.show();
    // Said once, over the window: the settings file was refused.
    std::optional<std::string> notice;
    runOnAndWait(loop, [&] { notice = program.settingsNotice(); });
    if (notice) {
      auto* box = new QMessageBox(QMessageBox::Warning, "Halvix Remote",
                                  QString::fromStdString(*notice), QMessageBox::Ok, &window);
      box->setObjectName("settings-notice");
      box->setAttribute(Qt::WA_DeleteOnClose);
      box->show();
    }
    status = app.exec();
    bridge.detach();
  }
  return status;
}

}  // namespace hx
