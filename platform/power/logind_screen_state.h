#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/power/screen_state.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/lifetime.h"

namespace hx {

namespace power_detail {
class BusConnection;
}

// The lock state of this login session as logind sees it: "LockedHint" set
// is locked; otherwise the session being "Active" (in front of the user) is
// unlocked; anything else, or no answer yet, is unknown. Follows the
// session's property changes, so a read never waits on the bus.
class LogindScreenState final : public ScreenState {
 public:
  // `sessionID` is this process's $XDG_SESSION_ID (nothing outside a login
  // session: the state stays unknown); `busAddress` the system bus when empty.
  LogindScreenState(EventLoop& loop, std::optional<std::string> sessionID, const std::string& busAddress = {});
  ~LogindScreenState() override;

  // From $XDG_SESSION_ID.
  static std::optional<std::string> currentSessionID();

  DesktopLockState screenState() const override;

 private:
  struct Bus;
  void found(const std::string& path);
  void refresh();

  EventLoop& loop_;
  std::unique_ptr<power_detail::BusConnection> connection_;
  std::unique_ptr<Bus> bus_;
  std::optional<bool> locked_;
  std::optional<bool> active_;
  Lifetime lifetime_;
};

}  // namespace hx
