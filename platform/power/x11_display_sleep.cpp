#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <map>
#include <stdexcept>

#include "platform/power/display_sleep.h"
#include "platform/runtime/log.h"

namespace hx {

namespace {

const Logger displaySleepLog("power");

class X11DisplaySleep final : public DisplaySleep {
 public:
  explicit X11DisplaySleep(xcb_connection_t* connection) : connection_(connection) {
    const xcb_query_extension_reply_t* saver = xcb_get_extension_data(connection_, &xcb_screensaver_id);
    present_ = saver != nullptr && saver->present;
    if (!present_) displaySleepLog.warning("display sleep not held: the X server has no MIT-SCREEN-SAVER");
  }
  ~X11DisplaySleep() override { xcb_disconnect(connection_); }

  std::uint32_t preventDisplaySleep(const std::string& why) override {
    const std::uint32_t id = next_++;
    holds_[id] = why;
    // The server counts this client's suspensions, so holds nest.
    if (present_ && !suspend(true)) displaySleepLog.warning("display sleep (" + why + ") not held");
    return id;
  }

  void release(std::uint32_t hold) override {
    const auto found = holds_.find(hold);
    if (found == holds_.end()) return;
    if (present_ && !suspend(false)) displaySleepLog.warning("display sleep (" + found->second + ") not released");
    holds_.erase(found);
  }

 private:
  bool suspend(bool on) {
    xcb_generic_error_t* error = xcb_request_check(connection_, xcb_screensaver_suspend_checked(connection_, on ? 1 : 0));
    if (error != nullptr) {
      std::free(error);
      return false;
    }
    return !xcb_connection_has_error(connection_);
  }

  xcb_connection_t* connection_;
  bool present_ = false;
  std::map<std::uint32_t, std::string> holds_;
  std::uint32_t next_ = 1;
};

}  // namespace

std::unique_ptr<DisplaySleep> makeX11DisplaySleep(const std::string& displayName) {
  xcb_connection_t* connection = xcb_connect(displayName.c_str(), nullptr);
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    throw std::runtime_error("display " + displayName + " unreachable");
  }
  return std::make_unique<X11DisplaySleep>(connection);
}

}  // namespace hx
