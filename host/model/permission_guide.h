#pragma once

namespace hx {

// The panel that shows the user how to grant a permission the host lacks.
class PermissionGuide {
 public:
  enum class Page { screenRecording, accessibility };
  virtual ~PermissionGuide() = default;
  // Shows the panel on `page`; returns at once.
  virtual void show(Page page) = 0;
};

}  // namespace hx
