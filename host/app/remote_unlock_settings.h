#pragma once

// Remote unlock as the person at the computer sees and changes it: the
// settings' "Remote unlock" section, its tray line and the console's
// `unlock` commands all show a RemoteUnlockShown, made on the model's loop
// from the controller's state, the paired devices' names and the facts of
// this computer's set-up. The rules are pure functions, tested without a
// display; RemoteUnlockSettings carries the person's choices to the
// controller and says when a device asks to be approved.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/protocol/handshake.h"
#include "host/lockeduse/locked_use_controller.h"
#include "platform/notify/desktop_notifier.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/task.h"

namespace hx {

// What this computer has of remote unlock's set-up, read on the loop.
struct RemoteUnlockFacts {
  // This copy of Halvix is the installed one.
  bool installed = false;
  // The root-owned screen-locker setting names a locker.
  bool lockerSet = false;
  // The locked-use service's unit is enabled.
  bool serviceEnabled = false;
  // This system and display set-up is certified.
  bool certified = false;
  // The desktop can have no remote unlock at all (Wayland).
  std::optional<std::string> desktopRefusal;
  friend bool operator==(const RemoteUnlockFacts&, const RemoteUnlockFacts&) = default;
};

// The set-up step a person takes next, and the command that takes it.
struct RemoteUnlockStep {
  std::string missing;
  std::string command;
  friend bool operator==(const RemoteUnlockStep&, const RemoteUnlockStep&) = default;
};

// The places of the build that runs, as its installation has them.
struct RemoteUnlockPlaces {
  std::string lockerSetting;
  std::string unit;
  std::string certifyCommand;
  // The ones of this build (ScreenLocker, the unit, the installed service).
  static RemoteUnlockPlaces ofThisBuild();
  friend bool operator==(const RemoteUnlockPlaces&, const RemoteUnlockPlaces&) = default;
};

struct RemoteUnlockDevice {
  std::string id;
  // From the paired devices; the identifier when it is no longer paired.
  std::string name;
  bool approved = false;
  // Its unlock key is registered with the service, so it can be approved.
  bool keyRegistered = false;
  friend bool operator==(const RemoteUnlockDevice&, const RemoteUnlockDevice&) = default;
};

struct RemoteUnlockShown {
  // The host has remote unlock at all (a controller).
  bool present = false;
  // This desktop can have it (not a Wayland one); `reason` says why not.
  bool offered = true;
  bool enabled = false;
  bool busy = false;
  // The controller's one line.
  std::string reason;
  // Devices that registered a key or are approved, by name.
  std::vector<RemoteUnlockDevice> devices;
  // Input at the computer demanded a local unlock before the next remote one.
  bool localUnlockRequired = false;
  // Each set-up step still missing, in the order to take them.
  std::vector<RemoteUnlockStep> missing;

  static RemoteUnlockShown of(const LockedUseController::Published& published,
                              const std::vector<DeviceIdentity>& paired,
                              const RemoteUnlockFacts& facts, const RemoteUnlockPlaces& places);
  // By identifier, else by a name (any case) that one device alone has.
  const RemoteUnlockDevice* device(const std::string& idOrName) const;
  const RemoteUnlockDevice* withID(const std::string& id) const;
  int waitingForApproval() const;
  friend bool operator==(const RemoteUnlockShown&, const RemoteUnlockShown&) = default;
};

// The section's texts and rules.
struct RemoteUnlockSection {
  static constexpr const char* kTitle = "Remote unlock";
  static constexpr const char* kSwitch = "Remote unlock";
  static constexpr const char* kBusy =
      "Switching… The computer may ask for an administrator's password.";
  static constexpr const char* kNoDevices =
      "No device has asked yet. Unlock this computer once from the device; it then shows here to "
      "approve.";
  static constexpr const char* kApprove = "Approve";
  static constexpr const char* kRemove = "Remove";
  static constexpr const char* kRestore = "Restore remote unlock";
  static constexpr const char* kRestoreNote =
      "Someone used this computer's keyboard or mouse during a remote unlock, so it must be "
      "unlocked here once. "
      "Unlock it, then restore remote unlock.";
  static constexpr const char* kSteps = "Set-up steps…";
  static constexpr const char* kApproveNote = "Approving asks for your password at this computer.";

  static bool switchEnabled(const RemoteUnlockShown& shown) {
    return shown.present && shown.offered && !shown.busy;
  }
  static std::string deviceStatus(const RemoteUnlockDevice& device);
  static bool approveShown(const RemoteUnlockDevice& device) {
    return device.keyRegistered && !device.approved;
  }
  static bool approveEnabled(const RemoteUnlockShown& shown) {
    return shown.enabled && !shown.busy;
  }
  // "Still missing: … Next, run at the computer: …"; nothing when set up.
  static std::optional<std::string> missingLine(const RemoteUnlockShown& shown);
  // The tray menu's line.
  static std::string trayLine(const RemoteUnlockShown& shown);
  // The devices of `now` whose key is new since `before` and not approved.
  static std::vector<RemoteUnlockDevice> newlyRegistered(const RemoteUnlockShown& before,
                                                         const RemoteUnlockShown& now);
  // The notification a newly registered device gets.
  static std::string notificationTitle(const RemoteUnlockDevice& device);
  static std::string notificationBody();
};

// The person's remote unlock on the model's loop: it follows the controller
// (owning its onChange) and the paired devices, carries the person's choices
// to it, and tells the desktop when a device registered its key. Destroy it
// before the controller.
class RemoteUnlockSettings {
 public:
  struct Parts {
    LockedUseController& controller;
    std::function<std::vector<DeviceIdentity>()> pairedDevices;
    std::function<RemoteUnlockFacts()> readFacts;
    RemoteUnlockPlaces places = RemoteUnlockPlaces::ofThisBuild();
    // Called off the loop; none shows nothing.
    std::shared_ptr<DesktopNotifier> notifier;
  };
  using Listener =
      std::function<void(const RemoteUnlockShown& before, const RemoteUnlockShown& now)>;

  RemoteUnlockSettings(EventLoop& loop, Parts parts);
  ~RemoteUnlockSettings();
  RemoteUnlockSettings(const RemoteUnlockSettings&) = delete;
  RemoteUnlockSettings& operator=(const RemoteUnlockSettings&) = delete;

  const RemoteUnlockShown& shown() const { return shown_; }
  // Runs after each change, on the loop.
  void listen(Listener listener) { listeners_.push_back(std::move(listener)); }

  void setEnabled(bool on);
  void approve(const std::string& deviceID, bool allowed);
  void restore();
  // Reads the set-up facts again (Check again, a switch that ended).
  void recheck();
  // The paired devices changed.
  void devicesChanged() { update(); }

 private:
  void update();
  void run(std::string name, std::function<Task<void>()> work);

  EventLoop& loop_;
  Parts parts_;
  RemoteUnlockFacts facts_;
  RemoteUnlockShown shown_;
  bool wasBusy_ = false;
  std::vector<Listener> listeners_;
  std::vector<TaskHandle> tasks_;
};

}  // namespace hx
