#include "platform/display/randr_display_server.h"

#include <xcb/randr.h>
#include <sys/uio.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>

namespace hx::display {
namespace {

// Millimetres for a pixel count at the desktop's nominal 96 dots per inch.
std::uint32_t millimetresAt96Dpi(std::uint32_t pixels) {
  return static_cast<std::uint32_t>(std::lround(pixels * 25.4 / 96.0));
}

template <class T>
struct FreeReply {
  void operator()(T* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply<T>>;

}  // namespace

struct RandrDisplayServer::State {
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = 0;
  std::uint8_t firstError = 0;
  std::uint32_t minor = 0;
  std::map<std::string, xcb_atom_t> atoms;
  std::map<xcb_atom_t, std::string> names;
  std::recursive_mutex mutex;

  ~State() {
    if (connection) xcb_disconnect(connection);
  }

  std::string errorName(const xcb_generic_error_t& e) const {
    if (e.error_code >= firstError && e.error_code < firstError + 4) {
      static const char* kRandrErrors[] = {"RRBadOutput", "RRBadCrtc", "RRBadMode", "RRBadProvider"};
      return kRandrErrors[e.error_code - firstError];
    }
    switch (e.error_code) {
      case XCB_REQUEST:
        return "BadRequest";
      case XCB_VALUE:
        return "BadValue";
      case XCB_WINDOW:
        return "BadWindow";
      case XCB_ATOM:
        return "BadAtom";
      case XCB_MATCH:
        return "BadMatch";
      case XCB_ALLOC:
        return "BadAlloc";
      case XCB_ID_CHOICE:
        return "BadIDChoice";
      case XCB_IMPLEMENTATION:
        return "BadImplementation";
      default:
        return "X error " + std::to_string(e.error_code);
    }
  }

  void check(xcb_void_cookie_t cookie, const std::string& request) {
    if (xcb_generic_error_t* e = xcb_request_check(connection, cookie)) {
      const std::string name = errorName(*e);
      const auto value = reinterpret_cast<const xcb_value_error_t*>(e)->bad_value;
      std::free(e);
      throw DisplayServerError(request + " (value " + std::to_string(value) + ")", name);
    }
  }

  template <class T>
  Reply<T> take(T* reply, xcb_generic_error_t* e, const std::string& request) {
    if (e) {
      const std::string name = errorName(*e);
      std::free(e);
      std::free(reply);
      throw DisplayServerError(request, name);
    }
    if (!reply) throw DisplayServerError(request, "no reply");
    return Reply<T>(reply);
  }

  Reply<xcb_randr_get_screen_resources_reply_t> resources() {
    xcb_generic_error_t* e = nullptr;
    auto* r = xcb_randr_get_screen_resources_reply(connection, xcb_randr_get_screen_resources(connection, root), &e);
    return take(r, e, "RRGetScreenResources");
  }

  xcb_atom_t atom(const std::string& name) {
    if (const auto found = atoms.find(name); found != atoms.end()) return found->second;
    xcb_generic_error_t* e = nullptr;
    auto reply = take(xcb_intern_atom_reply(connection,
                                            xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()),
                                                            name.data()),
                                            &e),
                      e, "InternAtom");
    atoms[name] = reply->atom;
    names[reply->atom] = name;
    return reply->atom;
  }

  std::string atomName(xcb_atom_t a) {
    if (const auto found = names.find(a); found != names.end()) return found->second;
    xcb_generic_error_t* e = nullptr;
    auto reply = take(xcb_get_atom_name_reply(connection, xcb_get_atom_name(connection, a), &e), e, "GetAtomName");
    std::string name(xcb_get_atom_name_name(reply.get()), std::size_t(xcb_get_atom_name_name_length(reply.get())));
    names[a] = name;
    atoms[name] = a;
    return name;
  }
};

std::unique_ptr<RandrDisplayServer> RandrDisplayServer::open(const std::string& displayName) {
  auto state = std::make_unique<State>();
  int screenNumber = 0;
  state->connection = xcb_connect(displayName.c_str(), &screenNumber);
  if (xcb_connection_has_error(state->connection)) {
    throw DisplayServerError("connecting to " + displayName, "no connection");
  }
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(state->connection, &xcb_randr_id);
  if (!ext || !ext->present) throw DisplayServerError("RandR on " + displayName, "missing");
  state->firstError = ext->first_error;
  auto version = Reply<xcb_randr_query_version_reply_t>(xcb_randr_query_version_reply(
      state->connection, xcb_randr_query_version(state->connection, 1, 6), nullptr));
  if (!version || version->major_version < 1 || (version->major_version == 1 && version->minor_version < 2)) {
    throw DisplayServerError("RandR on " + displayName, "older than 1.2");
  }
  state->minor = version->major_version > 1 ? 99 : version->minor_version;
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(state->connection));
  for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
  if (!screens.rem) throw DisplayServerError("screen of " + displayName, "missing");
  state->root = screens.data->root;
  return std::unique_ptr<RandrDisplayServer>(new RandrDisplayServer(std::move(state)));
}

RandrDisplayServer::RandrDisplayServer(std::unique_ptr<State> state) : state_(std::move(state)) {}
RandrDisplayServer::~RandrDisplayServer() = default;

bool RandrDisplayServer::supportsMonitors() { return state_->minor >= 5; }

std::vector<DisplayInfo> RandrDisplayServer::displays() {
  std::lock_guard lock(state_->mutex);
  std::vector<DisplayInfo> out;
  if (!supportsMonitors()) {
    // Before monitors, every lit CRTC is a display, named by its first output.
    for (const auto& crtc : layout().crtcs) {
      if (crtc.mode == 0) continue;
      const std::string name = "crtc-" + std::to_string(crtc.id);
      out.push_back({state_->atom(name), name, {crtc.x, crtc.y, crtc.width, crtc.height},
                     millimetresAt96Dpi(crtc.width), millimetresAt96Dpi(crtc.height), false});
    }
    return out;
  }
  xcb_generic_error_t* e = nullptr;
  auto reply = state_->take(
      xcb_randr_get_monitors_reply(state_->connection, xcb_randr_get_monitors(state_->connection, state_->root, 1), &e),
      e, "RRGetMonitors");
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
    const auto& m = *it.data;
    out.push_back({m.name, state_->atomName(m.name), {m.x, m.y, m.width, m.height}, m.width_in_millimeters,
                   m.height_in_millimeters, m.primary != 0});
  }
  return out;
}

ScreenLayout RandrDisplayServer::layout() {
  std::lock_guard lock(state_->mutex);
  xcb_connection_t* c = state_->connection;
  ScreenLayout out;
  xcb_generic_error_t* e = nullptr;
  auto range = state_->take(
      xcb_randr_get_screen_size_range_reply(c, xcb_randr_get_screen_size_range(c, state_->root), &e), e,
      "RRGetScreenSizeRange");
  out.minWidth = range->min_width;
  out.minHeight = range->min_height;
  out.maxWidth = range->max_width;
  out.maxHeight = range->max_height;
  auto geometry = state_->take(xcb_get_geometry_reply(c, xcb_get_geometry(c, state_->root), &e), e, "GetGeometry");
  out.width = geometry->width;
  out.height = geometry->height;

  auto res = state_->resources();
  const xcb_randr_mode_info_t* modes = xcb_randr_get_screen_resources_modes(res.get());
  const std::uint8_t* names = xcb_randr_get_screen_resources_names(res.get());
  std::size_t nameOffset = 0;
  for (int i = 0; i < xcb_randr_get_screen_resources_modes_length(res.get()); ++i) {
    const auto& m = modes[i];
    DisplayMode mode{m.id, std::string(reinterpret_cast<const char*>(names) + nameOffset, m.name_len), m.width,
                     m.height, m.dot_clock, m.hsync_start, m.hsync_end, m.htotal, m.hskew, m.vsync_start,
                     m.vsync_end, m.vtotal, m.mode_flags};
    nameOffset += m.name_len;
    out.modes.push_back(std::move(mode));
  }
  const xcb_randr_output_t* outputs = xcb_randr_get_screen_resources_outputs(res.get());
  for (int i = 0; i < xcb_randr_get_screen_resources_outputs_length(res.get()); ++i) {
    auto info = state_->take(
        xcb_randr_get_output_info_reply(c, xcb_randr_get_output_info(c, outputs[i], res->config_timestamp), &e), e,
        "RRGetOutputInfo");
    OutputState output;
    output.id = outputs[i];
    output.name.assign(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get())),
                       std::size_t(xcb_randr_get_output_info_name_length(info.get())));
    output.connected = info->connection == XCB_RANDR_CONNECTION_CONNECTED;
    output.crtc = info->crtc;
    const xcb_randr_mode_t* outputModes = xcb_randr_get_output_info_modes(info.get());
    output.modes.assign(outputModes, outputModes + xcb_randr_get_output_info_modes_length(info.get()));
    out.outputs.push_back(std::move(output));
  }
  const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_crtcs(res.get());
  for (int i = 0; i < xcb_randr_get_screen_resources_crtcs_length(res.get()); ++i) {
    auto info = state_->take(
        xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, crtcs[i], res->config_timestamp), &e), e,
        "RRGetCrtcInfo");
    CrtcState crtc{crtcs[i], info->x, info->y, info->width, info->height, info->mode, info->rotation, {}, {}};
    const xcb_randr_output_t* on = xcb_randr_get_crtc_info_outputs(info.get());
    crtc.outputs.assign(on, on + xcb_randr_get_crtc_info_outputs_length(info.get()));
    const xcb_randr_output_t* possible = xcb_randr_get_crtc_info_possible(info.get());
    crtc.possibleOutputs.assign(possible, possible + xcb_randr_get_crtc_info_possible_length(info.get()));
    out.crtcs.push_back(std::move(crtc));
  }
  return out;
}

std::uint32_t RandrDisplayServer::createMode(const DisplayMode& mode) {
  std::lock_guard lock(state_->mutex);
  for (const auto& existing : layout().modes) {
    if (existing.name == mode.name && existing.sameTimings(mode)) return existing.id;
  }
  xcb_randr_mode_info_t info{};
  info.width = static_cast<std::uint16_t>(mode.width);
  info.height = static_cast<std::uint16_t>(mode.height);
  info.dot_clock = mode.dotClock;
  info.hsync_start = mode.hSyncStart;
  info.hsync_end = mode.hSyncEnd;
  info.htotal = mode.hTotal;
  info.hskew = mode.hSkew;
  info.vsync_start = mode.vSyncStart;
  info.vsync_end = mode.vSyncEnd;
  info.vtotal = mode.vTotal;
  info.name_len = static_cast<std::uint16_t>(mode.name.size());
  info.mode_flags = mode.flags;
  // The request's generated code does not pad the name itself; the server
  // takes its length from the mode info.
  std::string padded = mode.name;
  padded.resize((padded.size() + 3) / 4 * 4, '\0');
  xcb_generic_error_t* e = nullptr;
  auto reply = state_->take(
      xcb_randr_create_mode_reply(state_->connection,
                                  xcb_randr_create_mode(state_->connection, state_->root, info,
                                                        static_cast<std::uint32_t>(padded.size()), padded.data()),
                                  &e),
      e, "RRCreateMode");
  return reply->mode;
}

void RandrDisplayServer::addOutputMode(std::uint32_t output, std::uint32_t mode) {
  std::lock_guard lock(state_->mutex);
  state_->check(xcb_randr_add_output_mode_checked(state_->connection, output, mode), "RRAddOutputMode");
}

void RandrDisplayServer::setCrtc(std::uint32_t crtc, std::int32_t x, std::int32_t y, std::uint32_t mode,
                                 std::uint16_t rotation, const std::vector<std::uint32_t>& outputs) {
  std::lock_guard lock(state_->mutex);
  auto res = state_->resources();
  xcb_generic_error_t* e = nullptr;
  auto reply = state_->take(
      xcb_randr_set_crtc_config_reply(
          state_->connection,
          xcb_randr_set_crtc_config(state_->connection, crtc, XCB_CURRENT_TIME, res->config_timestamp,
                                    static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), mode, rotation,
                                    static_cast<std::uint32_t>(outputs.size()), outputs.data()),
          &e),
      e, "RRSetCrtcConfig");
  if (reply->status != XCB_RANDR_SET_CONFIG_SUCCESS) {
    throw DisplayServerError("RRSetCrtcConfig", "status " + std::to_string(reply->status));
  }
}

void RandrDisplayServer::setScreenSize(std::uint32_t width, std::uint32_t height) {
  std::lock_guard lock(state_->mutex);
  state_->check(xcb_randr_set_screen_size_checked(state_->connection, state_->root, static_cast<std::uint16_t>(width),
                                                  static_cast<std::uint16_t>(height), millimetresAt96Dpi(width),
                                                  millimetresAt96Dpi(height)),
                "RRSetScreenSize");
}

void RandrDisplayServer::setMonitor(const VirtualMonitor& monitor) {
  std::lock_guard lock(state_->mutex);
  xcb_randr_monitor_info_t info{};
  info.name = state_->atom(monitor.name);
  info.x = static_cast<std::int16_t>(monitor.bounds.x);
  info.y = static_cast<std::int16_t>(monitor.bounds.y);
  info.width = static_cast<std::uint16_t>(monitor.bounds.width);
  info.height = static_cast<std::uint16_t>(monitor.bounds.height);
  info.width_in_millimeters = monitor.widthMillimeters;
  info.height_in_millimeters = monitor.heightMillimeters;
  // Sent by hand: the generated request leaves the length of its padding
  // part unset, so it sends garbage whenever the stack is not zero there.
  xcb_randr_set_monitor_request_t head{};
  head.window = state_->root;
  static const xcb_protocol_request_t kSetMonitor = {2, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
  const auto send = [&] {
    // xcb consumes the parts it sends: they are laid out anew for each try.
    iovec parts[4] = {};
    parts[2] = {&head, sizeof head};
    parts[3] = {&info, sizeof info};
    return xcb_void_cookie_t{xcb_send_request(state_->connection, XCB_REQUEST_CHECKED, parts + 2, &kSetMonitor)};
  };
  try {
    state_->check(send(), "RRSetMonitor");
  } catch (const DisplayServerError& e) {
    if (e.errorName() != "BadValue") throw;
    // Some servers refuse to replace a monitor in place; remove it first.
    xcb_randr_delete_monitor(state_->connection, state_->root, info.name);
    state_->check(send(), "RRSetMonitor");
  }
}

void RandrDisplayServer::deleteMonitor(const std::string& name) {
  std::lock_guard lock(state_->mutex);
  state_->check(xcb_randr_delete_monitor_checked(state_->connection, state_->root, state_->atom(name)),
                "RRDeleteMonitor");
}

std::uint32_t RandrDisplayServer::monitorId(const std::string& name) {
  std::lock_guard lock(state_->mutex);
  return state_->atom(name);
}

std::vector<std::uint8_t> RandrDisplayServer::edid(std::uint32_t output) {
  std::lock_guard lock(state_->mutex);
  // An EDID block is 128 bytes, with extensions of 128 each; 32 KiB holds
  // any real one.
  constexpr std::uint32_t maxLongs = 32 * 1024 / 4;
  xcb_generic_error_t* e = nullptr;
  auto reply = state_->take(
      xcb_randr_get_output_property_reply(
          state_->connection,
          xcb_randr_get_output_property(state_->connection, output, state_->atom("EDID"), XCB_GET_PROPERTY_TYPE_ANY,
                                        0, maxLongs, 0, 0),
          &e),
      e, "RRGetOutputProperty");
  if (reply->format != 8) return {};
  const auto* data = xcb_randr_get_output_property_data(reply.get());
  return {data, data + xcb_randr_get_output_property_data_length(reply.get())};
}

void RandrDisplayServer::beginChanges() {
  state_->mutex.lock();
  xcb_grab_server(state_->connection);
}

void RandrDisplayServer::endChanges() {
  xcb_ungrab_server(state_->connection);
  xcb_flush(state_->connection);
  state_->mutex.unlock();
}

}  // namespace hx::display
