// HalvixHost: takes the single-instance lease and runs the host model on its
// own loop thread. With an X display (and no --headless) the window and tray
// item run on this thread until "Quit", SIGTERM or SIGINT; otherwise the
// console reads stdin and this thread waits for SIGTERM or SIGINT. Either way
// the terminate work runs on the loop and the process ends with status 0.
//
// XCTestConfigurationFilePath (even empty) is a run under a test runner: no
// lease, and a model that only takes its initial values.
//
// --help and --version print and end before anything else. A second copy
// asks the running one to bring its window forward and says so in a line.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string_view>
#include <thread>

#include "core/base/standard_options.h"
#include "host/app/host_program.h"
#include "host/app/qt/qt_host.h"
#include "platform/display/display_opens.h"
#include "platform/runtime/folders.h"
#include "platform/runtime/host_instance_lease.h"
#include "platform/runtime/instance_show_request.h"
#include "platform/runtime/log.h"
#include "platform/runtime/loop_thread.h"
#include "platform/runtime/run_on.h"

namespace {

// The single-instance lease's file in the data folder.
constexpr const char* kInstanceLockFileName = "host-instance.lock";

// How long the end waits for a session's capture to stop.
constexpr std::chrono::seconds kStopLimit{5};

constexpr const char* kHelp =
    "Usage: HalvixHost [--headless]\n"
    "       HalvixHost --help | --version\n"
    "\n"
    "Halvix Host lets your paired devices reach this computer through a relay\n"
    "service: they view and control its desktop, unlock its locked screen and use\n"
    "project chat with Codex. One copy runs per user; starting another brings the\n"
    "running one's window to the front.\n"
    "\n"
    "  --headless   no window or tray item: read commands on standard input (type\n"
    "               help for the list); so it runs without an X display too\n"
    "  --help       show this help and end\n"
    "  --version    show the version and end\n"
    "\n"
    "Settings: ~/.local/share/org.halvix.app/user-defaults.json. See HalvixHost(1).\n";

const hx::Logger appLog("app");

// The running copy's side of a later copy's request; nothing when the
// socket cannot be made (a later copy is then told that it did not answer).
std::unique_ptr<hx::InstanceShowRequest::Listener> listenForShowRequests(
    const hx::Folders& folders) {
  try {
    return std::make_unique<hx::InstanceShowRequest::Listener>(folders.data, kInstanceLockFileName);
  } catch (const std::exception& e) {
    appLog.warning(std::string("a second copy cannot bring this one forward: ") + e.what());
    return nullptr;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto answer = hx::StandardOptions::answer(argc, argv, "HalvixHost", kHelp)) {
    std::cout << *answer << std::flush;
    return 0;
  }
  bool headless = false;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--headless") headless = true;
  const bool testRun = ::getenv("XCTestConfigurationFilePath") != nullptr;

  // Every thread made from here on inherits the mask; the signals are taken
  // by sigwait below, never by a handler.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  hx::Folders folders;
  try {
    folders = hx::Folders::forCurrentUser();
    // The runtime folder is where the privacy guard notes the input devices
    // it floats, for this side to give them back after a guard that ended.
    folders.createPrivateFolders();
  } catch (const std::exception& e) {
    std::cerr << "HalvixHost: " << e.what() << std::endl;
    return 1;
  }
  if (!testRun) {
    if (const auto status = hx::HostInstanceLease::exitStatusForStartUp(
            folders.data, kInstanceLockFileName, "Halvix Host", std::cout, std::cerr)) {
      return *status;
    }
  }
  const bool windowed = !headless && hx::displayOpens();
  const auto showRequests = testRun ? nullptr : listenForShowRequests(folders);

  hx::LoopThread model("halvix-model");
  std::unique_ptr<hx::HostProgram> program;
  try {
    hx::runOnAndWait(model.loop(), [&] {
      // Started at a terminal, the window comes with the console too; from a
      // desktop launcher (no terminal) the window is all there is.
      const bool console = !windowed || ::isatty(STDIN_FILENO) == 1;
      program = std::make_unique<hx::HostProgram>(model.loop(), folders,
                                                  console ? std::optional<int>(STDIN_FILENO) : std::nullopt, testRun);
    });
  } catch (const std::exception& e) {
    std::cerr << "HalvixHost: " << e.what() << std::endl;
    return 1;
  }

  if (windowed) {
    hx::runQtHost(argc, argv, model.loop(), *program, stops, showRequests.get());
  } else {
    // Without a window, a later copy is told to use this one's console.
    hx::FdWatch requests;
    if (showRequests) {
      hx::runOnAndWait(model.loop(), [&] {
        requests = model.loop().watch(
            showRequests->descriptor(), hx::FdEvents::readable,
            [&](hx::FdEvents) { showRequests->answerWaiting([] { return false; }); });
      });
    }
    int signal = 0;
    while (sigwait(&stops, &signal) != 0) {
    }
    appLog.info(std::string("ending on ") + (signal == SIGTERM ? "SIGTERM" : "SIGINT"));
    hx::runOnAndWait(model.loop(), [&] { requests = hx::FdWatch(); });
  }
  hx::runOnAndWait(model.loop(), [&] { program->terminate(); });
  // A session's capture stops on its own queue; the program waits for it (a
  // few seconds at most) before the queues go.
  const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
  bool stopping = true;
  while (stopping && std::chrono::steady_clock::now() < deadline) {
    hx::runOnAndWait(model.loop(), [&] { stopping = program->stopping(); });
    if (stopping) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  hx::runOnAndWait(model.loop(), [&] { program.reset(); });
  return 0;
}
