#include "tests/support/x_file_manager_window.h"

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace hx::test {

struct XFileManagerWindow::Window {
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = 0;
  xcb_window_t id = 0;

  ~Window() {
    if (connection) xcb_disconnect(connection);
  }

  xcb_atom_t atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : XCB_NONE;
    std::free(reply);
    return atom;
  }

  void sync() { std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr)); }
};

XFileManagerWindow::XFileManagerWindow(const std::string& display, const std::string& wmClass)
    : display_(display), window_(std::make_unique<Window>()) {
  Window& w = *window_;
  w.connection = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(w.connection)) throw std::runtime_error("cannot connect to " + display);
  w.root = xcb_setup_roots_iterator(xcb_get_setup(w.connection)).data->root;
  w.id = xcb_generate_id(w.connection);
  const std::uint32_t values[] = {0xDDDDDD};
  xcb_create_window(w.connection, XCB_COPY_FROM_PARENT, w.id, w.root, 40, 40, 320, 240, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL, values);
  // WM_CLASS holds the instance name, then the class, each ending in NUL.
  std::string instance = wmClass;
  for (char& c : instance) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string classProperty = instance + '\0' + wmClass + '\0';
  xcb_change_property(w.connection, XCB_PROP_MODE_REPLACE, w.id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                      static_cast<std::uint32_t>(classProperty.size()), classProperty.data());
  xcb_map_window(w.connection, w.id);
  w.sync();
  recorder_ = std::make_unique<XInputRecorder>(display);
  activate();
  thread_ = std::thread([this] { watch(); });
}

XFileManagerWindow::~XFileManagerWindow() {
  stop_ = true;
  thread_.join();
}

void XFileManagerWindow::copiesOnControlC(std::string data, std::string target) {
  std::lock_guard lock(mutex_);
  data_ = std::move(data);
  target_ = std::move(target);
}

void XFileManagerWindow::activate() {
  Window& w = *window_;
  const xcb_atom_t active = w.atom("_NET_ACTIVE_WINDOW");
  xcb_change_property(w.connection, XCB_PROP_MODE_REPLACE, w.root, active, XCB_ATOM_WINDOW, 32, 1, &w.id);
  w.sync();
}

std::string XFileManagerWindow::copiedFiles(const std::vector<std::string>& paths) {
  std::string out = "copy";
  for (const auto& path : paths) out += "\nfile://" + path;
  return out;
}

void XFileManagerWindow::watch() {
  constexpr std::uint32_t kControl = XCB_MOD_MASK_CONTROL;
  while (!stop_) {
    for (const auto& event : recorder_->collect()) {
      if (event.kind != XInputRecorder::Event::Kind::keyPress || (event.modifiers & kControl) == 0) continue;
      if (event.character != U'c' && event.character != U'C') continue;
      std::lock_guard lock(mutex_);
      ++chords_;
      if (data_.empty()) continue;
      // The previous copy gives way to the new one.
      copy_.reset();
      copy_ = std::make_unique<XclipCopy>(display_, data_, target_);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard lock(mutex_);
  copy_.reset();
}

}  // namespace hx::test
