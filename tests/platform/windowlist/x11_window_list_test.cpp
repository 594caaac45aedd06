// The X11 window list on a private Xvfb. No window manager runs there: the
// test creates the windows, sets the properties a window manager and its
// clients would, and publishes the stacking order on the root window.
#include "platform/windowlist/x11_window_list.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

#include "tests/support/xvfb_display.h"

namespace hx {
namespace {

class X11Desktop : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::XvfbDisplay::available()) GTEST_SKIP() << "Xvfb is not installed";
    display_ = std::make_unique<test::XvfbDisplay>();
    connection_ = xcb_connect(display_->name().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(connection_), 0);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
  }
  void TearDown() override {
    if (connection_) xcb_disconnect(connection_);
  }

  xcb_atom_t atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(
        connection_,
        xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
        nullptr);
    const xcb_atom_t a = reply->atom;
    std::free(reply);
    return a;
  }
  void set(xcb_window_t window, const char* name, xcb_atom_t type, std::uint8_t format,
           const void* data, std::uint32_t count) {
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, atom(name), type, format, count,
                        data);
  }
  // A client window with the properties its application sets.
  xcb_window_t window(std::int16_t x, std::int16_t y, std::uint16_t width, std::uint16_t height,
                      std::uint32_t pid, const std::string& instanceAndClass,
                      const std::string& title, bool map = true) {
    const xcb_window_t w = xcb_generate_id(connection_);
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, w, root_, x, y, width, height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    set(w, "_NET_WM_PID", XCB_ATOM_CARDINAL, 32, &pid, 1);
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING,
                        8, static_cast<std::uint32_t>(instanceAndClass.size()),
                        instanceAndClass.data());
    set(w, "_NET_WM_NAME", atom("UTF8_STRING"), 8, title.data(),
        static_cast<std::uint32_t>(title.size()));
    if (map) xcb_map_window(connection_, w);
    return w;
  }
  void setAtoms(xcb_window_t w, const char* property, std::vector<const char*> names) {
    std::vector<xcb_atom_t> atoms;
    for (const char* n : names) atoms.push_back(atom(n));
    set(w, property, XCB_ATOM_ATOM, 32, atoms.data(), static_cast<std::uint32_t>(atoms.size()));
  }
  // Bottom to top, as a window manager publishes it.
  void publishStacking(const std::vector<xcb_window_t>& windows) {
    set(root_, "_NET_CLIENT_LIST_STACKING", XCB_ATOM_WINDOW, 32, windows.data(),
        static_cast<std::uint32_t>(windows.size()));
  }
  // Waits until the server has done everything asked so far.
  void sync() {
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  }

  std::vector<std::uint32_t> numbers(const std::vector<WindowInfo>& windows) {
    std::vector<std::uint32_t> n;
    for (const auto& w : windows) n.push_back(w.number);
    return n;
  }

  std::unique_ptr<test::XvfbDisplay> display_;
  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = 0;
};

TEST_F(X11Desktop, ListsTheManagersWindowsFrontToBack) {
  const std::string simulator("Simulator\0com.apple.iphonesimulator\0", 36);
  const auto back = window(10, 20, 433, 892, 4242, simulator, "iPhone 15 \u2013 iOS 17.4");
  const auto front =
      window(500, 40, 300, 200, 77, std::string("editor\0Editor\0", 14), "notes.txt");
  const auto hidden = window(0, 0, 100, 100, 78, std::string("a\0A\0", 4), "hidden");
  setAtoms(hidden, "_NET_WM_STATE", {"_NET_WM_STATE_HIDDEN"});
  const auto unmapped = window(0, 0, 100, 100, 79, std::string("b\0B\0", 4), "unmapped", false);
  const auto desktop = window(0, 0, 1920, 1080, 80, std::string("desk\0Desk\0", 10), "Desktop");
  setAtoms(desktop, "_NET_WM_WINDOW_TYPE", {"_NET_WM_WINDOW_TYPE_DESKTOP"});
  const auto panel = window(0, 1040, 1920, 40, 81, std::string("panel\0Panel\0", 12), "Panel");
  setAtoms(panel, "_NET_WM_WINDOW_TYPE", {"_NET_WM_WINDOW_TYPE_DOCK"});
  const auto pinned = window(50, 50, 200, 100, 82, std::string("clock\0Clock\0", 12), "Clock");
  setAtoms(pinned, "_NET_WM_STATE", {"_NET_WM_STATE_ABOVE"});
  publishStacking({desktop, back, hidden, unmapped, front, pinned, panel});
  sync();

  X11WindowList list(display_->name());
  const auto windows = list.onScreenWindows();
  ASSERT_TRUE(windows);
  EXPECT_EQ(numbers(*windows), (std::vector<std::uint32_t>{panel, pinned, front, back}));
  EXPECT_EQ(windows->back(),
            (WindowInfo{back, 4242, "com.apple.iphonesimulator", "iPhone 15 \u2013 iOS 17.4",
                        WindowRect{10, 20, 433, 892}, WindowInfo::kNormalLayer, true}));
  EXPECT_NE((*windows)[0].layer, WindowInfo::kNormalLayer);
  EXPECT_NE((*windows)[1].layer, WindowInfo::kNormalLayer);
  EXPECT_EQ((*windows)[2].layer, WindowInfo::kNormalLayer);

  // One window by its number, on screen or not; a destroyed one is gone.
  const auto off = list.window(unmapped);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->onScreen);
  EXPECT_EQ(off->name, "unmapped");
  xcb_destroy_window(connection_, front);
  sync();
  EXPECT_FALSE(list.window(front));
}

TEST_F(X11Desktop, WithoutAWindowManagerTheRootsChildrenAreTheWindows) {
  const auto first = window(0, 0, 100, 100, 1, std::string("a\0A\0", 4), "first");
  const auto second = window(5, 5, 100, 100, 2, std::string("b\0B\0", 4), "second");
  // A window without any of the client properties.
  const xcb_window_t bare = xcb_generate_id(connection_);
  xcb_create_window(connection_, XCB_COPY_FROM_PARENT, bare, root_, 7, 8, 30, 40, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
  xcb_map_window(connection_, bare);
  // The title from WM_NAME when _NET_WM_NAME is missing.
  xcb_delete_property(connection_, first, atom("_NET_WM_NAME"));
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, first, XCB_ATOM_WM_NAME, XCB_ATOM_STRING,
                      8, 6, "legacy");
  sync();

  X11WindowList list(display_->name());
  const auto windows = list.onScreenWindows();
  ASSERT_TRUE(windows);
  EXPECT_EQ(numbers(*windows), (std::vector<std::uint32_t>{bare, second, first}));
  EXPECT_EQ((*windows)[0],
            (WindowInfo{bare, 0, "", std::nullopt, WindowRect{7, 8, 30, 40}, 0, true}));
  EXPECT_EQ((*windows)[2].name, "legacy");
}

TEST_F(X11Desktop, TheActiveWindowIsTheManagersElseTheFocussedTopLevel) {
  X11WindowList list(display_->name());
  EXPECT_FALSE(list.activeWindow()) << "the focus starts on the pointer's root";
  const xcb_window_t files = window(0, 0, 300, 200, 41, std::string("thunar\0Thunar\0", 14), "Files");
  const xcb_window_t editor = window(300, 0, 300, 200, 42, std::string("xterm\0XTerm\0", 12), "Shell");
  // Without a window manager: the focus, from a child window up to its
  // top-level window.
  const xcb_window_t inner = xcb_generate_id(connection_);
  xcb_create_window(connection_, XCB_COPY_FROM_PARENT, inner, files, 10, 10, 50, 50, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  xcb_map_window(connection_, inner);
  sync();
  xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_PARENT, inner, XCB_CURRENT_TIME);
  sync();
  auto active = list.activeWindow();
  ASSERT_TRUE(active);
  EXPECT_EQ(active->number, files);
  EXPECT_EQ(active->ownerIdentifier, "Thunar");
  // A window manager's word counts first.
  set(root_, "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW, 32, &editor, 1);
  sync();
  active = list.activeWindow();
  ASSERT_TRUE(active);
  EXPECT_EQ(active->number, editor);
  EXPECT_EQ(active->ownerIdentifier, "XTerm");
}

TEST(X11WindowListConnection, RefusesADisplayThatIsNotThere) {
  EXPECT_THROW(X11WindowList(":4095"), WindowListError);
}

}  // namespace
}  // namespace hx
