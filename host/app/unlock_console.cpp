#include "host/app/unlock_console.h"

#include "core/codec/unicode_text.h"

namespace hx {
namespace {

constexpr const char* kUsage =
    "error: unlock takes on, off, status, approve <device>, remove <device> or restore; type help "
    "for the commands";

std::string named(const RemoteUnlockDevice& device) {
  return device.name == device.id ? device.id : device.name + " (" + device.id + ")";
}

}  // namespace

std::vector<std::pair<std::string, std::string>> UnlockConsole::help() {
  return {{"unlock on|off", "switch remote unlock on or off"},
          {"unlock status", "show remote unlock, its devices and what it still needs"},
          {"unlock approve <device>", "let a device that asked unlock this computer"},
          {"unlock remove <device>", "take a device's remote unlock away"},
          {"unlock restore", "allow remote unlock again after a local unlock"}};
}

bool UnlockConsole::command(const std::string& name, const std::string& argument) {
  if (name != "unlock") return false;
  const std::string_view text = argument;
  const auto space = text.find(' ');
  const std::string verb(text.substr(0, space));
  const std::string rest(space == std::string_view::npos
                             ? std::string_view()
                             : Unicode::trimWhitespaceAndNewlines(text.substr(space + 1)));
  const RemoteUnlockShown& shown = parts_.shown();
  if (!shown.present && verb != "status") {
    parts_.reply("error: this host has no remote unlock");
  } else if ((verb == "on" || verb == "off") && rest.empty()) {
    const bool on = verb == "on";
    if (shown.busy) {
      parts_.reply("error: remote unlock is already switching; wait for it to finish");
    } else if (shown.enabled == on && !shown.busy) {
      parts_.reply(std::string("remote unlock: already ") + (on ? "on" : "off"));
    } else {
      parts_.reply(
          on ? "remote unlock: switching on; the computer may ask for an administrator's password"
             : "remote unlock: switching off");
      parts_.setEnabled(on);
    }
  } else if (verb == "status" && rest.empty()) {
    status();
  } else if ((verb == "approve" || verb == "remove") && !rest.empty()) {
    device(verb, rest);
  } else if (verb == "restore" && rest.empty()) {
    if (!shown.localUnlockRequired) {
      parts_.reply("remote unlock: nothing to restore");
    } else {
      parts_.reply("remote unlock: restoring; confirm with your password at the computer");
      parts_.restore();
    }
  } else {
    parts_.reply(kUsage);
  }
  return true;
}

void UnlockConsole::device(const std::string& verb, const std::string& which) {
  const RemoteUnlockShown& shown = parts_.shown();
  const RemoteUnlockDevice* device = shown.device(which);
  if (device == nullptr) {
    parts_.reply("error: no device \"" + which +
                 "\" has asked for remote unlock; unlock this computer once from it first (unlock "
                 "status lists them)");
    return;
  }
  if (verb == "remove") {
    parts_.reply("remote unlock: removing " + named(*device));
    parts_.approve(device->id, false);
    return;
  }
  if (device->approved) {
    parts_.reply("remote unlock: " + named(*device) + " is already approved");
  } else if (!shown.enabled) {
    parts_.reply("error: remote unlock is off; switch it on first with: unlock on");
  } else {
    parts_.reply("remote unlock: approving " + named(*device) +
                 "; confirm with your password at the computer");
    parts_.approve(device->id, true);
  }
}

void UnlockConsole::status() {
  const RemoteUnlockShown& shown = parts_.shown();
  if (!shown.present) {
    parts_.reply("remote unlock: not offered by this host");
    return;
  }
  parts_.reply(std::string("remote unlock: ") +
               (shown.busy      ? "switching"
                : shown.enabled ? "on"
                                : "off") +
               "; " + shown.reason);
  if (shown.devices.empty()) parts_.reply("unlock devices: none has asked yet");
  for (const auto& device : shown.devices) {
    parts_.reply("unlock device: " + named(device) + ": " +
                 RemoteUnlockSection::deviceStatus(device));
  }
  if (shown.localUnlockRequired) {
    parts_.reply("remote unlock: unlock this computer here once, then run: unlock restore");
  }
  if (const auto missing = RemoteUnlockSection::missingLine(shown))
    parts_.reply("remote unlock: " + *missing);
}

void UnlockConsole::changed(const RemoteUnlockShown& before, const RemoteUnlockShown& now) {
  if (before.busy && !now.busy) {
    // A switch ended: its outcome in one line, even when its refusal is the
    // line shown before.
    parts_.reply(std::string("remote unlock: ") + (now.enabled ? "on" : "off") + "; " + now.reason);
  } else {
    if (now.enabled != before.enabled)
      parts_.reply(std::string("remote unlock: ") + (now.enabled ? "on" : "off"));
    if (now.reason != before.reason) parts_.reply("remote unlock: " + now.reason);
  }
  for (const auto& device : RemoteUnlockSection::newlyRegistered(before, now)) {
    parts_.reply("remote unlock: " + named(device) +
                 " asks to unlock this computer; approve it with: unlock approve " + device.id);
  }
  for (const auto& device : now.devices) {
    const auto* earlier = before.withID(device.id);
    if (device.approved && (earlier == nullptr || !earlier->approved)) {
      parts_.reply("remote unlock: " + named(device) + " approved");
    }
  }
  for (const auto& device : before.devices) {
    const auto* later = now.withID(device.id);
    if (device.approved && (later == nullptr || !later->approved)) {
      parts_.reply("remote unlock: " + named(device) + " removed");
    }
  }
  if (now.localUnlockRequired && !before.localUnlockRequired) {
    parts_.reply("remote unlock: unlock this computer here once, then run: unlock restore");
  }
}

}  // namespace hx
