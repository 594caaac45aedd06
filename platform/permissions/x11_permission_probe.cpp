#include <stdlib.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <memory>

#include "platform/permissions/permission_probe.h"

namespace hx {

namespace {

struct ConnectionCloser {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionCloser>;

// The connection, or nothing when the display cannot be opened.
Connection open(const std::optional<std::string>& display, int* screen) {
  if (!display || display->empty()) return nullptr;
  Connection c(xcb_connect(display->c_str(), screen));
  if (xcb_connection_has_error(c.get())) return nullptr;
  return c;
}

}  // namespace

X11PermissionProbe X11PermissionProbe::forEnvironment() {
  const char* display = ::getenv("DISPLAY");
  return X11PermissionProbe(display ? std::optional<std::string>(display) : std::nullopt);
}

bool X11PermissionProbe::screenRecording() const {
  int screenNumber = 0;
  const Connection c = open(display_, &screenNumber);
  if (!c) return false;
  const xcb_setup_t* setup = xcb_get_setup(c.get());
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) return false;
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c.get(), &xcb_randr_id);
  if (randr == nullptr || !randr->present) return true;
  // RandR 1.5 lists monitors; an older server counts as showing its screen.
  std::unique_ptr<xcb_randr_query_version_reply_t, decltype(&free)> version(
      xcb_randr_query_version_reply(c.get(), xcb_randr_query_version(c.get(), 1, 5), nullptr), &free);
  if (!version || version->major_version < 1 || (version->major_version == 1 && version->minor_version < 5)) {
    return true;
  }
  std::unique_ptr<xcb_randr_get_monitors_reply_t, decltype(&free)> monitors(
      xcb_randr_get_monitors_reply(c.get(), xcb_randr_get_monitors(c.get(), screens.data->root, 1), nullptr),
      &free);
  return monitors && monitors->nMonitors > 0;
}

bool X11PermissionProbe::accessibility() const {
  int screenNumber = 0;
  const Connection c = open(display_, &screenNumber);
  if (!c) return false;
  const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(c.get(), &xcb_test_id);
  return xtest != nullptr && xtest->present;
}

}  // namespace hx
