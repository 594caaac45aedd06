#include "platform/runtime/stop_signal_waiter.h"

#include <pthread.h>

namespace hx {

// SIGUSR1 only wakes the thread when the program ended for another reason.
StopSignalWaiter::StopSignalWaiter(const sigset_t& stops, std::function<void(int signal)> onStop) : waited_(stops) {
  sigaddset(&waited_, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &waited_, nullptr);
  thread_ = std::thread([this, onStop = std::move(onStop)] {
    int signal = 0;
    while (sigwait(&waited_, &signal) != 0) {
    }
    if (signal != SIGUSR1) onStop(signal);
  });
}

StopSignalWaiter::~StopSignalWaiter() {
  pthread_kill(thread_.native_handle(), SIGUSR1);
  thread_.join();
}

}  // namespace hx
