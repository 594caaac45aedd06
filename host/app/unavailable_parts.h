#pragma once

// Stand-ins for what the host model is given until the programs' own parts
// exist: the network status view (nothing shown) and the permission guide
// (the windows' guide when they route it here, else the guide's text in the
// log).

#include <functional>
#include <string>

#include "host/model/network_status_model.h"
#include "host/model/permission_guide.h"

namespace hx {

class UnshownNetworkStatus final : public NetworkStatusModel {
 public:
  void update(const std::optional<Url>&, bool, bool) override {}
  void sessionEnded() override {}
};

class RoutedPermissionGuide final : public PermissionGuide {
 public:
  // Called on the model's loop; set and cleared there.
  std::function<void(Page)> route;
  void show(Page page) override;
};

}  // namespace hx
