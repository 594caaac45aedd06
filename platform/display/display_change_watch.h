#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/display/display_geometry.h"
#include "platform/runtime/event_loop.h"

namespace hx::display {

// Reports changes of the desktop's displays as RandR announces them (screen,
// CRTC and output notifications, on a connection of its own). After each
// burst of notifications the display list is read again and compared with
// the previous one; every display that changed is reported once with its
// flags. Lives on the loop it was opened on; `onChange` runs there.
class DisplayChangeWatch {
 public:
  static constexpr std::uint32_t kModeChanged = 0x8;
  static constexpr std::uint32_t kAdded = 0x10;
  static constexpr std::uint32_t kRemoved = 0x20;

  using Change = std::function<void(std::uint32_t displayID, std::uint32_t flags)>;

  // Connects to `displayName`; throws DisplayServerError when the display
  // cannot be reached or has no RandR 1.2.
  static std::unique_ptr<DisplayChangeWatch> open(EventLoop& loop, const std::string& displayName, Change onChange);
  ~DisplayChangeWatch();
  DisplayChangeWatch(const DisplayChangeWatch&) = delete;
  DisplayChangeWatch& operator=(const DisplayChangeWatch&) = delete;

  // What changed from `before` to `after`, by display id, in the order of
  // `after` then the removed ones.
  struct Difference {
    std::uint32_t displayID = 0;
    std::uint32_t flags = 0;
    friend bool operator==(const Difference&, const Difference&) = default;
  };
  static std::vector<Difference> compare(const std::vector<DisplayInfo>& before,
                                         const std::vector<DisplayInfo>& after);

  // Handles what the server sent up to now (a round trip makes sure of it).
  void sync();

  struct State;

 private:
  explicit DisplayChangeWatch(std::unique_ptr<State> state);
  void drain();
  std::unique_ptr<State> state_;
};

}  // namespace hx::display
