#include "platform/display/display_change_watch.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>

#include "platform/display/randr_display_server.h"
#include "platform/runtime/log.h"

namespace hx::display {
namespace {

const Logger changeLog("display.watch");

}  // namespace

struct DisplayChangeWatch::State {
  xcb_connection_t* connection = nullptr;
  std::uint8_t firstEvent = 0;
  // Reads the display lists, on a connection of its own.
  std::unique_ptr<RandrDisplayServer> server;
  std::vector<DisplayInfo> displays;
  Change onChange;
  FdWatch watch;

  ~State() {
    watch.cancel();
    if (connection) xcb_disconnect(connection);
  }
};

std::unique_ptr<DisplayChangeWatch> DisplayChangeWatch::open(EventLoop& loop, const std::string& displayName,
                                                             Change onChange) {
  auto state = std::make_unique<State>();
  state->onChange = std::move(onChange);
  state->server = RandrDisplayServer::open(displayName);
  int screenNumber = 0;
  state->connection = xcb_connect(displayName.c_str(), &screenNumber);
  xcb_connection_t* c = state->connection;
  if (xcb_connection_has_error(c)) throw DisplayServerError("connect to " + displayName, "no connection");
  auto screens = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
  if (!screens.rem) throw DisplayServerError("screen of " + displayName, "no such screen");
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_randr_id);
  if (!extension || !extension->present) throw DisplayServerError("RandR of " + displayName, "no RandR");
  state->firstEvent = extension->first_event;
  // The server sends notifications only to a client that told its version.
  std::free(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
  xcb_randr_select_input(c, screens.data->root,
                         XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                             XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
  xcb_flush(c);
  state->displays = state->server->displays();

  std::unique_ptr<DisplayChangeWatch> watch(new DisplayChangeWatch(std::move(state)));
  DisplayChangeWatch* const self = watch.get();
  self->state_->watch = loop.watch(xcb_get_file_descriptor(c), FdEvents::readable, [self](FdEvents) { self->drain(); });
  return watch;
}

DisplayChangeWatch::DisplayChangeWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}

DisplayChangeWatch::~DisplayChangeWatch() = default;

std::vector<DisplayChangeWatch::Difference> DisplayChangeWatch::compare(const std::vector<DisplayInfo>& before,
                                                                        const std::vector<DisplayInfo>& after) {
  const auto find = [](const std::vector<DisplayInfo>& list, std::uint32_t id) {
    return std::find_if(list.begin(), list.end(), [id](const DisplayInfo& d) { return d.id == id; });
  };
  std::vector<Difference> out;
  for (const auto& now : after) {
    const auto was = find(before, now.id);
    if (was == before.end()) {
      out.push_back({now.id, kAdded});
    } else if (was->bounds != now.bounds) {
      out.push_back({now.id, kModeChanged});
    }
  }
  for (const auto& was : before) {
    if (find(after, was.id) == after.end()) out.push_back({was.id, kRemoved});
  }
  return out;
}

void DisplayChangeWatch::sync() {
  std::free(xcb_get_input_focus_reply(state_->connection, xcb_get_input_focus(state_->connection), nullptr));
  drain();
}

void DisplayChangeWatch::drain() {
  xcb_connection_t* c = state_->connection;
  bool changed = false;
  while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
    const std::uint8_t type = event->response_type & 0x7f;
    if (type == state_->firstEvent + XCB_RANDR_SCREEN_CHANGE_NOTIFY || type == state_->firstEvent + XCB_RANDR_NOTIFY) {
      changed = true;
    }
    std::free(event);
  }
  if (xcb_connection_has_error(c)) {
    changeLog.warning("X connection of the display watch lost");
    state_->watch.cancel();
    return;
  }
  if (!changed) return;
  std::vector<DisplayInfo> now;
  try {
    now = state_->server->displays();
  } catch (const std::exception& e) {
    changeLog.warning(std::string("displays unreadable after a change: ") + e.what());
    return;
  }
  const auto differences = compare(state_->displays, now);
  state_->displays = std::move(now);
  for (const auto& d : differences) {
    if (state_->onChange) state_->onChange(d.displayID, d.flags);
  }
}

}  // namespace hx::display
