#pragma once

// Stand-ins for what the host model is given until the programs' own parts
// exist: the network status view (nothing shown) and the permission guide
// (a log line).

#include <string>

#include "host/model/network_status_model.h"
#include "host/model/permission_guide.h"

namespace hx {

class UnshownNetworkStatus final : public NetworkStatusModel {
 public:
  void update(const std::optional<Url>&, bool, bool) override {}
  void sessionEnded() override {}
};

class LoggedPermissionGuide final : public PermissionGuide {
 public:
  void show(Page page) override;
};

}  // namespace hx
