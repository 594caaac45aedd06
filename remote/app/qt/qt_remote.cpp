#include "remote/app/qt/qt_remote.h"

#include <pthread.h>

#include <QApplication>

#include <thread>

#include "platform/runtime/log.h"
#include "remote/app/qt/remote_bridge.h"
#include "remote/app/qt/remote_window.h"

namespace hx {

namespace {

const Logger qtLog("app");

}  // namespace

int runQtRemote(int& argc, char** argv, EventLoop& loop, RemoteProgram& program, const sigset_t& stops) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Halvix Remote");

  // SIGUSR1 only wakes the signal thread when Qt ended for another reason.
  sigset_t waited = stops;
  sigaddset(&waited, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &waited, nullptr);
  std::thread signalWaiter([&waited] {
    int signal = 0;
    while (sigwait(&waited, &signal) != 0) {
    }
    if (signal == SIGUSR1) return;
    qtLog.info(std::string("ending on ") + (signal == SIGTERM ? "SIGTERM" : "SIGINT"));
    QMetaObject::invokeMethod(qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
  });

  RemoteBridge bridge(loop, program);
  int status = 0;
  {
    RemoteWindow window(bridge);
    bridge.attach();
    window.show();
    status = app.exec();
    bridge.detach();
  }
  pthread_kill(signalWaiter.native_handle(), SIGUSR1);
  signalWaiter.join();
  return status;
}

}  // namespace hx
