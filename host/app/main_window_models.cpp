#include "host/app/main_window_models.h"

#include <algorithm>

#include "core/media/device_icon.h"

namespace hx {

std::vector<ModelRequest> appearanceRequests() {
  return {{.kind = ModelRequest::Kind::refreshPermissions}, {.kind = ModelRequest::Kind::refreshTailscale}};
}

std::vector<SidebarRow> Sidebar::rows(const HostSnapshot& snapshot) {
  const int count = static_cast<int>(snapshot.pairedDevices.size());
  return {
      {HostPane::overview, "Overview", "desktopcomputer", std::nullopt},
      {HostPane::pairing, "Pair device", "qrcode", std::nullopt},
      {HostPane::devices, "Devices", "laptopcomputer.and.iphone", count > 0 ? std::optional(count) : std::nullopt},
  };
}

OverviewModel OverviewModel::of(const HostViewState& state, const std::optional<std::string>& localModel) {
  const auto& host = state.host;
  const bool validAddress = hasValidServiceAddress(host);
  OverviewModel m;
  m.macSymbol = DeviceIcon::symbol(localModel);
  m.computerName = state.computerName.value_or("This computer");
  m.presentation = HostStatusPresentation::of(host);
  m.status = host.status;
  m.switchOn = RemoteAccessSwitch::isOn(host);
  m.switchEnabled = validAddress;
  m.switchHelp = host.desiredRunning ? "Device access is allowed" : "Turn on remote access";
  // Without a usable address the error is why Remote access stays off.
  m.error = host.error;
  if (host.activeDevice) {
    // The device in session is known by its identifier: two devices may
    // share a name.
    const auto& devices = host.pairedDevices;
    const auto found = std::find_if(devices.begin(), devices.end(), [&](const DeviceIdentity& d) {
      return host.activeDeviceID && d.id == *host.activeDeviceID;
    });
    m.session = Session{*host.activeDevice,
                        std::string(DeviceIcon::symbol(found != devices.end() ? found->hardwareModel : std::nullopt))};
  }
  m.showCodeEnabled = host.running;
  m.deviceCount = static_cast<int>(host.pairedDevices.size());
  return m;
}

DevicesModel DevicesModel::of(const HostSnapshot& snapshot) {
  DevicesModel m;
  m.pairEnabled = snapshot.running;
  for (const auto& device : snapshot.pairedDevices) {
    m.rows.push_back({.id = device.id,
                      .name = device.name,
                      .model = device.hardwareModel,
                      .systemImage = std::string(DeviceIcon::symbol(device.hardwareModel)),
                      .connected = snapshot.activeDevice && snapshot.activeDeviceID == device.id});
  }
  return m;
}

std::vector<std::string> DevicesModel::menuTitles(const DeviceRow& row) {
  if (row.connected) return {"End session", "Remove…"};
  return {"Remove…"};
}

std::string DevicesModel::removalMessage(const DeviceRow& row) {
  return row.connected ? "The current session will end." : "You'll need to pair again.";
}

}  // namespace hx
