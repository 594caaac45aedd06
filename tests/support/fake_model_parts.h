#pragma once

// A host model's parts made of fakes, with its folders under one test
// folder; tests then add the service maker and what else they look at.

#include <filesystem>
#include <memory>

#include "host/model/host_model.h"
#include "tests/support/fake_host_service.h"
#include "tests/support/fake_login_item.h"
#include "tests/support/fake_permission_probe.h"
#include "tests/support/fake_system_power.h"

namespace hx::test {

inline HostModel::Parts fakeModelParts(const std::filesystem::path& folder,
                                       UserDefaults& defaults) {
  return HostModel::Parts{
      .folders = Folders{folder / "data", folder / "run", folder / "Downloads",
                         folder / "Documents", folder / "config"},
      .defaults = defaults,
      .loginItem = std::make_unique<FakeLoginItem>(),
      .power = std::make_unique<FakeSystemPower>(),
      .permissions = std::make_unique<FakePermissionProbe>(),
      .lockedUse = std::make_unique<FakeHostLockedUse>(),
      .network = std::make_unique<FakeNetworkStatusModel>(),
      .permissionGuide = std::make_unique<FakePermissionGuide>(),
  };
}

}  // namespace hx::test
