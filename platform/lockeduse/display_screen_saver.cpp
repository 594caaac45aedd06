#include "platform/lockeduse/display_screen_saver.h"

#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace hx::lockeduse {
namespace {

struct Disconnect {
  void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};

}  // namespace

DisplayScreenSaver::Reading DisplayScreenSaver::read(const std::string& display) {
  Reading reading;
  if (display.empty()) return reading;
  std::unique_ptr<xcb_connection_t, Disconnect> connection(xcb_connect(display.c_str(), nullptr));
  if (xcb_connection_has_error(connection.get())) return reading;
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection.get())).data;
  if (screen == nullptr) return reading;
  reading.reached = true;
  const xcb_query_extension_reply_t* extension =
      xcb_get_extension_data(connection.get(), &xcb_screensaver_id);
  if (extension == nullptr || !extension->present) return reading;
  xcb_generic_error_t* error = nullptr;
  xcb_screensaver_query_info_reply_t* info = xcb_screensaver_query_info_reply(
      connection.get(), xcb_screensaver_query_info(connection.get(), screen->root), &error);
  std::free(error);
  if (info == nullptr) return reading;
  const bool on =
      info->state == XCB_SCREENSAVER_STATE_ON || info->state == XCB_SCREENSAVER_STATE_CYCLE;
  reading.saver =
      DisplayScreenSaverFacts{.on = on, .external = info->kind == XCB_SCREENSAVER_KIND_EXTERNAL};
  std::free(info);
  return reading;
}

}  // namespace hx::lockeduse
