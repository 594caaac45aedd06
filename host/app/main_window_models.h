#pragma once

// The main window's sidebar, overview and device list as plain values: the
// widgets draw them and send back `ModelRequest`s, so every rule here is
// tested without a display.

#include <optional>
#include <string>
#include <vector>

#include "host/app/host_view_models.h"

namespace hx {

// What a pane of the main window asks of the model; the shell runs it on
// the model's loop.
struct ModelRequest {
  enum class Kind { refreshPermissions, refreshTailscale, endSession, revokeDevice };
  Kind kind = Kind::refreshPermissions;
  // The device to revoke.
  std::string deviceID;
  friend bool operator==(const ModelRequest&, const ModelRequest&) = default;
};

// The requests of the window's appearance and of the application coming back
// to the front: permissions first, then Tailscale, so rights granted in the
// system's settings show as soon as the user is back.
std::vector<ModelRequest> appearanceRequests();

// One row of the sidebar.
struct SidebarRow {
  HostPane pane = HostPane::overview;
  std::string title;
  std::string systemImage;
  // The number shown beside the title; none at 0.
  std::optional<int> badge;
  friend bool operator==(const SidebarRow&, const SidebarRow&) = default;
};

struct Sidebar {
  static constexpr int kMinimumWidth = 180;
  static constexpr int kIdealWidth = 200;
  static constexpr int kMaximumWidth = 260;
  static std::vector<SidebarRow> rows(const HostSnapshot& snapshot);
};

// The overview pane, top to bottom.
struct OverviewModel {
  // Status section.
  std::string macSymbol;
  std::string computerName;
  HostStatusPresentation presentation;
  std::string status;
  bool switchOn = false;
  bool switchEnabled = false;
  std::string switchHelp;
  // Shown only with a usable relay address.
  std::optional<std::string> error;

  // Session section, only while a device is in session.
  struct Session {
    std::string name;
    std::string systemImage;
    friend bool operator==(const Session&, const Session&) = default;
  };
  std::optional<Session> session;

  // Devices section.
  bool showCodeEnabled = false;
  int deviceCount = 0;

  // `localModel` is this machine's model (DeviceIcon::localModel()).
  static OverviewModel of(const HostViewState& state, const std::optional<std::string>& localModel);
  friend bool operator==(const OverviewModel&, const OverviewModel&) = default;
};

// One paired device in the device list.
struct DeviceRow {
  std::string id;
  std::string name;
  // The hardware model line; none when the device gave none.
  std::optional<std::string> model;
  std::string systemImage;
  // The device holds the desktop session (matched by identifier).
  bool connected = false;
  friend bool operator==(const DeviceRow&, const DeviceRow&) = default;
};

// The devices pane: an empty face, or the rows in the model's order.
struct DevicesModel {
  std::vector<DeviceRow> rows;
  // "Pair device" of the empty face.
  bool pairEnabled = false;

  static constexpr const char* kFooter = "These devices can connect to this computer.";
  static DevicesModel of(const HostSnapshot& snapshot);
  // The context menu of a row, in order.
  static std::vector<std::string> menuTitles(const DeviceRow& row);
  // The removal confirmation's message for a row.
  static std::string removalMessage(const DeviceRow& row);
  friend bool operator==(const DevicesModel&, const DevicesModel&) = default;
};

}  // namespace hx
