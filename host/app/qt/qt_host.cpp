#include "host/app/qt/qt_host.h"

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <memory>

#include "host/app/host_program.h"
#include "host/app/qt/host_shell.h"
#include "host/app/qt/model_bridge.h"
#include "host/app/qt/widget_report.h"
#include "platform/runtime/log.h"
#include "platform/runtime/run_on.h"
#include "platform/runtime/stop_signal_waiter.h"

// The icons are compiled into a static library: its resources need this
// call, which cannot stand in a namespace.
static void initIcons() { Q_INIT_RESOURCE(host_icons); }

namespace hx {

namespace {

const Logger qtLog("app");

// A notice of its own beside the windows, closed by its OK.
void showNoticeOnce(const QString& title, const std::string& text) {
  auto* box =
      new QMessageBox(QMessageBox::Warning, title, QString::fromStdString(text), QMessageBox::Ok);
  box->setObjectName("settings-notice");
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->show();
}

}  // namespace

int runQtHost(int& argc, char** argv, EventLoop& loop, HostProgram& program, const sigset_t& stops,
              InstanceShowRequest::Listener* showRequests) {
  initIcons();
  QApplication app(argc, argv);
  QApplication::setApplicationName("Halvix Host");
  // The host lives on in its tray item when its window closes.
  QApplication::setQuitOnLastWindowClosed(false);

  StopSignalWaiter stopWaiter(stops, [](int signal) {
    qtLog.info(std::string("ending on ") + (signal == SIGTERM ? "SIGTERM" : "SIGINT"));
    // exit, not quit: quit asks the windows first, and a window without a
    // tray refuses to close.
    QMetaObject::invokeMethod(qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
  });

  ModelBridge bridge(loop, program);
  int status = 0;
  {
    HostShell shell(bridge, QSystemTrayIcon::isSystemTrayAvailable());
    std::unique_ptr<QSocketNotifier> requests;
    if (showRequests) {
      requests =
          std::make_unique<QSocketNotifier>(showRequests->descriptor(), QSocketNotifier::Read);
      QObject::connect(requests.get(), &QSocketNotifier::activated, [&] {
        showRequests->answerWaiting([&] {
          qtLog.info("a second copy asked for the window");
          shell.bringForward();
          return true;
        });
      });
    }
    bridge.attach();
    const auto report = WidgetReport::fromEnvironment();
    std::optional<std::string> notice;
    runOnAndWait(loop, [&] { notice = program.settingsNotice(); });
    if (notice) showNoticeOnce("Halvix Host", *notice);
    status = app.exec();
    bridge.detach();
  }
  return status;
}

}  // namespace hx
