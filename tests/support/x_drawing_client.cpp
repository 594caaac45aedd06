#include "tests/support/x_drawing_client.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace hx::test {

XDrawingClient::XDrawingClient(const std::string& displayName) {
  int screenNumber = 0;
  c_ = xcb_connect(displayName.c_str(), &screenNumber);
  if (xcb_connection_has_error(c_)) throw std::runtime_error("can't connect to " + displayName);
  auto roots = xcb_setup_roots_iterator(xcb_get_setup(c_));
  for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&roots);
  root_ = roots.data->root;
  gc_ = xcb_generate_id(c_);
  xcb_create_gc(c_, gc_, root_, 0, nullptr);
}

XDrawingClient::~XDrawingClient() { xcb_disconnect(c_); }

std::uint32_t XDrawingClient::root() const { return root_; }

std::uint32_t XDrawingClient::createWindow(Rect frame, std::uint32_t colour,
                                           std::optional<std::int32_t> ownerPID) {
  const xcb_window_t window = xcb_generate_id(c_);
  const std::uint32_t values[] = {colour, 1, XCB_EVENT_MASK_EXPOSURE};
  xcb_create_window(c_, XCB_COPY_FROM_PARENT, window, root_, static_cast<std::int16_t>(frame.x),
                    static_cast<std::int16_t>(frame.y), static_cast<std::uint16_t>(frame.width),
                    static_cast<std::uint16_t>(frame.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    XCB_COPY_FROM_PARENT,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  if (ownerPID) {
    const char* name = "_NET_WM_PID";
    auto* reply =
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::strlen(name), name), nullptr);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, reply->atom, XCB_ATOM_CARDINAL, 32, 1,
                        &*ownerPID);
    std::free(reply);
  }
  xcb_map_window(c_, window);
  sync();
  return window;
}

void XDrawingClient::paintBackground(std::uint32_t colour) {
  xcb_change_window_attributes(c_, root_, XCB_CW_BACK_PIXEL, &colour);
  xcb_clear_area(c_, 0, root_, 0, 0, 0, 0);
  sync();
}

void XDrawingClient::fill(std::uint32_t drawable, Rect rect, std::uint32_t colour) {
  fillAll(drawable, {{rect, colour}});
}

void XDrawingClient::fillAll(std::uint32_t drawable,
                             const std::vector<std::pair<Rect, std::uint32_t>>& fills) {
  for (const auto& [rect, colour] : fills) {
    xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &colour);
    const xcb_rectangle_t r{static_cast<std::int16_t>(rect.x), static_cast<std::int16_t>(rect.y),
                            static_cast<std::uint16_t>(rect.width),
                            static_cast<std::uint16_t>(rect.height)};
    xcb_poly_fill_rectangle(c_, drawable, gc_, 1, &r);
  }
  sync();
}

void XDrawingClient::setCursorGlyph(std::uint32_t window, std::uint16_t glyph) {
  const std::uint32_t font = xcb_generate_id(c_);
  const char name[] = "cursor";
  xcb_open_font(c_, font, sizeof(name) - 1, name);
  const std::uint32_t cursor = xcb_generate_id(c_);
  // Black glyph, white mask: the look of the standard cursors.
  xcb_create_glyph_cursor(c_, cursor, font, font, glyph, glyph + 1, 0, 0, 0, 0xFFFF, 0xFFFF, 0xFFFF);
  xcb_change_window_attributes(c_, window, XCB_CW_CURSOR, &cursor);
  xcb_free_cursor(c_, cursor);
  xcb_close_font(c_, font);
  sync();
}

void XDrawingClient::warpPointer(int x, int y) {
  xcb_warp_pointer(c_, XCB_NONE, root_, 0, 0, 0, 0, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y));
  sync();
}

void XDrawingClient::move(std::uint32_t window, int x, int y) {
  const std::uint32_t values[] = {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
  xcb_configure_window(c_, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
  sync();
}

void XDrawingClient::destroy(std::uint32_t window) {
  xcb_destroy_window(c_, window);
  sync();
}

void XDrawingClient::sync() {
  std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  if (xcb_connection_has_error(c_)) throw std::runtime_error("X connection lost");
}

}  // namespace hx::test
