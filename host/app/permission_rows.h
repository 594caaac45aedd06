#pragma once

// The permission rows of the settings and the permission guide's content,
// free of any toolkit. Besides the two permissions the model reads (the X
// display can be recorded; XTEST takes injected input), Linux has two more
// things a user may have to set up: remote unlock (the PAM module and the
// locked-use service, installed by an administrator) and the Codex tool.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/model/host_snapshot.h"
#include "platform/remotedesktop/desktop_backend.h"

namespace hx {

enum class PermissionKind { screenRecording, accessibility, remoteUnlock, codex };

// What the host has, as last read.
struct PermissionFlags {
  bool screenRecording = false;
  bool accessibility = false;
  bool remoteUnlock = false;
  bool codex = false;
  bool granted(PermissionKind kind) const;
  friend bool operator==(const PermissionFlags&, const PermissionFlags&) = default;
};

struct PermissionRow {
  enum class Color { red, blue, green, purple };
  PermissionKind kind;
  // The icon's name; the widgets map it to an icon of the theme.
  std::string symbol;
  Color color;
  std::string title;
  std::string subtitle;
  // "On" when granted, else the "Allow…" button.
  bool granted = false;
  friend bool operator==(const PermissionRow&, const PermissionRow&) = default;
};

struct PermissionSection {
  static constexpr const char* kHeader = "Permissions";
  static constexpr const char* kFooter = "Managed by your desktop and system.";
  static constexpr const char* kCheckAgain = "Check again";
  static constexpr const char* kAllow = "Allow…";
  static constexpr const char* kOn = "On";
  // The rows in order: the two the host model reads, then the Linux ones.
  static std::vector<PermissionRow> rows(const PermissionFlags& flags);
};

// The two flags of the model with the two Linux facts.
PermissionFlags permissionFlags(const HostSnapshot& host, bool remoteUnlock, bool codex);

// What the permission guide shows for one kind.
struct PermissionGuideContent {
  std::string title;
  // What to do on this system, in place of a settings page to open.
  std::string instruction;
  std::string nextStep;
  // Only the screen's guide has it.
  std::optional<std::string> restartNote;
  // On an X11 desktop.
  static PermissionGuideContent of(PermissionKind kind, const std::filesystem::path& pamModule);
  // On the desktop `backend` serves: a Wayland one's own words, else of().
  static PermissionGuideContent of(PermissionKind kind, const std::filesystem::path& pamModule,
                                   DesktopBackend backend);
  friend bool operator==(const PermissionGuideContent&, const PermissionGuideContent&) = default;
};

// The guide's place: top right of the available area, 24 pixels from its
// right edge and 40 below its top.
struct GuidePlacement {
  static constexpr const char* kTitle = "Permissions";
  static constexpr int kWidth = 420;
  static constexpr int kHeight = 340;
  struct Point {
    int x = 0;
    int y = 0;
    friend bool operator==(const Point&, const Point&) = default;
  };
  static Point origin(int availableX, int availableY, int availableWidth, int frameWidth) {
    return {availableX + availableWidth - frameWidth - 24, availableY + 40};
  }
};

// Remote unlock is set up when the PAM module is in place and safe (where
// the package ships it, or where switching remote unlock on copied it), and
// the locked-use service runs.
struct RemoteUnlockSetup {
  // Where remote unlock puts the module, where this build's installation
  // ships it, and the service's unit.
  static std::filesystem::path installedModule();
  static std::filesystem::path shippedModule();
  static constexpr const char* kUnit = "org.halvix.app.locked-use.service";

  // A module PAM loads into every unlock must be root's alone: a regular
  // file (not a link), owned by root, not writable by group or others.
  static bool moduleIsSafe(const std::filesystem::path& module);
};

// The two Linux facts, read off the loop and off the GUI thread (the unit's
// state is asked on the system bus with a 2 s limit).
struct SystemPermissionChecks {
  std::filesystem::path module = RemoteUnlockSetup::installedModule();
  std::filesystem::path shipped = RemoteUnlockSetup::shippedModule();
  std::string unit = RemoteUnlockSetup::kUnit;
  // The system bus's address; empty for the system's own.
  std::string busAddress;

  bool remoteUnlock() const;
  // The locator finds a Codex tool that is not Halvix's own shim.
  static bool codex();
};

}  // namespace hx
