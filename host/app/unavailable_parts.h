#pragma once

// The permission guide the host model is given: the windows' guide when they
// route it here, else the guide's text in the log.

#include <functional>
#include <string>

#include "host/model/permission_guide.h"

namespace hx {

class RoutedPermissionGuide final : public PermissionGuide {
 public:
  // Called on the model's loop; set and cleared there.
  std::function<void(Page)> route;
  void show(Page page) override;
};

}  // namespace hx
