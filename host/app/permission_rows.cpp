#include "host/app/permission_rows.h"

#include <sys/stat.h>

#include "core/protocol/computer_wording.h"
#include "host/app/remote_unlock_settings.h"
#include "host/codex/server/codex_cli_locator.h"
#include "host/lockeduse/locked_use_controller.h"
#include "platform/lockeduse/service_registration.h"

namespace hx {

bool PermissionFlags::granted(PermissionKind kind) const {
  switch (kind) {
    case PermissionKind::screenRecording: return screenRecording;
    case PermissionKind::accessibility: return accessibility;
    case PermissionKind::remoteUnlock: return remoteUnlock;
    case PermissionKind::codex: return codex;
  }
  return false;
}

std::vector<PermissionRow> PermissionSection::rows(const PermissionFlags& flags) {
  using Color = PermissionRow::Color;
  std::vector<PermissionRow> rows = {
      {PermissionKind::screenRecording, "rectangle.dashed.badge.record", Color::red,
       "Screen capture", "Show this X display on your devices."},
      {PermissionKind::accessibility, "accessibility", Color::blue, "Keyboard & mouse",
       "Let your devices type and move the mouse here."},
      {PermissionKind::remoteUnlock, "lock.open", Color::green, "Remote unlock",
       "Unlock this computer from a paired device."},
      {PermissionKind::codex, "terminal", Color::purple, "Codex", "Run Codex for your devices."},
  };
  for (auto& row : rows) row.granted = flags.granted(row.kind);
  return rows;
}

PermissionFlags permissionFlags(const HostSnapshot& host, bool remoteUnlock, bool codex) {
  return {.screenRecording = host.screenPermission,
          .accessibility = host.inputPermission,
          .remoteUnlock = remoteUnlock,
          .codex = codex};
}

PermissionGuideContent PermissionGuideContent::of(PermissionKind kind, const std::filesystem::path& pamModule) {
  switch (kind) {
    case PermissionKind::screenRecording:
      return {"Screen capture",
              "Halvix Host captures the X display it runs on. Start it inside your desktop "
              "session, where DISPLAY names that display.",
              "Then start Halvix Host again from your desktop.", "Restart if asked."};
    case PermissionKind::accessibility:
      return {"Keyboard & mouse",
              "Halvix Host moves the mouse and types through the X server's XTEST extension. "
              "Turn XTEST on in your X server's settings (Xorg has it on unless disabled).",
              "Then restart your X session.", std::nullopt};
    case PermissionKind::remoteUnlock: {
      // The README's procedure, with the places of this build's installation.
      const RemoteUnlockPlaces places = RemoteUnlockPlaces::ofThisBuild();
      return {"Remote unlock",
              "An administrator sets it up once, at this computer: 1. name the screen locker, as root, in " +
                  places.lockerSetting + ": {\"program\": \"/usr/bin/i3lock\", \"arguments\": []}; 2. start the "
                  "lock service: sudo systemctl enable --now " + places.unit + "; 3. certify this computer: " +
                  places.certifyCommand + ". Switching remote unlock on then copies the unlock module " +
                  RemoteUnlockSetup::shippedModule().string() + " to " + pamModule.string() +
                  " and adds it to the locker's PAM stack.",
              "Then switch it on in Settings, Remote unlock, and approve each device there.", std::nullopt};
    }
    case PermissionKind::codex:
      return {"Codex", std::string(ComputerWording::installCodex),
              "Then press Check.", std::nullopt};
  }
  return {};
}

PermissionGuideContent PermissionGuideContent::of(PermissionKind kind, const std::filesystem::path& pamModule,
                                                  DesktopBackend backend) {
  const bool gnome = backend == DesktopBackend::gnomeWayland;
  const bool portal = backend == DesktopBackend::portalWayland;
  if (!gnome && !portal && backend != DesktopBackend::otherWayland) return of(kind, pamModule);
  switch (kind) {
    case PermissionKind::screenRecording:
      if (portal) {
        return {"Screen capture",
                "Halvix Host shares the screen through the desktop portal. The first time a device views this "
                "computer, the desktop asks which screen to share: choose it, keep \"Remember this selection\" "
                "on and press Share. Later views start without asking; to stop that, remove the screen-sharing "
                "permission in the desktop's privacy settings.",
                "Then start Halvix Host again from your desktop.", "Restart if asked."};
      }
      if (!gnome) {
        return {"Screen capture",
                "Screen sharing needs a GNOME session or the desktop portal. This Wayland desktop offers Halvix Host "
                "neither: sign in to a GNOME session, or to an X11 session.",
                "Then start Halvix Host again from that session.", "Restart if asked."};
      }
      return {"Screen capture",
              "Halvix Host shares the screen through GNOME's own screen sharing and PipeWire. Start it inside your "
              "GNOME session, where its session bus and PipeWire run.",
              "Then start Halvix Host again from your desktop.", "Restart if asked."};
    case PermissionKind::accessibility:
      if (portal) {
        return {"Keyboard & mouse", std::string(PortalPermissionProbe::noInputText),
                "Then start Halvix Host again from that session.", std::nullopt};
      }
      if (!gnome) {
        return {"Keyboard & mouse",
                "Keyboard and mouse control needs a GNOME session on Wayland, or an X11 session. This Wayland "
                "desktop offers Halvix Host no way to move the mouse or type.",
                "Then start Halvix Host again from that session.", std::nullopt};
      }
      return {"Keyboard & mouse",
              "Halvix Host moves the mouse and types through GNOME's own remote desktop interface, which GNOME "
              "Shell offers in every session. Start Halvix Host inside your GNOME session.",
              "Then press Check.", std::nullopt};
    case PermissionKind::remoteUnlock:
      return {"Remote unlock", std::string(LockedUseController::waylandText), "Then press Check.", std::nullopt};
    case PermissionKind::codex:
      return of(kind, pamModule);
  }
  return {};
}

std::filesystem::path RemoteUnlockSetup::installedModule() { return HX_PAM_INSTALLED_MODULE; }

std::filesystem::path RemoteUnlockSetup::shippedModule() { return HX_PAM_SHIPPED_MODULE; }

bool RemoteUnlockSetup::moduleIsSafe(const std::filesystem::path& module) {
  struct stat info {};
  if (::lstat(module.c_str(), &info) != 0) return false;
  return S_ISREG(info.st_mode) && info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool SystemPermissionChecks::remoteUnlock() const {
  return (RemoteUnlockSetup::moduleIsSafe(module) || RemoteUnlockSetup::moduleIsSafe(shipped)) &&
         lockeduse::unitIsActive(unit, busAddress, 2'000'000);
}

bool SystemPermissionChecks::codex() {
  return preferredCodexCLIPath(defaultCodexCLICandidates()).has_value();
}

}  // namespace hx
