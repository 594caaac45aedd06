#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/time.h"
#include "core/base/user_defaults.h"
#include "core/codec/url.h"
#include "core/codec/uuid.h"
#include "core/media/desktop_session_lease.h"
#include "host/display/virtual_display_bridge.h"
#include "host/model/host_snapshot.h"
#include "host/model/host_locked_use.h"
#include "host/model/network_status_model.h"
#include "host/model/permission_guide.h"
#include "host/relay/desktop_signal.h"
#include "host/relay/host_service.h"
#include "platform/loginitem/login_item.h"
#include "platform/pasteboard/pasteboard.h"
#include "platform/permissions/permission_probe.h"
#include "platform/power/system_power.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/folders.h"
#include "platform/runtime/lifetime.h"
#include "platform/runtime/task.h"

namespace hx {

// One open desktop signal channel of a device.
struct HostPeer {
  // The device has asked about locked use.
  bool lockedUseNegotiated = false;
  std::shared_ptr<DesktopSignal> wire;
  std::optional<DeviceIdentity> device;
  // When a signal last arrived.
  MonotonicTime lastSeen;
};

// The host's central model: the user's settings, the relay service, the
// devices' signal channels and the one desktop session, the permissions, the
// power assertion and the timers. Lives on the model loop; every operation,
// callback and task of it runs there. Views observe its snapshot and call its
// operations.
class HostModel {
 public:
  // User defaults the model keeps.
  static constexpr const char* kAddressKey = "gateway.address";
  static constexpr const char* kEnabledKey = "host.enabled";
  static constexpr const char* kLoginConfiguredKey = "host.loginConfigured";
  // The official relay address chosen for this installation.
  static constexpr const char* kServiceURLKey = "HXServiceURL";
  // The name of the idle-sleep assertion of a switched-on host.
  static constexpr const char* kIdleAssertionName = "Halvix unattended host";
  static constexpr Seconds kHealthInterval{1.0};
  static constexpr Seconds kCursorInterval{0.05};
  static constexpr Seconds kStartBackoff{5};
  static constexpr Seconds kLossBackoff{2};
  // Where the virtual-display bridge keeps the physical displays it switched
  // off, in the data folder.
  static constexpr const char* kSavedDisplaysFile = "saved-displays.json";

  // Makes the relay service for an address and enrolment token; throws with
  // the text to show when it cannot.
  using ServiceMaker = std::function<std::unique_ptr<HostService>(const Url&, const std::string& bootstrapToken)>;

  // What the model is made of; tests give fakes.
  struct Parts {
    Folders folders;
    UserDefaults& defaults;
    std::unique_ptr<LoginItem> loginItem;
    std::unique_ptr<SystemPower> power;
    std::unique_ptr<PermissionProbe> permissions;
    std::unique_ptr<HostLockedUse> lockedUse;
    std::unique_ptr<NetworkStatusModel> network;
    std::unique_ptr<PermissionGuide> permissionGuide;
    // The process's clipboard; none without a display.
    Pasteboard* pasteboard = nullptr;
    // The X server's displays; none without a display.
    std::shared_ptr<display::DisplayServer> displayServer;
    // Starts the shared Codex server's upkeep; returns at once.
    std::function<void()> activateCodex;
    ServiceMaker makeService;
    // The file holding the one-time enrolment token (HX_BOOTSTRAP_FILE).
    std::optional<std::filesystem::path> bootstrapFile;
  };

  // With `testRun` the model only takes its initial values: no hook,
  // observer, timer, permission read or start.
  HostModel(EventLoop& loop, Parts parts, bool testRun = false);
  ~HostModel();
  HostModel(const HostModel&) = delete;
  HostModel& operator=(const HostModel&) = delete;

  // --- Published state ---
  const HostSnapshot& snapshot() const { return snapshot_; }
  // Calls `observer` with every new snapshot; dropping the result ends it.
  using Observer = std::function<void(const HostSnapshot&)>;
  [[nodiscard]] std::shared_ptr<void> observe(Observer observer);

  // --- Relay address rules ---
  // The official relay address: the setting "HXServiceURL", else the one this
  // build names; empty when neither is an HTTPS address.
  static std::string defaultServiceAddress(const UserDefaults& defaults);
  // "gateway.address" trimmed, else the default.
  static std::string initialServiceAddress(const UserDefaults& defaults);
  // `text` trimmed as an acceptable relay address: https, a host, no user,
  // password, query or fragment.
  static std::optional<Url> serviceURL(std::string_view text);
  std::optional<Url> serviceURL() const { return serviceURL(snapshot_.serviceAddress); }

  // --- Operations for the views ---
  // The address field of the settings.
  void setServiceAddress(const std::string& text);
  void resetServiceAddress();
  // Switches the host on; problems show in `error` and `status`.
  void start();
  void stop();
  void revokeDevice(const std::string& deviceID);
  void setLaunchOnLogin(bool on);
  // A person wants to pair a device: asks the running service for a new
  // invitation, and lets expired ones be renewed until a device pairs.
  void renewInvitation();
  // Ends the desktop session.
  void endSession();
  // Switches the physical displays back on.
  void restoreDisplay();
  // Reads both permissions again.
  void refreshPermissions();

  // --- System events ---
  // The process is about to end (SIGTERM): input released, session torn down.
  void terminate();

  // --- Read by tests and the console ---
  bool hasService() const { return service_ != nullptr; }
  // Never logged or shown.
  const std::string& bootstrapToken() const { return bootstrapToken_; }
  std::uint32_t idleAssertion() const { return idleAssertion_; }
  const std::map<Uuid, HostPeer>& peers() const { return peers_; }

 private:
  void publish(const std::function<void(HostSnapshot&)>& change);
  void configureLaunchAtFirstStart();
  void scheduleHealthTick();
  void scheduleCursorTick();
  void healthTick();
  void cursorTick();
  void readBootstrapToken();
  void restartService();
  void handleWake();
  void willSleep();
  void tailscaleBecameActive();
  void renewInvitationIfWanted();
  // The nine service callbacks, each only for the current service.
  void wire(HostService& service);
  void relayReady();
  void relayDisconnected();
  void devicesChanged(const std::vector<DeviceIdentity>& devices);
  void acceptPeer(std::shared_ptr<DesktopSignal> signal);
  void clipboardFilesInstalled();
  Task<std::vector<std::filesystem::path>> resolveRemoteSelection();
  void teardownSession();
  void releaseInput();
  void releaseIdleDisplay();
  void restartCapture(bool immediate);
  bool isCurrent(const HostService* service) const { return service != nullptr && service == service_.get(); }

  EventLoop& loop_;
  Folders folders_;
  UserDefaults& defaults_;
  std::unique_ptr<LoginItem> loginItem_;
  std::unique_ptr<SystemPower> power_;
  std::unique_ptr<PermissionProbe> permissions_;
  Pasteboard* pasteboard_;
  std::function<void()> activateCodex_;
  ServiceMaker makeService_;
  std::optional<std::filesystem::path> bootstrapFile_;

  // Fields in the order of the model's own description.
  std::unique_ptr<HostLockedUse> lockedUse_;
  std::unique_ptr<NetworkStatusModel> network_;
  std::unique_ptr<PermissionGuide> permissionGuide_;
  // Creates the virtual display and switches the physical ones off and on;
  // none without a display server.
  std::unique_ptr<VirtualDisplayBridge> display_;
  Uuid logicalSessionID_ = Uuid::random();
  bool supportsInteractiveV2_ = false;
  HostSnapshot snapshot_;
  std::string bootstrapToken_;
  std::unique_ptr<HostService> service_;
  std::map<Uuid, HostPeer> peers_;
  std::optional<Uuid> activePeer_;
  std::optional<Uuid> currentSession_;
  std::optional<DesktopSessionLease> sessionLease_;
  std::int64_t observedBoard_ = 0;
  std::int64_t ownBoardChange_ = 0;
  MonotonicTime lastInputAt_ = MonotonicTime::min();
  Timer timer_;
  Timer cursorTimer_;
  std::uint32_t idleAssertion_ = 0;
  std::uint32_t displayAssertion_ = 0;
  bool starting_ = false;
  MonotonicTime nextNetworkAttempt_ = MonotonicTime::min();
  int permissionTick_ = 0;
  // Invitations are renewed on their own only while a person wants to pair:
  // the relay holds an open invitation's token, so one kept open for good
  // would let the relay pair devices by itself.
  bool pairingWanted_ = false;
  std::optional<std::vector<std::string>> knownDevices_;
  std::map<std::uint64_t, Observer> observers_;
  std::uint64_t nextObserver_ = 0;
  Lifetime lifetime_;
};

}  // namespace hx
