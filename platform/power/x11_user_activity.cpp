#include <xcb/dpms.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <stdexcept>

#include "platform/power/user_activity.h"
#include "platform/runtime/log.h"

namespace hx {

namespace {

const Logger activityLog("power");

class X11UserActivity final : public UserActivity {
 public:
  explicit X11UserActivity(xcb_connection_t* connection) : connection_(connection) {
    const xcb_query_extension_reply_t* dpms = xcb_get_extension_data(connection_, &xcb_dpms_id);
    hasDPMS_ = dpms != nullptr && dpms->present;
  }
  ~X11UserActivity() override { xcb_disconnect(connection_); }

  void declare(const std::string& why) override {
    xcb_force_screen_saver(connection_, XCB_SCREEN_SAVER_RESET);
    std::uint32_t failures = 0;
    if (hasDPMS_) {
      xcb_generic_error_t* error =
          xcb_request_check(connection_, xcb_dpms_force_level_checked(connection_, XCB_DPMS_DPMS_MODE_ON));
      // DPMS switched off in the server refuses a level: the display is on.
      if (error != nullptr) {
        failures = error->error_code;
        std::free(error);
      }
    }
    xcb_flush(connection_);
    if (xcb_connection_has_error(connection_)) {
      activityLog.warning("user activity (" + why + ") not declared: display connection lost");
    } else if (failures != 0 && failures != XCB_MATCH) {
      activityLog.warning("user activity (" + why + "): DPMS refused with error " + std::to_string(failures));
    }
  }

 private:
  xcb_connection_t* connection_;
  bool hasDPMS_ = false;
};

}  // namespace

std::unique_ptr<UserActivity> makeX11UserActivity(const std::string& displayName) {
  xcb_connection_t* connection = xcb_connect(displayName.c_str(), nullptr);
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    throw std::runtime_error("display " + displayName + " unreachable");
  }
  return std::make_unique<X11UserActivity>(connection);
}

}  // namespace hx
