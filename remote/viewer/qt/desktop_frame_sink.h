#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "remote/viewer/desktop_frame.h"

namespace hx {

// Hands decoded frames from the decoding thread to the GUI thread through
// one slot: while a frame waits for the GUI thread, a newer one takes its
// place and the one it replaced is counted as superseded. A burst of frames
// costs one hop to the GUI thread; at most one hop is outstanding at a time.
class DesktopFrameSink : public std::enable_shared_from_this<DesktopFrameSink> {
 public:
  // Where frames go, called on the GUI thread, never under the sink's lock.
  using Present = std::function<void(DesktopFrame)>;

  static std::shared_ptr<DesktopFrameSink> create(Present present);
  DesktopFrameSink(const DesktopFrameSink&) = delete;
  DesktopFrameSink& operator=(const DesktopFrameSink&) = delete;

  // Any thread. A frame without a buffer changes nothing.
  void renderFrame(DesktopFrame frame);
  // Frames that replaced a frame still waiting.
  std::int64_t supersededFrames() const;

 private:
  explicit DesktopFrameSink(Present present) : present_(std::move(present)) {}
  void presentPending();

  const Present present_;
  mutable std::mutex lock_;
  std::optional<DesktopFrame> pending_;
  std::int64_t replacements_ = 0;
};

}  // namespace hx
