#include "platform/cursor/x11_cursor_source.h"

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace hx::cursor {

struct X11CursorSource::State {
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = 0;
  std::uint8_t xfixesEvent = 0;
  std::optional<std::uint32_t> serial;

  ~State() {
    if (connection != nullptr) xcb_disconnect(connection);
  }

  // Takes in every change notice that has arrived; other events are none of
  // this connection's business.
  void drainEvents() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
      if ((event->response_type & 0x7F) == xfixesEvent + XCB_XFIXES_CURSOR_NOTIFY) {
        serial = reinterpret_cast<xcb_xfixes_cursor_notify_event_t*>(event)->cursor_serial;
      }
      std::free(event);
    }
  }
};

std::unique_ptr<X11CursorSource> X11CursorSource::open(const std::string& displayName) {
  auto state = std::make_unique<State>();
  int screenNumber = 0;
  state->connection = xcb_connect(displayName.c_str(), &screenNumber);
  if (xcb_connection_has_error(state->connection)) {
    throw CursorSourceError("cursor: display " + displayName + " unreachable");
  }
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(state->connection, &xcb_xfixes_id);
  if (extension == nullptr || !extension->present) {
    throw CursorSourceError("cursor: display " + displayName + " lacks XFixes");
  }
  state->xfixesEvent = extension->first_event;
  // XFixes answers nothing before the client has told its version.
  std::free(xcb_xfixes_query_version_reply(state->connection,
                                           xcb_xfixes_query_version(state->connection, 5, 0), nullptr));
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(state->connection));
  for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) throw CursorSourceError("cursor: display " + displayName + " has no screen");
  state->root = screens.data->root;
  xcb_xfixes_select_cursor_input(state->connection, state->root, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
  auto source = std::unique_ptr<X11CursorSource>(new X11CursorSource(std::move(state)));
  // The cursor shown before the first change notice.
  if (auto first = source->image()) source->state_->serial = first->serial;
  return source;
}

X11CursorSource::X11CursorSource(std::unique_ptr<State> state) : state_(std::move(state)) {}

X11CursorSource::~X11CursorSource() = default;

std::optional<PointerLocation> X11CursorSource::pointer() {
  xcb_query_pointer_reply_t* reply =
      xcb_query_pointer_reply(state_->connection, xcb_query_pointer(state_->connection, state_->root), nullptr);
  if (reply == nullptr) return std::nullopt;
  const PointerLocation location{reply->root_x, reply->root_y};
  std::free(reply);
  return location;
}

std::optional<std::uint32_t> X11CursorSource::serial() {
  state_->drainEvents();
  return state_->serial;
}

std::optional<CursorImage> X11CursorSource::image() {
  xcb_xfixes_get_cursor_image_reply_t* reply = xcb_xfixes_get_cursor_image_reply(
      state_->connection, xcb_xfixes_get_cursor_image(state_->connection), nullptr);
  if (reply == nullptr) return std::nullopt;
  CursorImage image{.serial = reply->cursor_serial,
                    .width = reply->width,
                    .height = reply->height,
                    .hotX = reply->xhot,
                    .hotY = reply->yhot,
                    .argbPremultiplied = {}};
  const int count = xcb_xfixes_get_cursor_image_cursor_image_length(reply);
  const std::uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(reply);
  image.argbPremultiplied.assign(pixels, pixels + std::max(count, 0));
  std::free(reply);
  return image;
}

}  // namespace hx::cursor
