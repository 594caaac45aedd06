#include "host/app/remote_unlock_settings.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <utility>

#include "core/protocol/locked_use_service.h"
#include "platform/lockeduse/screen_locker.h"
#include "platform/runtime/log.h"
#include "platform/runtime/off_loop.h"

namespace hx {
namespace {

const Logger unlockSettingsLog("unlock.settings");

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

}  // namespace

RemoteUnlockPlaces RemoteUnlockPlaces::ofThisBuild() {
  return {.lockerSetting = lockeduse::ScreenLocker::settingPath().string(),
          .unit = std::string(LockedUseService::daemonUnitName),
          .certifyCommand = LockedUseController::certifyCommand()};
}

RemoteUnlockShown RemoteUnlockShown::of(const LockedUseController::Published& published,
                                        const std::vector<DeviceIdentity>& paired,
                                        const RemoteUnlockFacts& facts,
                                        const RemoteUnlockPlaces& places) {
  RemoteUnlockShown shown{.present = true,
                          .enabled = published.enabled,
                          .busy = published.busy,
                          .reason = published.reason,
                          .localUnlockRequired = published.lifecycle.localRecoveryRequired()};
  std::set<std::string> ids;
  for (const auto& [id, key] : published.registered) ids.insert(id);
  for (const auto& [id, key] : published.approved) ids.insert(id);
  for (const auto& id : ids) {
    RemoteUnlockDevice device{.id = id,
                              .name = id,
                              .approved = published.approved.count(id) != 0,
                              .keyRegistered = published.registered.count(id) != 0};
    const auto named = std::find_if(paired.begin(), paired.end(),
                                    [&](const DeviceIdentity& d) { return d.id == id; });
    if (named != paired.end() && !named->name.empty()) device.name = named->name;
    shown.devices.push_back(std::move(device));
  }
  std::stable_sort(
      shown.devices.begin(), shown.devices.end(),
      [](const RemoteUnlockDevice& a, const RemoteUnlockDevice& b) { return a.name < b.name; });
  // A Wayland desktop has nothing to set up: its reason says why.
  if (facts.desktopRefusal) {
    shown.offered = false;
    return shown;
  }
  if (!facts.installed) {
    shown.missing.push_back(
        {"the installed Halvix Host",
         "sudo apt install ./halvix_*.deb, then start Halvix Host from the desktop's menu"});
  }
  if (!facts.lockerSet) {
    shown.missing.push_back(
        {"the screen-locker setting",
         "sudo mkdir -p " + std::filesystem::path(places.lockerSetting).parent_path().string() +
             " && echo '{\"program\": \"/usr/bin/i3lock\", \"arguments\": []}' | sudo tee " +
             places.lockerSetting});
  }
  if (!facts.serviceEnabled) {
    shown.missing.push_back({"the lock service", "sudo systemctl enable --now " + places.unit});
  }
  if (!facts.certified)
    shown.missing.push_back({"this computer's certification", places.certifyCommand});
  return shown;
}

const RemoteUnlockDevice* RemoteUnlockShown::withID(const std::string& id) const {
  for (const auto& d : devices)
    if (d.id == id) return &d;
  return nullptr;
}

const RemoteUnlockDevice* RemoteUnlockShown::device(const std::string& idOrName) const {
  if (const auto* exact = withID(idOrName)) return exact;
  const RemoteUnlockDevice* found = nullptr;
  for (const auto& d : devices) {
    if (lowered(d.name) != lowered(idOrName)) continue;
    // Two devices of one name are told apart by their identifiers only.
    if (found) return nullptr;
    found = &d;
  }
  return found;
}

int RemoteUnlockShown::waitingForApproval() const {
  return int(std::count_if(devices.begin(), devices.end(), RemoteUnlockSection::approveShown));
}

std::string RemoteUnlockSection::deviceStatus(const RemoteUnlockDevice& device) {
  if (device.approved) return "Approved";
  if (device.keyRegistered) return "Waiting for your approval";
  return "Not approved";
}

std::optional<std::string> RemoteUnlockSection::missingLine(const RemoteUnlockShown& shown) {
  if (shown.missing.empty()) return std::nullopt;
  std::string line = "Still missing: ";
  for (std::size_t i = 0; i < shown.missing.size(); ++i) {
    if (i > 0) line += i + 1 == shown.missing.size() ? " and " : ", ";
    line += shown.missing[i].missing;
  }
  return line + ". Next, run at the computer: " + shown.missing.front().command;
}

std::string RemoteUnlockSection::trayLine(const RemoteUnlockShown& shown) {
  if (shown.busy) return "Remote unlock: switching…";
  if (shown.localUnlockRequired) return "Remote unlock: unlock here first";
  if (const int waiting = shown.waitingForApproval(); waiting > 0) {
    return "Remote unlock: " + std::to_string(waiting) +
           (waiting == 1 ? " device waits" : " devices wait") + " for approval";
  }
  return shown.enabled ? "Remote unlock: on" : "Remote unlock: off";
}

std::vector<RemoteUnlockDevice> RemoteUnlockSection::newlyRegistered(
    const RemoteUnlockShown& before, const RemoteUnlockShown& now) {
  std::vector<RemoteUnlockDevice> fresh;
  for (const auto& device : now.devices) {
    if (!approveShown(device)) continue;
    const auto* earlier = before.withID(device.id);
    if (earlier == nullptr || !earlier->keyRegistered) fresh.push_back(device);
  }
  return fresh;
}

std::string RemoteUnlockSection::notificationTitle(const RemoteUnlockDevice& device) {
  return device.name + " asks to unlock this computer";
}

std::string RemoteUnlockSection::notificationBody() {
  return "Approve it in Halvix Host: Settings, Remote unlock.";
}

// --- On the loop ------------------------------------------------------------------

RemoteUnlockSettings::RemoteUnlockSettings(EventLoop& loop, Parts parts)
    : loop_(loop), parts_(std::move(parts)) {
  facts_ = parts_.readFacts();
  shown_ = RemoteUnlockShown::of(parts_.controller.published(), parts_.pairedDevices(), facts_,
                                 parts_.places);
  wasBusy_ = shown_.busy;
  parts_.controller.onChange = [this] { update(); };
}

RemoteUnlockSettings::~RemoteUnlockSettings() {
  parts_.controller.onChange = nullptr;
  for (const auto& task : tasks_) task.cancel();
}

void RemoteUnlockSettings::run(std::string name, std::function<Task<void>()> work) {
  std::erase_if(tasks_, [](const TaskHandle& task) { return task.done(); });
  tasks_.push_back(spawn(loop_, std::move(name), std::move(work)));
}

void RemoteUnlockSettings::setEnabled(bool on) {
  run("remote unlock switch",
      [this, on]() -> Task<void> { co_await parts_.controller.setEnabled(on); });
}

void RemoteUnlockSettings::approve(const std::string& deviceID, bool allowed) {
  run("remote unlock approval", [this, deviceID, allowed]() -> Task<void> {
    co_await parts_.controller.approve(deviceID, allowed);
  });
}

void RemoteUnlockSettings::restore() {
  run("remote unlock restore",
      [this]() -> Task<void> { co_await parts_.controller.restoreRemoteUnlock(); });
}

void RemoteUnlockSettings::recheck() {
  facts_ = parts_.readFacts();
  update();
}

void RemoteUnlockSettings::update() {
  const bool busy = parts_.controller.published().busy;
  // A switch that ended may have changed the service's unit.
  if (wasBusy_ && !busy) facts_ = parts_.readFacts();
  wasBusy_ = busy;
  RemoteUnlockShown now = RemoteUnlockShown::of(parts_.controller.published(),
                                                parts_.pairedDevices(), facts_, parts_.places);
  if (now == shown_) return;
  RemoteUnlockShown before = std::exchange(shown_, std::move(now));
  for (const auto& device : RemoteUnlockSection::newlyRegistered(before, shown_)) {
    unlockSettingsLog.info(device.id + " registered its unlock key and waits for approval");
    if (!parts_.notifier) continue;
    run("remote unlock notification",
        [notifier = parts_.notifier,
         title = RemoteUnlockSection::notificationTitle(device)]() -> Task<void> {
          auto showing = offLoop([notifier, title] {
            notifier->notify(title, RemoteUnlockSection::notificationBody());
          });
          co_await std::move(showing);
        });
  }
  // A listener may call back into this object; the list is not changed then.
  for (const auto& listener : listeners_) listener(before, shown_);
}

}  // namespace hx
