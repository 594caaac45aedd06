#pragma once

// Stand-ins for the window list and the accessibility tree: the test says
// what the desktop shows and what the applications' trees hold.

#include <map>
#include <memory>
#include <vector>

#include "platform/accessibility/accessibility_tree.h"
#include "platform/windowlist/window_list.h"

namespace hx::test {

class FakeWindowList : public WindowList {
 public:
  // Front to back; windows not on screen are left out of onScreenWindows().
  std::vector<WindowInfo> windows;
  bool unreadable = false;

  std::optional<std::vector<WindowInfo>> onScreenWindows() override {
    if (unreadable) return std::nullopt;
    std::vector<WindowInfo> shown;
    for (const auto& w : windows)
      if (w.onScreen) shown.push_back(w);
    return shown;
  }
  std::optional<WindowInfo> window(std::uint32_t number) override {
    for (const auto& w : windows)
      if (w.number == number) return w;
    return std::nullopt;
  }
  // The window with the keyboard, by number.
  std::optional<std::uint32_t> active;
  std::optional<WindowInfo> activeWindow() override {
    if (!active) return std::nullopt;
    return window(*active);
  }
};

// An element whose attributes are what the test set; an absent one cannot be
// read.
struct FakeElement : AccessibilityElement {
  std::optional<WindowRect> rect;
  std::optional<std::string> titleText;
  std::optional<std::string> roleName;
  std::vector<std::shared_ptr<AccessibilityElement>> kids;

  std::optional<WindowRect> frame() override { return rect; }
  std::optional<std::string> title() override { return titleText; }
  std::optional<std::string> role() override { return roleName; }
  std::vector<std::shared_ptr<AccessibilityElement>> children() override { return kids; }

  // Adds a child and gives it back for further building.
  std::shared_ptr<FakeElement> add(std::optional<WindowRect> r,
                                   std::optional<std::string> role = "AXGroup") {
    auto child = std::make_shared<FakeElement>();
    child->rect = r;
    child->roleName = std::move(role);
    kids.push_back(child);
    return child;
  }
};

class FakeAccessibilityTree : public AccessibilityTree {
 public:
  std::map<std::int32_t, std::vector<std::shared_ptr<AccessibilityElement>>> windows;
  std::vector<Seconds> timeouts;  // as asked

  std::vector<std::shared_ptr<AccessibilityElement>> applicationWindows(
      std::int32_t pid, Seconds messagingTimeout) override {
    timeouts.push_back(messagingTimeout);
    const auto it = windows.find(pid);
    return it == windows.end() ? std::vector<std::shared_ptr<AccessibilityElement>>{} : it->second;
  }
};

}  // namespace hx::test
