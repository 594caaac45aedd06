#include "platform/lockeduse/x11_privacy_curtain.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>

#include "core/base/posix_file.h"
#include "core/codec/json_codec.h"
#include "platform/runtime/log.h"

namespace hx::lockeduse {
namespace {

const Logger curtainLog("lockeduse.curtain");

constexpr std::string_view recordName = "privacy-guard-floated-devices.json";

template <typename T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <typename T>
using XcbReply = std::unique_ptr<T, FreeDeleter<T>>;

struct ConnectionDeleter {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionDeleter>;

struct Device {
  std::uint16_t id = 0;
  std::uint16_t type = 0;
  std::uint16_t attachment = 0;
  std::string name;
};

std::vector<Device> queryDevices(xcb_connection_t* c) {
  XcbReply<xcb_input_xi_query_device_reply_t> reply(xcb_input_xi_query_device_reply(
      c, xcb_input_xi_query_device(c, XCB_INPUT_DEVICE_ALL), nullptr));
  std::vector<Device> devices;
  if (!reply) return devices;
  for (auto it = xcb_input_xi_query_device_infos_iterator(reply.get()); it.rem > 0;
       xcb_input_xi_device_info_next(&it)) {
    const auto* info = it.data;
    devices.push_back(Device{info->deviceid, info->type, info->attachment,
                             std::string(xcb_input_xi_device_info_name(info),
                                         std::size_t(xcb_input_xi_device_info_name_length(info)))});
  }
  return devices;
}

bool isSlave(const Device& d) {
  return d.type == XCB_INPUT_DEVICE_TYPE_SLAVE_POINTER ||
         d.type == XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD;
}

// The server refuses to float or attach the XTEST devices of a master; they
// carry injected input and are never local hardware.
bool isXTestDevice(const Device& d) {
  return d.name.ends_with(" XTEST pointer") || d.name.ends_with(" XTEST keyboard");
}

// One change of the device hierarchy on the wire: type, length in 4-byte
// units, the device, and the master (attach) or padding (detach).
bool changeHierarchy(xcb_connection_t* c, std::uint16_t type, std::uint16_t device,
                     std::uint16_t master) {
  const std::uint16_t change[4] = {type, 2, device, master};
  XcbReply<xcb_generic_error_t> error(xcb_request_check(
      c, xcb_input_xi_change_hierarchy_checked(
             c, 1, reinterpret_cast<const xcb_input_hierarchy_change_t*>(change))));
  return !error;
}

struct RecordedDevice {
  std::uint16_t id = 0;
  std::string name;
  std::uint16_t master = 0;
  bool pointer = false;
};

std::vector<RecordedDevice> readRecord(const std::filesystem::path& path) {
  std::vector<RecordedDevice> devices;
  const auto text = readWholeFile(path);
  if (!text) return devices;
  try {
    const Json json = parseJson(*text);
    for (const auto& d : json.at("devices")) {
      devices.push_back(
          RecordedDevice{d.at("id").get<std::uint16_t>(), d.at("name").get<std::string>(),
                         d.at("master").get<std::uint16_t>(), d.at("pointer").get<bool>()});
    }
  } catch (const std::exception& e) {
    curtainLog.error("the record of floated input devices " + path.string() +
                     " does not read: " + e.what());
  }
  return devices;
}

void writeRecord(const std::filesystem::path& path, const std::vector<RecordedDevice>& devices) {
  Json list = Json::array();
  for (const auto& d : devices) {
    list.push_back(
        Json{{"id", d.id}, {"name", d.name}, {"master", d.master}, {"pointer", d.pointer}});
  }
  const std::string text = dumpJson(Json{{"devices", list}});
  replaceFile(path, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
              0600);
}

Connection connectTo(const std::string& displayName) {
  Connection c(xcb_connect(displayName.c_str(), nullptr));
  if (xcb_connection_has_error(c.get()) != 0) return nullptr;
  return c;
}

}  // namespace

struct X11PrivacyCurtain::State {
  Connection connection;
  xcb_window_t root = 0;
  std::uint8_t inputOpcode = 0;
  std::vector<xcb_window_t> windows;
  bool isolating = false;
  std::vector<RecordedDevice> floated;
};

std::filesystem::path floatedDevicesRecord(const std::filesystem::path& runtimeFolder) {
  return runtimeFolder / recordName;
}

X11PrivacyCurtain::X11PrivacyCurtain(EventLoop& loop, Parts parts)
    : loop_(loop), parts_(std::move(parts)), state_(std::make_unique<State>()) {
  state_->connection = connectTo(parts_.displayName);
  xcb_connection_t* c = state_->connection.get();
  if (!c) throw PrivacyCurtainError("cannot connect to the display " + parts_.displayName);
  state_->root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const auto* extension = xcb_get_extension_data(c, &xcb_input_id);
  XcbReply<xcb_input_xi_query_version_reply_t> version(
      xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
  // Raw events of floating devices need XInput 2.2.
  if (extension == nullptr || !extension->present || !version ||
      std::pair(version->major_version, version->minor_version) <
          std::pair<std::uint16_t, std::uint16_t>(2, 2)) {
    throw PrivacyCurtainError("the display " + parts_.displayName + " lacks XInput 2.2");
  }
  state_->inputOpcode = extension->major_opcode;
  struct {
    xcb_input_event_mask_t head;
    std::uint32_t mask;
  } selection{{XCB_INPUT_DEVICE_ALL, 1},
              XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE |
                  XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS |
                  XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE | XCB_INPUT_XI_EVENT_MASK_RAW_MOTION |
                  XCB_INPUT_XI_EVENT_MASK_RAW_TOUCH_BEGIN |
                  XCB_INPUT_XI_EVENT_MASK_RAW_TOUCH_UPDATE | XCB_INPUT_XI_EVENT_MASK_RAW_TOUCH_END |
                  XCB_INPUT_XI_EVENT_MASK_HIERARCHY};
  XcbReply<xcb_generic_error_t> error(xcb_request_check(
      c, xcb_input_xi_select_events_checked(c, state_->root, 1, &selection.head)));
  if (error)
    throw PrivacyCurtainError("the display " + parts_.displayName + " refused the input watch");
  watch_ = loop_.watch(xcb_get_file_descriptor(c), FdEvents::readable,
                       [this](FdEvents) { readEvents(); });
}

X11PrivacyCurtain::~X11PrivacyCurtain() {
  watch_ = FdWatch();
  uncover();
}

std::vector<std::uint32_t> X11PrivacyCurtain::cover() {
  xcb_connection_t* c = state_->connection.get();
  uncover();
  XcbReply<xcb_randr_get_monitors_reply_t> monitors(
      xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, state_->root, 1), nullptr));
  if (!monitors) return {};
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem > 0;
       xcb_randr_monitor_info_next(&it)) {
    const auto* m = it.data;
    // A monitor without outputs is a virtual display: what the remote user
    // works on, and what capture shows.
    if (m->nOutput == 0) continue;
    const xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t values[] = {screen->black_pixel, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, state_->root, m->x, m->y, m->width,
                      m->height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, window);
    const std::uint32_t above[] = {XCB_STACK_MODE_ABOVE};
    xcb_configure_window(c, window, XCB_CONFIG_WINDOW_STACK_MODE, above);
    state_->windows.push_back(window);
  }
  XcbReply<xcb_get_input_focus_reply_t> sync(
      xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  readQueuedEventsSoon();
  return {state_->windows.begin(), state_->windows.end()};
}

void X11PrivacyCurtain::uncover() {
  xcb_connection_t* c = state_->connection.get();
  if (!c || state_->windows.empty()) return;
  for (const auto window : state_->windows) xcb_destroy_window(c, window);
  state_->windows.clear();
  // Gone for everyone once this returns.
  XcbReply<xcb_get_input_focus_reply_t> sync(
      xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  readQueuedEventsSoon();
}

void X11PrivacyCurtain::floatDevices(const std::vector<std::uint16_t>& candidates) {
  xcb_connection_t* c = state_->connection.get();
  std::vector<RecordedDevice> toFloat;
  for (const auto& d : queryDevices(c)) {
    if (!isSlave(d) || isXTestDevice(d)) continue;
    if (std::find(candidates.begin(), candidates.end(), d.id) == candidates.end()) continue;
    toFloat.push_back(
        RecordedDevice{d.id, d.name, d.attachment, d.type == XCB_INPUT_DEVICE_TYPE_SLAVE_POINTER});
  }
  if (toFloat.empty()) return;
  // Noted before floating: a guard killed between the two leaves a record
  // naming a device still attached, which restoring passes over; the other
  // order could leave a floated keyboard nobody knows of.
  auto recorded = state_->floated;
  recorded.insert(recorded.end(), toFloat.begin(), toFloat.end());
  try {
    writeRecord(parts_.record, recorded);
  } catch (const std::exception& e) {
    throw PrivacyCurtainError("cannot note floated input devices in " + parts_.record.string() +
                              ": " + e.what());
  }
  state_->floated = std::move(recorded);
  for (const auto& d : toFloat) {
    if (!changeHierarchy(c, XCB_INPUT_HIERARCHY_CHANGE_TYPE_DETACH_SLAVE, d.id, 0)) {
      curtainLog.warning("the display refused to float input device " + std::to_string(d.id) +
                         " (" + d.name + ")");
    }
  }
}

void X11PrivacyCurtain::isolateLocalInput() {
  state_->isolating = true;
  std::vector<std::uint16_t> all;
  for (const auto& d : queryDevices(state_->connection.get())) all.push_back(d.id);
  floatDevices(all);
  readQueuedEventsSoon();
}

void X11PrivacyCurtain::restoreLocalInput() {
  state_->isolating = false;
  state_->floated.clear();
  restoreFloatedInputDevices(parts_.displayName, parts_.record);
}

bool X11PrivacyCurtain::inputWatchIntact() {
  xcb_connection_t* c = state_->connection.get();
  if (xcb_connection_has_error(c) != 0) return false;
  const auto devices = queryDevices(c);
  readQueuedEventsSoon();
  if (devices.empty()) return false;
  for (const auto& f : state_->floated) {
    for (const auto& d : devices) {
      if (d.id == f.id && d.name == f.name && d.type != XCB_INPUT_DEVICE_TYPE_FLOATING_SLAVE)
        return false;
    }
  }
  return true;
}

void X11PrivacyCurtain::readEvents() {
  xcb_connection_t* c = state_->connection.get();
  if (xcb_connection_has_error(c) != 0) {
    // Lost: the tick notices through inputWatchIntact().
    watch_ = FdWatch();
    return;
  }
  std::vector<std::uint16_t> added;
  bool local = false;
  while (xcb_generic_event_t* raw = xcb_poll_for_event(c)) {
    XcbReply<xcb_generic_event_t> event(raw);
    if ((event->response_type & 0x7f) != XCB_GE_GENERIC) continue;
    const auto* generic = reinterpret_cast<const xcb_ge_generic_event_t*>(event.get());
    if (generic->extension != state_->inputOpcode) continue;
    switch (generic->event_type) {
      case XCB_INPUT_RAW_KEY_PRESS:
      case XCB_INPUT_RAW_KEY_RELEASE:
      case XCB_INPUT_RAW_BUTTON_PRESS:
      case XCB_INPUT_RAW_BUTTON_RELEASE:
      case XCB_INPUT_RAW_MOTION:
      case XCB_INPUT_RAW_TOUCH_BEGIN:
      case XCB_INPUT_RAW_TOUCH_UPDATE:
      case XCB_INPUT_RAW_TOUCH_END: {
        // Every raw event shares the key press's header.
        const auto* e = reinterpret_cast<const xcb_input_raw_key_press_event_t*>(event.get());
        const auto& ours = parts_.injectionDevices;
        if (std::find(ours.begin(), ours.end(), e->sourceid) == ours.end()) local = true;
        break;
      }
      case XCB_INPUT_HIERARCHY: {
        const auto* e = reinterpret_cast<const xcb_input_hierarchy_event_t*>(event.get());
        const auto* infos = xcb_input_hierarchy_infos(e);
        for (int i = 0; i < xcb_input_hierarchy_infos_length(e); ++i) {
          if ((infos[i].flags & XCB_INPUT_HIERARCHY_MASK_SLAVE_ADDED) != 0)
            added.push_back(infos[i].deviceid);
        }
        break;
      }
      default:
        break;
    }
  }
  if (state_->isolating && !added.empty()) {
    try {
      floatDevices(added);
    } catch (const PrivacyCurtainError& e) {
      curtainLog.error(e.what());
    }
    readQueuedEventsSoon();
  }
  if (local && onLocalInput) onLocalInput();
}

// Waiting for a reply, xcb reads whatever the socket holds and queues the
// events that came before it; the socket then stays quiet, so the watch
// would not wake for them until the server sends something else, and a key
// typed at the computer could go unseen for good. They are read on the
// loop's next turn instead of here, so that the owner never hears of local
// input in the middle of one of its own calls.
void X11PrivacyCurtain::readQueuedEventsSoon() {
  loop_.post(lifetime_.guard([this] { readEvents(); }));
}

bool restoreFloatedInputDevices(const std::string& displayName,
                                const std::filesystem::path& record) {
  const auto recorded = readRecord(record);
  std::error_code ignored;
  if (recorded.empty()) {
    std::filesystem::remove(record, ignored);
    return true;
  }
  Connection c = connectTo(displayName);
  if (!c) {
    curtainLog.error("cannot reach " + displayName + " to give back the floated input devices of " +
                     record.string());
    return false;
  }
  const auto devices = queryDevices(c.get());
  auto masterOfKind = [&](std::uint16_t wanted, bool pointer) -> std::optional<std::uint16_t> {
    const std::uint16_t type =
        pointer ? XCB_INPUT_DEVICE_TYPE_MASTER_POINTER : XCB_INPUT_DEVICE_TYPE_MASTER_KEYBOARD;
    for (const auto& d : devices) {
      if (d.id == wanted && d.type == type) return d.id;
    }
    for (const auto& d : devices) {
      if (d.type == type) return d.id;
    }
    return std::nullopt;
  };
  for (const auto& r : recorded) {
    const auto found = std::find_if(devices.begin(), devices.end(), [&](const Device& d) {
      return d.id == r.id && d.name == r.name && d.type == XCB_INPUT_DEVICE_TYPE_FLOATING_SLAVE;
    });
    if (found == devices.end()) continue;
    const auto master = masterOfKind(r.master, r.pointer);
    if (!master ||
        !changeHierarchy(c.get(), XCB_INPUT_HIERARCHY_CHANGE_TYPE_ATTACH_SLAVE, r.id, *master)) {
      curtainLog.error("cannot attach input device " + std::to_string(r.id) + " (" + r.name +
                       ") again");
    }
  }
  std::filesystem::remove(record, ignored);
  return true;
}

}  // namespace hx::lockeduse
