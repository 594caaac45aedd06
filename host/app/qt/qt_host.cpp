#include "host/app/qt/qt_host.h"

#include <QApplication>
#include <QSystemTrayIcon>

#include "host/app/qt/host_shell.h"
#include "host/app/qt/model_bridge.h"
#include "platform/runtime/log.h"
#include "platform/runtime/stop_signal_waiter.h"

// The icons are compiled into a static library: its resources need this
// call, which cannot stand in a namespace.
static void initIcons() { Q_INIT_RESOURCE(host_icons); }

namespace hx {

namespace {

const Logger qtLog("app");

}  // namespace

int runQtHost(int& argc, char** argv, EventLoop& loop, HostProgram& program, const sigset_t& stops) {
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
    bridge.attach();
    status = app.exec();
    bridge.detach();
  }
  return status;
}

}  // namespace hx
