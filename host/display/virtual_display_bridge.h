#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/display/saved_display.h"
#include "platform/display/display_server.h"

namespace hx {

// A screen of the size a remote device asks for, and the switching off of the
// host's own displays for the session.
//
// On X11 the virtual display is a RandR monitor that no output backs: a
// region of the screen, beside the physical displays, that the desktop treats
// as a display of its own and that capture and input use like any other. It
// is named "Halvix Remote Desktop"; its display id is that name's atom, so
// it stays the same across resizes. With HiDPI it has twice the pixels in
// each direction and the physical size of the logical one (192 dots per
// inch), which is how X11 desktops learn a display's scale.
//
// Physical displays are switched off by turning their CRTCs off. Unlike the
// configurations of other systems these outlive the process, so the saved
// arrangement is written to `savedArrangement` before anything is switched
// off and removed only once it is restored; a bridge made after a crash finds
// it and restores it, and removes a virtual display the crashed run left
// (under the current name or the one earlier versions gave it).
//
// Every operation returns nothing on success or the user-facing text of its
// failure. Called on the model loop only.
class VirtualDisplayBridge {
 public:
  static constexpr const char* kDisplayName = "Halvix Remote Desktop";
  // The name earlier versions gave it; a crashed run of one may have left it.
  static constexpr const char* kFormerDisplayName = "Tessary Remote Desktop";
  static constexpr std::uint32_t kMinWidth = 640;
  static constexpr std::uint32_t kMaxWidth = 2048;
  static constexpr std::uint32_t kMinHeight = 480;
  static constexpr std::uint32_t kMaxHeight = 1536;
  static constexpr double kRefreshHz = 60.0;
  // At most this many physical displays are switched off and remembered.
  static constexpr std::size_t kMaxPhysicalDisplays = 32;

  VirtualDisplayBridge(std::shared_ptr<display::DisplayServer> server, std::filesystem::path savedArrangement);
  // Restores the physical displays, then removes the virtual display.
  ~VirtualDisplayBridge();
  VirtualDisplayBridge(const VirtualDisplayBridge&) = delete;
  VirtualDisplayBridge& operator=(const VirtualDisplayBridge&) = delete;

  // Whether virtual displays can be made (RandR monitors).
  bool available() const { return available_; }
  bool physicalControlAvailable() const;
  // The virtual display's id, 0 when there is none.
  std::uint32_t displayID() const { return present_ ? displayId_ : 0; }
  bool physicalDisplaysDisabled() const { return physicalDisplaysDisabled_; }
  // The size in points and the scale last asked of the virtual display.
  std::uint32_t logicalWidth() const { return logicalWidth_; }
  std::uint32_t logicalHeight() const { return logicalHeight_; }
  bool hiDPI() const { return hiDPI_; }
  const std::vector<SavedDisplay>& savedScreens() const { return savedScreens_; }

  // The modes of a virtual display of `width` x `height` points at 60 Hz:
  // with HiDPI the doubled mode first, then the logical one. The first is
  // the one the display shows.
  static std::vector<display::DisplayMode> modes(std::uint32_t width, std::uint32_t height, bool hiDPI);

  std::optional<std::string> createWidth(std::uint32_t width, std::uint32_t height, bool hiDPI);
  std::optional<std::string> ensureRequestedMode();
  std::optional<std::string> deactivatePhysicalDisplays();
  std::optional<std::string> restorePhysicalDisplays();
  void destroy();

 private:
  std::optional<display::DisplayInfo> onlineDisplay();
  void placeMonitor(const display::DisplayRect& rect);
  void fitScreen(std::optional<display::DisplayRect> extra);
  bool saveArrangement();
  void forgetArrangement();
  bool restoreSaved(const std::vector<SavedDisplay>& displays, const display::ScreenLayout& layout,
                    std::optional<display::DisplayRect> monitor);

  std::shared_ptr<display::DisplayServer> server_;
  std::filesystem::path savedArrangement_;
  bool available_ = false;
  std::uint32_t displayId_ = 0;
  bool present_ = false;
  display::DisplayRect bounds_;
  std::uint32_t logicalWidth_ = 0;
  std::uint32_t logicalHeight_ = 0;
  bool hiDPI_ = false;
  std::vector<SavedDisplay> savedScreens_;
  bool physicalDisplaysDisabled_ = false;
};

}  // namespace hx
