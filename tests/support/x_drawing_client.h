#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct xcb_connection_t;

namespace hx::test {

// A small X client for capture tests: it makes windows, paints solid
// rectangles and moves things about on a test server (XvfbDisplay), the way
// an application would. Colours are 0xRRGGBB.
class XDrawingClient {
 public:
  struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
  };

  explicit XDrawingClient(const std::string& displayName);
  ~XDrawingClient();
  XDrawingClient(const XDrawingClient&) = delete;
  XDrawingClient& operator=(const XDrawingClient&) = delete;

  std::uint32_t root() const;

  // A mapped top-level window filled with `colour`; `ownerPID` becomes its
  // _NET_WM_PID.
  std::uint32_t createWindow(Rect frame, std::uint32_t colour,
                             std::optional<std::int32_t> ownerPID = std::nullopt);
  // The root window's background, which the server also paints wherever a
  // window uncovers it.
  void paintBackground(std::uint32_t colour);
  void fill(std::uint32_t drawable, Rect rect, std::uint32_t colour);
  // Several fills in order, with one round trip at the end.
  void fillAll(std::uint32_t drawable, const std::vector<std::pair<Rect, std::uint32_t>>& fills);
  void move(std::uint32_t window, int x, int y);
  void destroy(std::uint32_t window);
  // The pointer shows glyph `glyph` of the core cursor font (XC_xterm is
  // 152) over `window`.
  void setCursorGlyph(std::uint32_t window, std::uint16_t glyph);
  // Moves the pointer to (x, y) of the root window.
  void warpPointer(int x, int y);

  // Returns once the server has carried out every request sent so far.
  void sync();

 private:
  xcb_connection_t* c_ = nullptr;
  std::uint32_t root_ = 0;
  std::uint32_t gc_ = 0;
};

}  // namespace hx::test
