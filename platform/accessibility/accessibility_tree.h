#pragma once

// The user interface of another application as a tree of elements with
// attributes (position, size, title, role, children), the way assistive
// technologies read it. Reads may fail or time out; each then gives nothing.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/time.h"
#include "platform/windowlist/window_list.h"

namespace hx {

class AccessibilityElement {
 public:
  virtual ~AccessibilityElement() = default;
  // The rectangle of its position and size, in the desktop's coordinates;
  // nothing unless both can be read.
  virtual std::optional<WindowRect> frame() = 0;
  virtual std::optional<std::string> title() = 0;
  virtual std::optional<std::string> role() = 0;
  // In the application's order; empty when they cannot be read.
  virtual std::vector<std::shared_ptr<AccessibilityElement>> children() = 0;
};

class AccessibilityTree {
 public:
  virtual ~AccessibilityTree() = default;
  // The windows of the application that process `pid` runs; every read of
  // them gives up after `messagingTimeout`.
  virtual std::vector<std::shared_ptr<AccessibilityElement>> applicationWindows(
      std::int32_t pid, Seconds messagingTimeout) = 0;
};

}  // namespace hx
