#pragma once

// A program's end by signal, for a program whose main thread runs a toolkit:
// the stop signals (blocked in every thread, so no handler runs) are taken
// with sigwait on a thread of their own, which hands the end to the toolkit.

#include <signal.h>

#include <functional>
#include <thread>

namespace hx {

class StopSignalWaiter {
 public:
  // Waits for one of `stops` and then runs `onStop` with it, once, on the
  // waiting thread. `stops` must be blocked in every thread already.
  StopSignalWaiter(const sigset_t& stops, std::function<void(int signal)> onStop);
  // Ends the wait when no signal came (onStop then never runs) and joins.
  ~StopSignalWaiter();
  StopSignalWaiter(const StopSignalWaiter&) = delete;
  StopSignalWaiter& operator=(const StopSignalWaiter&) = delete;

 private:
  sigset_t waited_;
  std::thread thread_;
};

}  // namespace hx
