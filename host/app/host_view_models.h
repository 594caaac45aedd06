#pragma once

// The rules of the host's windows and menus, free of any toolkit: the
// widgets draw what these give and send back the action of what was chosen.
// Everything here is a pure function of snapshots, so it is tested without a
// display.

#include <optional>
#include <string>
#include <vector>

#include "host/app/remote_unlock_settings.h"
#include "host/codex/server/codex_shared_sync_status.h"
#include "host/model/host_snapshot.h"
#include "host/voice/voice_provider_settings.h"

namespace hx {

// The main window's panes, in the sidebar's order.
enum class HostPane { overview, pairing, devices };

// Which pane the main window shows; a cleared selection shows the overview.
// Lives on the GUI thread; it keeps its pane while the window is closed.
struct HostNavigation {
  std::optional<HostPane> pane = HostPane::overview;
  HostPane shown() const { return pane.value_or(HostPane::overview); }
};

// How the host's state is shown in one line, a colour and a symbol.
struct HostStatusPresentation {
  enum class Color { blue, green, orange, secondary };
  std::string text;
  Color color = Color::secondary;
  // The symbol's name; the widgets map it to a bundled icon.
  std::string systemImage;

  static HostStatusPresentation of(const HostSnapshot& snapshot);
  friend bool operator==(const HostStatusPresentation&, const HostStatusPresentation&) = default;
};

// What a view asks of the model (or of the program) when something is chosen.
enum class HostAction {
  none,
  setRemoteAccess,  // with the item's new checked state
  restartCodex,
  endSession,
  showCode,         // open the main window on the pairing pane
  openMainWindow,   // open it on the overview
  addService,       // open it on the overview
  restoreDisplay,
  settings,
  remoteUnlock,     // open the settings on Remote unlock
  quit,
};

// One entry of a menu; the widgets show it as given.
struct HostMenuItem {
  enum class Kind { text, button, toggle, divider };
  Kind kind = Kind::text;
  std::string title;
  bool shown = true;
  bool enabled = true;
  bool checked = false;
  // Key sequence in the toolkit's portable text form ("Ctrl+Q"); empty for
  // none.
  std::string shortcut;
  HostAction action = HostAction::none;
  friend bool operator==(const HostMenuItem&, const HostMenuItem&) = default;
};

// Everything the menus depend on, as copies made on the model's loop.
struct HostViewState {
  HostSnapshot host;
  CodexSharedSyncStatus sync = CodexSharedSyncStatus::starting();
  bool restartingDesktop = false;
  // The computer's name; nothing shows "This computer".
  std::optional<std::string> computerName;
  // The built-in relay address, for the settings.
  std::string defaultServiceAddress;
  // The speech service that answers calls, as the settings show it.
  VoiceProviderSettings::Shown voiceProvider;
  // Remote unlock as its settings section shows it.
  RemoteUnlockShown remoteUnlock;
  friend bool operator==(const HostViewState&, const HostViewState&) = default;
};

// The "Remote access" switch: it shows `desiredRunning`, so it is on from the
// moment the user switches the host on; turning it on asks for a start (the
// model reports a missing address itself, and the switch then falls back to
// off with the next snapshot), turning it off asks for a stop.
struct RemoteAccessSwitch {
  static bool isOn(const HostSnapshot& snapshot) { return snapshot.desiredRunning; }
  enum class Request { start, stop };
  static Request toggled(bool on) { return on ? Request::start : Request::stop; }
};

// The menu of the tray item, top to bottom.
std::vector<HostMenuItem> hostMenuItems(const HostViewState& state);
// The main window's "Computer" menu.
std::vector<HostMenuItem> hostCommandItems(const HostViewState& state);

// Whether the relay address is one the host can use.
bool hasValidServiceAddress(const HostSnapshot& snapshot);
// Whether the main window opens with the first snapshot: without a usable
// address, or without a tray to hold the host's item.
bool showsMainWindowAtLaunch(const HostSnapshot& snapshot, bool trayAvailable);

// The main window's title and sizes, in device-independent pixels.
struct HostMainWindowSpec {
  static constexpr const char* kTitle = "Halvix Host";
  static constexpr const char* kIdentifier = "host-main";
  static constexpr int kWidth = 820;
  static constexpr int kHeight = 580;
  static constexpr int kMinimumWidth = 720;
  static constexpr int kMinimumHeight = 480;
};

}  // namespace hx
