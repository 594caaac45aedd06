#include "host/app/host_view_models.h"

#include "host/model/host_model.h"

namespace hx {

namespace {

constexpr const char* kWarningSymbol = "desktopcomputer.trianglebadge.exclamationmark";

HostMenuItem text(std::string title) { return {.kind = HostMenuItem::Kind::text, .title = std::move(title)}; }

HostMenuItem divider() { return {.kind = HostMenuItem::Kind::divider}; }

HostMenuItem button(std::string title, HostAction action) {
  return {.kind = HostMenuItem::Kind::button, .title = std::move(title), .action = action};
}

HostMenuItem remoteAccess(const HostSnapshot& host) {
  return {.kind = HostMenuItem::Kind::toggle,
          .title = "Remote access",
          .checked = RemoteAccessSwitch::isOn(host),
          .action = HostAction::setRemoteAccess};
}

}  // namespace

HostStatusPresentation HostStatusPresentation::of(const HostSnapshot& snapshot) {
  if (snapshot.activeDevice)
    return {*snapshot.activeDevice + " is connected", Color::blue, "desktopcomputer.and.arrow.down"};
  if (snapshot.running) return {"Remote access on", Color::green, "desktopcomputer"};
  if (snapshot.desiredRunning) return {"Connecting…", Color::orange, kWarningSymbol};
  return {"Remote access off", Color::secondary, kWarningSymbol};
}

bool hasValidServiceAddress(const HostSnapshot& snapshot) {
  return HostModel::serviceURL(snapshot.serviceAddress).has_value();
}

bool showsMainWindowAtLaunch(const HostSnapshot& snapshot, bool trayAvailable) {
  return !hasValidServiceAddress(snapshot) || !trayAvailable;
}

std::vector<HostMenuItem> hostMenuItems(const HostViewState& state) {
  const auto& host = state.host;
  std::vector<HostMenuItem> items;
  items.push_back(text(state.computerName.value_or("This computer")));
  items.push_back(text(HostStatusPresentation::of(host).text));
  items.push_back(text("Sync: " + state.sync.label()));

  auto restart = button(state.restartingDesktop ? "Restarting…" : "Restart Codex", HostAction::restartCodex);
  restart.shown = state.sync.needsDesktopRestart();
  restart.enabled = !state.restartingDesktop;
  items.push_back(restart);

  auto end = button("End session", HostAction::endSession);
  end.shown = host.activeDevice.has_value();
  items.push_back(end);
  auto unlock = button(RemoteUnlockSection::trayLine(state.remoteUnlock), HostAction::remoteUnlock);
  unlock.shown = state.remoteUnlock.present;
  items.push_back(unlock);

  items.push_back(divider());
  items.push_back(remoteAccess(host));
  auto code = button("Show code…", HostAction::showCode);
  code.enabled = host.running;
  items.push_back(code);
  items.push_back(button("Open Halvix Host…", HostAction::openMainWindow));
  auto add = button("Add service…", HostAction::addService);
  add.shown = !hasValidServiceAddress(host);
  items.push_back(add);

  items.push_back(divider());
  // The keys the model grabs for restoring the displays.
  auto restore = button("Restore display", HostAction::restoreDisplay);
  restore.shortcut = "Ctrl+Alt+Meta+Esc";
  items.push_back(restore);
  auto settings = button("Settings…", HostAction::settings);
  settings.shortcut = "Ctrl+,";
  items.push_back(settings);

  items.push_back(divider());
  auto quit = button("Quit", HostAction::quit);
  quit.shortcut = "Ctrl+Q";
  items.push_back(quit);
  return items;
}

std::vector<HostMenuItem> hostCommandItems(const HostViewState& state) {
  const auto& host = state.host;
  std::vector<HostMenuItem> items;
  items.push_back(remoteAccess(host));
  items.push_back(divider());
  auto code = button("Show code", HostAction::showCode);
  code.enabled = host.running;
  code.shortcut = "Shift+Ctrl+P";
  items.push_back(code);
  auto end = button("End session", HostAction::endSession);
  end.shown = host.activeDevice.has_value();
  items.push_back(end);
  items.push_back(divider());
  items.push_back(button("Restore display", HostAction::restoreDisplay));
  return items;
}

}  // namespace hx
