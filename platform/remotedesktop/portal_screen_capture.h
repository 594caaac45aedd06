#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/capture/screen_capture_source.h"

namespace hx::capture {

// What the desktop portal granted the last time the person approved sharing
// this desktop session's screen: a restore token, which lets the next start
// go without asking, and the size of the screen they chose. The token is a
// credential of sorts: it lives only in a file readable by its owner and is
// never logged.
class PortalScreenGrant {
 public:
  struct Saved {
    std::string restoreToken;
    std::optional<std::pair<int, int>> size;
  };

  // The file of the desktop session named by its desktop (XDG_CURRENT_DESKTOP)
  // and Wayland display, in `stateFolder`; the names only pick the file's
  // name and never leave the folder.
  static std::filesystem::path fileFor(const std::filesystem::path& stateFolder, const std::string& desktop,
                                       const std::string& waylandDisplay);

  explicit PortalScreenGrant(std::filesystem::path file) : file_(std::move(file)) {}

  // Nothing when no grant was kept, or the file is damaged.
  std::optional<Saved> load() const;
  // Replaces the file whole, mode 0600, in a private folder; throws
  // CaptureError when it cannot be written.
  void save(const Saved& saved) const;
  void forget() const;
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
};

// The screen through the desktop portal's screen cast: each stream asks the
// portal for one display; the first time, the desktop asks the person which
// one to share (keeping "Remember this selection" on keeps the grant), and
// later starts pass the kept restore token and need no approval. The stream's
// frames come over the PipeWire connection the portal opens for it.
//
// Displays: the compositor's monitors when it lists them (GNOME), else one
// display standing for the screen the person chooses, as large as the last
// one they chose. Like the compositor's own screen cast, no single window and
// no audio.
std::unique_ptr<ScreenCaptureSource> makePortalScreenCaptureSource(std::filesystem::path grantFile);

// Whether the session bus offers the desktop portal (running, or started
// when first asked).
bool desktopPortalAvailable();

}  // namespace hx::capture
