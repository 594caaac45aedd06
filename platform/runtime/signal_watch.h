#pragma once

// Signals taken on the event loop, as often as they come (SIGHUP for a
// reload, say), through a signalfd. The signals must be blocked in every
// thread before any thread starts, so that no default action runs.

#include <functional>
#include <initializer_list>
#include <string>

#include "core/base/posix_file.h"
#include "platform/runtime/event_loop.h"

namespace hx {

class SignalWatch {
 public:
  // Throws std::system_error when the signalfd cannot be made.
  SignalWatch(EventLoop& loop, std::initializer_list<int> signals, std::function<void(int signal)> onSignal);
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  UniqueFd fd_;
  std::function<void(int)> onSignal_;
  FdWatch watch_;
};

// Tells the service manager how the program is doing, for a systemd unit of
// Type=notify ("READY=1", "RELOADING=1", "STOPPING=1", "STATUS=…"). Does
// nothing where NOTIFY_SOCKET is not set; false when the message could not
// be sent.
bool notifyServiceManager(const std::string& state);

}  // namespace hx
