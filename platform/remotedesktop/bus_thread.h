#pragma once

// A session-bus connection on a thread of its own, for the Wayland desktop's
// remote-desktop interfaces: the compositor keeps a session only while the
// connection that made it stays open, so each owner of a session holds one
// of these, and closing it ends the session. Only this area's .cpp files use
// it; sd-bus types stay declared, never defined, here.

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "core/base/error.h"

struct sd_bus;

namespace hx::remotedesktop {

// The desktop's remote-desktop interfaces could not be reached or refused a
// request; what() names the request and the reason.
class RemoteDesktopError : public Error {
 public:
  using Error::Error;
};

}  // namespace hx::remotedesktop

namespace hx::remotedesktop_detail {

using Clock = std::chrono::steady_clock;

class BusThread {
 public:
  // Connects to the session bus of this process's environment
  // (DBUS_SESSION_BUS_ADDRESS); throws RemoteDesktopError when it cannot.
  explicit BusThread(std::string name);
  // Ends the thread and closes the connection, which ends every session it made.
  ~BusThread();
  BusThread(const BusThread&) = delete;
  BusThread& operator=(const BusThread&) = delete;

  // Runs `work` on the thread, after everything posted before it.
  void post(std::function<void(sd_bus*)> work);
  // Runs `work` on the thread once `at` has come.
  void postAt(Clock::time_point at, std::function<void(sd_bus*)> work);
  // Runs `work` on the thread and returns what it returns, or throws what it threw.
  template <class F>
  auto run(F work) -> decltype(work(static_cast<sd_bus*>(nullptr))) {
    using R = decltype(work(static_cast<sd_bus*>(nullptr)));
    auto promise = std::make_shared<std::promise<R>>();
    std::future<R> result = promise->get_future();
    post([promise, work = std::move(work)](sd_bus* bus) mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          work(bus);
          promise->set_value();
        } else {
          promise->set_value(work(bus));
        }
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    return result.get();
  }

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Throws RemoteDesktopError "`what` failed: <reason>" when r < 0; the
// reason is the bus error's message when there is one, else errno's text.
// The message is read through its address, after the call that set it.
void check(int r, const char* const* busMessage, const std::string& what);

}  // namespace hx::remotedesktop_detail
