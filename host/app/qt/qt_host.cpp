#include "host/app/qt/qt_host.h"

#include <pthread.h>

#include <QApplication>
#include <QSystemTrayIcon>

#include <thread>

#include "host/app/qt/host_shell.h"
#include "host/app/qt/model_bridge.h"
#include "platform/runtime/log.h"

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

  // SIGUSR1 only wakes the signal thread when Qt ended for another reason.
  sigset_t waited = stops;
  sigaddset(&waited, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &waited, nullptr);
  std::thread signalWaiter([&waited, &app] {
    int signal = 0;
    while (sigwait(&waited, &signal) != 0) {
    }
    if (signal == SIGUSR1) return;
    qtLog.info(std::string("ending on ") + (signal == SIGTERM ? "SIGTERM" : "SIGINT"));
    // exit, not quit: quit asks the windows first, and a window without a
    // tray refuses to close.
    QMetaObject::invokeMethod(&app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
  });

  ModelBridge bridge(loop, program);
  int status = 0;
  {
    HostShell shell(bridge, QSystemTrayIcon::isSystemTrayAvailable());
    bridge.attach();
    status = app.exec();
    bridge.detach();
  }
  pthread_kill(signalWaiter.native_handle(), SIGUSR1);
  signalWaiter.join();
  return status;
}

}  // namespace hx
