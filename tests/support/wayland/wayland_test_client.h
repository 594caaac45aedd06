#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/wayland/mutter_session.h"

namespace hx::test {

// The Wayland test program (halvix_wayland_test_client.cpp) on a
// MutterSession: one full-screen window of four coloured quarters that
// reports the input and clipboard texts it gets, a line each.
class WaylandTestClient {
 public:
  // The quarters' colours, 0xRRGGBB.
  static constexpr std::uint32_t topLeft = 0xff0000;
  static constexpr std::uint32_t topRight = 0x00ff00;
  static constexpr std::uint32_t bottomLeft = 0x0000ff;
  static constexpr std::uint32_t bottomRight = 0xffffff;

  // Starts it and waits until its picture is on screen; throws when it
  // fails to show within the limit.
  explicit WaylandTestClient(const MutterSession& session);
  ~WaylandTestClient();
  WaylandTestClient(const WaylandTestClient&) = delete;
  WaylandTestClient& operator=(const WaylandTestClient&) = delete;

  // The first line so far or within `limitMs` that starts with `prefix`,
  // from the line after the last one this returned; nothing when none came.
  std::optional<std::string> waitFor(const std::string& prefix, int limitMs = 10'000);
  // Every line it wrote up to now.
  const std::vector<std::string>& lines();
  // Makes `text` the clipboard's, offered by this client; returns once the
  // compositor has the offer.
  bool copy(const std::string& text);
  // A rectangle of one colour, 0xRRGGBB, in the window's pixels.
  struct Fill {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    std::uint32_t colour = 0;
  };
  // Replaces the pattern with `background` and `fills` over it, as one new
  // frame; returns once the client has the command (it draws it at once).
  bool paint(std::uint32_t background, const std::vector<Fill>& fills);

 private:
  void readAvailable(int limitMs);

  DesktopChild child_;
  std::string pending_;
  std::vector<std::string> lines_;
  std::size_t next_ = 0;
};

}  // namespace hx::test
