#include "platform/windowlist/x11_window_list.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace hx {

namespace {

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
Reply<T> own(T* reply) {
  return Reply<T>(reply, &std::free);
}

// Layers of the windows that are not ordinary application windows.
constexpr int kDesktopLayer = -20;
constexpr int kBelowLayer = -1;
constexpr int kAboveLayer = 3;
constexpr int kDockLayer = 20;

}  // namespace

struct X11WindowList::Connection {
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = 0;

  xcb_atom_t clientListStacking = XCB_NONE;
  xcb_atom_t activeWindow = XCB_NONE;
  xcb_atom_t wmPid = XCB_NONE;
  xcb_atom_t wmName = XCB_NONE;
  xcb_atom_t utf8String = XCB_NONE;
  xcb_atom_t wmState = XCB_NONE;
  xcb_atom_t stateHidden = XCB_NONE;
  xcb_atom_t stateAbove = XCB_NONE;
  xcb_atom_t stateBelow = XCB_NONE;
  xcb_atom_t windowType = XCB_NONE;
  xcb_atom_t typeDesktop = XCB_NONE;
  xcb_atom_t typeDock = XCB_NONE;

  ~Connection() {
    if (connection) xcb_disconnect(connection);
  }

  xcb_atom_t atom(const char* name) {
    const auto reply = own(xcb_intern_atom_reply(
        connection,
        xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
        nullptr));
    return reply ? reply->atom : XCB_NONE;
  }

  // The property's items of `format` bits; nothing when it is absent.
  template <class Item>
  std::optional<std::vector<Item>> property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
    // Large enough for any title or window list a desktop holds.
    constexpr std::uint32_t kLongs = 1 << 16;
    const auto reply = own(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, name, type, 0, kLongs), nullptr));
    if (!reply || reply->type == XCB_NONE || reply->format != sizeof(Item) * 8) return std::nullopt;
    const auto* items = static_cast<const Item*>(xcb_get_property_value(reply.get()));
    return std::vector<Item>(items,
                             items + xcb_get_property_value_length(reply.get()) / sizeof(Item));
  }

  std::optional<std::string> text(xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
    const auto bytes = property<char>(window, name, type);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  }

  std::optional<WindowInfo> describe(xcb_window_t window) {
    const auto attributes = own(xcb_get_window_attributes_reply(
        connection, xcb_get_window_attributes(connection, window), nullptr));
    const auto geometry =
        own(xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr));
    if (!attributes || !geometry) return std::nullopt;  // gone
    const auto origin = own(xcb_translate_coordinates_reply(
        connection, xcb_translate_coordinates(connection, window, root, 0, 0), nullptr));

    WindowInfo info;
    info.number = window;
    if (origin)
      info.bounds = WindowRect{double(origin->dst_x), double(origin->dst_y),
                               double(geometry->width), double(geometry->height)};
    if (const auto pid = property<std::uint32_t>(window, wmPid, XCB_ATOM_CARDINAL);
        pid && !pid->empty())
      info.ownerPid = static_cast<std::int32_t>(pid->front());
    // WM_CLASS holds the instance name and the class, each ending in NUL.
    if (const auto wmClass = text(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING)) {
      const auto instanceEnd = wmClass->find('\0');
      if (instanceEnd != std::string::npos) {
        const std::string rest = wmClass->substr(instanceEnd + 1);
        info.ownerIdentifier = rest.substr(0, rest.find('\0'));
      }
    }
    info.name = text(window, wmName, utf8String);
    if (!info.name) info.name = text(window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);

    const auto states =
        property<xcb_atom_t>(window, wmState, XCB_ATOM_ATOM).value_or(std::vector<xcb_atom_t>{});
    const auto types =
        property<xcb_atom_t>(window, windowType, XCB_ATOM_ATOM).value_or(std::vector<xcb_atom_t>{});
    const auto has = [](const std::vector<xcb_atom_t>& atoms, xcb_atom_t a) {
      return a != XCB_NONE && std::find(atoms.begin(), atoms.end(), a) != atoms.end();
    };
    info.onScreen = attributes->map_state == XCB_MAP_STATE_VIEWABLE && !has(states, stateHidden);
    if (has(types, typeDock)) {
      info.layer = kDockLayer;
    } else if (has(types, typeDesktop)) {
      info.layer = kDesktopLayer;
    } else if (has(states, stateBelow)) {
      info.layer = kBelowLayer;
    } else if (has(states, stateAbove)) {
      info.layer = kAboveLayer;
    }
    return info;
  }

  // Top-level windows, bottom to top.
  std::optional<std::vector<xcb_window_t>> stacking() {
    if (auto clients = property<xcb_window_t>(root, clientListStacking, XCB_ATOM_WINDOW))
      return clients;
    // No window manager: the root's children are the top-level windows, in
    // stacking order.
    const auto tree =
        own(xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr));
    if (!tree) return std::nullopt;
    const auto* children = xcb_query_tree_children(tree.get());
    return std::vector<xcb_window_t>(children,
                                     children + xcb_query_tree_children_length(tree.get()));
  }
};

X11WindowList::X11WindowList(const std::string& display) : x_(std::make_unique<Connection>()) {
  int screenNumber = 0;
  x_->connection = xcb_connect(display.empty() ? nullptr : display.c_str(), &screenNumber);
  if (xcb_connection_has_error(x_->connection))
    throw WindowListError("Couldn't connect to the X display " +
                          (display.empty() ? std::string("$DISPLAY") : display) + ".");
  auto screens = xcb_setup_roots_iterator(xcb_get_setup(x_->connection));
  for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
  x_->root = screens.data->root;

  x_->clientListStacking = x_->atom("_NET_CLIENT_LIST_STACKING");
  x_->activeWindow = x_->atom("_NET_ACTIVE_WINDOW");
  x_->wmPid = x_->atom("_NET_WM_PID");
  x_->wmName = x_->atom("_NET_WM_NAME");
  x_->utf8String = x_->atom("UTF8_STRING");
  x_->wmState = x_->atom("_NET_WM_STATE");
  x_->stateHidden = x_->atom("_NET_WM_STATE_HIDDEN");
  x_->stateAbove = x_->atom("_NET_WM_STATE_ABOVE");
  x_->stateBelow = x_->atom("_NET_WM_STATE_BELOW");
  x_->windowType = x_->atom("_NET_WM_WINDOW_TYPE");
  x_->typeDesktop = x_->atom("_NET_WM_WINDOW_TYPE_DESKTOP");
  x_->typeDock = x_->atom("_NET_WM_WINDOW_TYPE_DOCK");
}

X11WindowList::~X11WindowList() = default;

std::optional<std::vector<WindowInfo>> X11WindowList::onScreenWindows() {
  const auto order = x_->stacking();
  if (!order) return std::nullopt;
  std::vector<WindowInfo> windows;
  for (auto it = order->rbegin(); it != order->rend(); ++it) {
    auto info = x_->describe(*it);
    if (info && info->onScreen && info->layer != kDesktopLayer) windows.push_back(std::move(*info));
  }
  return windows;
}

std::optional<WindowInfo> X11WindowList::window(std::uint32_t number) {
  return x_->describe(number);
}

std::optional<WindowInfo> X11WindowList::activeWindow() {
  if (const auto active = x_->property<xcb_window_t>(x_->root, x_->activeWindow, XCB_ATOM_WINDOW);
      active && !active->empty() && active->front() != XCB_NONE) {
    return x_->describe(active->front());
  }
  // No window manager says which: the focus, climbed up to its top-level
  // window (a child of the root).
  const auto focus = own(xcb_get_input_focus_reply(x_->connection, xcb_get_input_focus(x_->connection), nullptr));
  if (!focus || focus->focus == XCB_NONE || focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT ||
      focus->focus == x_->root) {
    return std::nullopt;
  }
  xcb_window_t window = focus->focus;
  for (int depth = 0; depth < 64; ++depth) {
    const auto tree =
        own(xcb_query_tree_reply(x_->connection, xcb_query_tree(x_->connection, window), nullptr));
    if (!tree) return std::nullopt;
    if (tree->parent == x_->root) return x_->describe(window);
    window = tree->parent;
  }
  return std::nullopt;
}

}  // namespace hx
