// HalvixRemote: takes the single-instance lease of its own data folder and
// runs the remote program on its own loop thread, with its window on this
// thread until the window closes, SIGTERM or SIGINT; the process then ends
// with status 0. A second copy for the same user exits 0 at once.

#include <pthread.h>
#include <signal.h>

#include <iostream>
#include <memory>

#include "platform/display/display_opens.h"
#include "platform/runtime/folders.h"
#include "platform/runtime/host_instance_lease.h"
#include "platform/runtime/loop_thread.h"
#include "platform/runtime/run_on.h"
#include "remote/app/qt/qt_remote.h"
#include "remote/app/remote_program.h"

namespace {}  // namespace

int main(int argc, char** argv) {
  // Every thread made from here on inherits the mask; the signals are taken
  // by sigwait, never by a handler.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  hx::Folders folders;
  try {
    folders = hx::Folders::forCurrentUser(hx::RemoteProgram::kAppFolderName);
    if (const auto status = hx::HostInstanceLease::exitStatusForStartUp(
            folders.data, hx::RemoteProgram::kInstanceLockName, std::cerr)) {
      return *status;
    }
    folders.createPrivateFolders();
  } catch (const std::exception& e) {
    std::cerr << "HalvixRemote: " << e.what() << std::endl;
    return 1;
  }
  if (!hx::displayOpens()) {
    std::cerr << "HalvixRemote: no X display to show its window on" << std::endl;
    return 1;
  }

  hx::LoopThread model("halvix-remote");
  std::unique_ptr<hx::RemoteProgram> program;
  try {
    hx::runOnAndWait(model.loop(),
                     [&] { program = std::make_unique<hx::RemoteProgram>(model.loop(), folders); });
  } catch (const std::exception& e) {
    std::cerr << "HalvixRemote: " << e.what() << std::endl;
    return 1;
  }
  hx::runQtRemote(argc, argv, model.loop(), *program, stops);
  hx::runOnAndWait(model.loop(), [&] { program.reset(); });
  return 0;
}
