#include "platform/display/display_opens.h"

#include <xcb/xcb.h>

#include <cstdlib>

namespace hx {

bool displayOpens() {
  const char* display = ::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return false;
  xcb_connection_t* connection = xcb_connect(display, nullptr);
  const bool opens = xcb_connection_has_error(connection) == 0;
  xcb_disconnect(connection);
  return opens;
}

}  // namespace hx
