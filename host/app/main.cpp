// HalvixHost: takes the single-instance lease, runs the host model on its own
// loop thread and waits for SIGTERM or SIGINT, which do the terminate work
// and end the process with status 0.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <future>
#include <iostream>
#include <memory>

#include "host/app/host_program.h"
#include "host/model/host_instance_lease.h"
#include "platform/runtime/folders.h"
#include "platform/runtime/log.h"
#include "platform/runtime/loop_thread.h"

namespace {

// Runs `fn` on `loop` and waits for it; rethrows what it throws.
void runOn(hx::EventLoop& loop, std::function<void()> fn) {
  std::promise<void> done;
  auto finished = done.get_future();
  loop.post([&] {
    try {
      fn();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  finished.get();
}

}  // namespace

int main() {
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
  } catch (const std::exception& e) {
    std::cerr << "HalvixHost: " << e.what() << std::endl;
    return 1;
  }
  if (const auto status = hx::HostInstanceLease::exitStatusForStartUp(folders.data, std::cerr)) return *status;

  hx::LoopThread model("halvix-model");
  std::unique_ptr<hx::HostProgram> program;
  try {
    runOn(model.loop(), [&] { program = std::make_unique<hx::HostProgram>(model.loop(), folders, STDIN_FILENO); });
  } catch (const std::exception& e) {
    std::cerr << "HalvixHost: " << e.what() << std::endl;
    return 1;
  }

  int signal = 0;
  while (sigwait(&stops, &signal) != 0) {
  }
  static const hx::Logger log("app");
  log.info(std::string("ending on ") + (signal == SIGTERM ? "SIGTERM" : "SIGINT"));
  runOn(model.loop(), [&] {
    program->terminate();
    program.reset();
  });
  return 0;
}
