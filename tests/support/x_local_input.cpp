#include "tests/support/x_local_input.h"

#include <xcb/xcb.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace hx::test {

XLocalInput::XLocalInput(const std::string& displayName) : c_(xcb_connect(displayName.c_str(), nullptr)) {
  if (xcb_connection_has_error(c_) != 0) throw std::runtime_error("cannot connect to " + displayName);
  const auto* input = xcb_get_extension_data(c_, &xcb_input_id);
  inputEventBase_ = input->first_event;
  root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  std::free(xcb_input_xi_query_version_reply(c_, xcb_input_xi_query_version(c_, 2, 2), nullptr));
}

XLocalInput::~XLocalInput() { xcb_disconnect(c_); }

std::optional<XLocalInput::Device> XLocalInput::device(const std::string& name) {
  auto* reply = xcb_input_xi_query_device_reply(c_, xcb_input_xi_query_device(c_, XCB_INPUT_DEVICE_ALL), nullptr);
  std::optional<Device> found;
  if (reply == nullptr) return found;
  for (auto it = xcb_input_xi_query_device_infos_iterator(reply); it.rem > 0; xcb_input_xi_device_info_next(&it)) {
    const std::string n(xcb_input_xi_device_info_name(it.data),
                        std::size_t(xcb_input_xi_device_info_name_length(it.data)));
    if (n == name) found = Device{it.data->deviceid, it.data->type, it.data->attachment};
  }
  std::free(reply);
  return found;
}

bool XLocalInput::floating(const std::string& name) {
  const auto d = device(name);
  return d && d->type == XCB_INPUT_DEVICE_TYPE_FLOATING_SLAVE;
}

void XLocalInput::type(std::uint8_t keycode) {
  const auto keyboard = device("Xvfb keyboard");
  if (!keyboard) throw std::runtime_error("the server has no \"Xvfb keyboard\"");
  // XInput 1 event numbers after the extension's first event: device key
  // press 1, device key release 2.
  for (const std::uint8_t offset : {std::uint8_t(1), std::uint8_t(2)}) {
    xcb_test_fake_input(c_, std::uint8_t(inputEventBase_ + offset), keycode, XCB_CURRENT_TIME, root_, 0, 0,
                        std::uint8_t(keyboard->id));
  }
  sync();
}

void XLocalInput::attach(std::uint16_t device, std::uint16_t master) {
  const std::uint16_t change[4] = {XCB_INPUT_HIERARCHY_CHANGE_TYPE_ATTACH_SLAVE, 2, device, master};
  xcb_input_xi_change_hierarchy(c_, 1, reinterpret_cast<const xcb_input_hierarchy_change_t*>(change));
  sync();
}

std::uint32_t XLocalInput::pixel(int x, int y) {
  auto* image = xcb_get_image_reply(
      c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, std::int16_t(x), std::int16_t(y), 1, 1, ~0u), nullptr);
  std::uint32_t value = 0;
  if (image != nullptr) std::memcpy(&value, xcb_get_image_data(image), 4);
  std::free(image);
  return value & 0xffffff;
}

void XLocalInput::sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

}  // namespace hx::test
