// HalvixRemote: takes the single-instance lease of its own data folder and
// runs the remote program on its own loop thread, with its window on this
// thread until the window closes, SIGTERM or SIGINT; the process then ends
// with status 0. A second copy for the same user asks the running one to
// bring its window forward, says so in a line and exits 0. --help and
// --version print and end before anything else.

#include <pthread.h>
#include <signal.h>

#include <iostream>
#include <memory>

#include "core/base/standard_options.h"
#include "platform/display/display_opens.h"
#include "platform/runtime/folders.h"
#include "platform/runtime/host_instance_lease.h"
#include "platform/runtime/instance_show_request.h"
#include "platform/runtime/log.h"
#include "platform/runtime/loop_thread.h"
#include "platform/runtime/run_on.h"
#include "remote/app/qt/qt_remote.h"
#include "remote/app/remote_program.h"

namespace {

constexpr const char* kHelp =
    "Usage: HalvixRemote\n"
    "       HalvixRemote --help | --version\n"
    "\n"
    "Halvix Remote is the device's side of Halvix: pair it with a computer running\n"
    "Halvix Host by the code or link that computer shows, then view and control its\n"
    "desktop and use its project chat. It needs an X display. One copy runs per\n"
    "user; starting another brings the running one's window to the front.\n"
    "\n"
    "  --help       show this help and end\n"
    "  --version    show the version and end\n"
    "\n"
    "Settings: ~/.local/share/org.halvix.remote/user-defaults.json. See HalvixRemote(1).\n";

const hx::Logger appLog("app");

}  // namespace

int main(int argc, char** argv) {
  if (const auto answer = hx::StandardOptions::answer(argc, argv, "HalvixRemote", kHelp)) {
    std::cout << *answer << std::flush;
    return 0;
  }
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
            folders.data, hx::RemoteProgram::kInstanceLockName, "Halvix Remote", std::cout,
            std::cerr)) {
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
  std::unique_ptr<hx::InstanceShowRequest::Listener> showRequests;
  try {
    showRequests = std::make_unique<hx::InstanceShowRequest::Listener>(
        folders.data, hx::RemoteProgram::kInstanceLockName);
  } catch (const std::exception& e) {
    appLog.warning(std::string("a second copy cannot bring this one forward: ") + e.what());
  }
  hx::runQtRemote(argc, argv, model.loop(), *program, stops, showRequests.get());
  hx::runOnAndWait(model.loop(), [&] { program.reset(); });
  return 0;
}
