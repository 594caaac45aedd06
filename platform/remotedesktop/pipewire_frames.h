#pragma once

// Frames of one PipeWire video node (a screen-cast stream), on PipeWire's
// thread of its own. Only this area's .cpp files use it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <string>

namespace hx::remotedesktop_detail {

// One frame as PipeWire holds it: 32-bit pixels, B, G, R, then X or alpha,
// rows `stride` bytes apart. Valid only during the call it is given to.
struct FrameView {
  const std::uint8_t* pixels = nullptr;
  int stride = 0;
  int width = 0;
  int height = 0;
};

class PipeWireFrames {
 public:
  struct Hooks {
    // Each frame the node delivers; a still screen delivers none.
    std::function<void(const FrameView&)> frame;
    // The stream failed or its node went; once, with PipeWire's reason.
    std::function<void(const std::string&)> ended;
  };

  // Connects to the PipeWire server of this process's runtime folder and to
  // `node`; throws RemoteDesktopError when the server cannot be reached.
  // With `size`, only frames of that size are taken (a virtual monitor's).
  // With `remote` (a descriptor the desktop portal opened, which this takes
  // over), the node is reached through that connection instead: a portal's
  // remote shows only the streams it granted.
  static std::unique_ptr<PipeWireFrames> connect(std::uint32_t node, Hooks hooks,
                                                 std::optional<std::pair<int, int>> size = std::nullopt,
                                                 int remote = -1);
  // Returns once no hook runs any more.
  ~PipeWireFrames();

  struct State;

 private:
  explicit PipeWireFrames(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace hx::remotedesktop_detail
