#include "host/display/virtual_display_bridge.h"

#include <algorithm>
#include <cmath>

#include "core/base/posix_file.h"
#include "core/codec/json_codec.h"
#include "platform/runtime/log.h"

namespace hx {
namespace {

const Logger kDisplayLog("display");

constexpr const char* kNoInterface = "This computer offers no virtual display.";
constexpr const char* kSizeOutOfRange = "The virtual display's size is out of the supported range.";
constexpr const char* kCreationRefused = "The X server refused to create the virtual display.";
constexpr const char* kSettingsRefused =
    "The X server refused to apply the virtual display's mode.";
constexpr const char* kIncompatiblePrefix = "The virtual display interface is not compatible: ";
constexpr const char* kNotReady = "The virtual display is not ready yet.";
constexpr const char* kResolutionMissing =
    "The X server does not offer the requested desktop resolution.";
constexpr const char* kCannotSwitchOffSafely =
    "Can't safely switch off the physical displays: the virtual display or its interface is "
    "unavailable.";
constexpr const char* kCannotReadLayout = "Can't read the display layout.";
constexpr const char* kCannotBeginConfiguration = "Can't start configuring the displays.";
constexpr const char* kSwitchOffCancelled =
    "Switching off the physical displays failed; the configuration was cancelled.";
constexpr const char* kConfigurationNotEffective = "The display configuration did not take effect.";
constexpr const char* kRestoreUnavailable = "The display restore interface is unavailable.";
constexpr const char* kCannotBeginRestore = "Can't start restoring the displays.";
constexpr const char* kPartialRestore =
    "Some physical displays were not restored. Reconnect their cables or quit Halvix Host.";

using display::DisplayRect;

std::optional<DisplayRect> unite(std::optional<DisplayRect> a, const DisplayRect& b) {
  if (!a) return b;
  const std::int64_t left = std::min(a->x, b.x);
  const std::int64_t top = std::min(a->y, b.y);
  const std::int64_t right = std::max(a->right(), b.right());
  const std::int64_t bottom = std::max(a->bottom(), b.bottom());
  return DisplayRect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                     static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)};
}

std::optional<DisplayRect> litArea(const display::ScreenLayout& layout) {
  std::optional<DisplayRect> area;
  for (const auto& crtc : layout.crtcs) {
    if (crtc.mode != 0) area = unite(area, {crtc.x, crtc.y, crtc.width, crtc.height});
  }
  return area;
}

// The screen must reach from the origin to the far edges of what it shows.
std::pair<std::uint32_t, std::uint32_t> screenFor(const std::optional<DisplayRect>& area,
                                                  const display::ScreenLayout& layout) {
  const std::int64_t w = area ? std::max<std::int64_t>(area->right(), 0) : layout.width;
  const std::int64_t h = area ? std::max<std::int64_t>(area->bottom(), 0) : layout.height;
  return {static_cast<std::uint32_t>(std::clamp<std::int64_t>(w, layout.minWidth, layout.maxWidth)),
          static_cast<std::uint32_t>(std::clamp<std::int64_t>(h, layout.minHeight, layout.maxHeight))};
}

// Millimetres of `points` at 96 points per inch: a HiDPI display shows twice
// the pixels on the same size.
std::uint32_t millimetres(std::uint32_t points) {
  return static_cast<std::uint32_t>(std::lround(points * 25.4 / 96.0));
}

}  // namespace

VirtualDisplayBridge::VirtualDisplayBridge(std::shared_ptr<display::DisplayServer> server,
                                           std::filesystem::path savedArrangement)
    : server_(std::move(server)), savedArrangement_(std::move(savedArrangement)) {
  try {
    available_ = server_->supportsMonitors();
    displayId_ = server_->monitorId(kDisplayName);
    // A run that ended without cleaning up left its virtual display behind.
    for (const auto& d : server_->displays()) {
      if (d.name == kDisplayName || d.name == kFormerDisplayName) {
        server_->deleteMonitor(d.name);
        fitScreen(std::nullopt);
        kDisplayLog.info("removed the virtual display a previous run left");
      }
    }
  } catch (const display::DisplayServerError& e) {
    kDisplayLog.warning(std::string("display server unusable: ") + e.what());
  }
  std::error_code ec;
  if (!std::filesystem::exists(savedArrangement_, ec)) return;
  try {
    const Bytes text = Folder::open(savedArrangement_.parent_path()).read(savedArrangement_.filename());
    savedScreens_ = decodeJson<std::vector<SavedDisplay>>(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    physicalDisplaysDisabled_ = true;
  } catch (const std::exception& e) {
    kDisplayLog.error(std::string("saved display arrangement unreadable: ") + e.what());
    return;
  }
  kDisplayLog.info("restoring " + std::to_string(savedScreens_.size()) + " displays a previous run switched off");
  if (const auto failure = restorePhysicalDisplays()) kDisplayLog.error(*failure);
}

VirtualDisplayBridge::~VirtualDisplayBridge() { destroy(); }

bool VirtualDisplayBridge::physicalControlAvailable() const { return server_->canSwitchOutputs(); }

std::vector<display::DisplayMode> VirtualDisplayBridge::modes(std::uint32_t width, std::uint32_t height, bool hiDPI) {
  std::vector<display::DisplayMode> list;
  if (hiDPI) list.push_back(display::DisplayMode::withRefresh(2 * width, 2 * height, kRefreshHz));
  list.push_back(display::DisplayMode::withRefresh(width, height, kRefreshHz));
  return list;
}

std::optional<display::DisplayInfo> VirtualDisplayBridge::onlineDisplay() {
  if (!present_) return std::nullopt;
  try {
    return server_->display(displayId_);
  } catch (const display::DisplayServerError&) {
    return std::nullopt;
  }
}

void VirtualDisplayBridge::placeMonitor(const DisplayRect& rect) {
  const auto layout = server_->layout();
  const auto [w, h] = screenFor(unite(litArea(layout), rect), layout);
  // Grow first so the monitor lies on the screen, shrink after.
  if (w > layout.width || h > layout.height) {
    server_->setScreenSize(std::max(w, layout.width), std::max(h, layout.height));
  }
  const std::uint32_t scale = hiDPI_ ? 2 : 1;
  server_->setMonitor({kDisplayName, rect, millimetres(rect.width / scale), millimetres(rect.height / scale)});
  if (w != std::max(w, layout.width) || h != std::max(h, layout.height)) server_->setScreenSize(w, h);
}

void VirtualDisplayBridge::fitScreen(std::optional<DisplayRect> extra) {
  try {
    const auto layout = server_->layout();
    auto area = litArea(layout);
    if (extra) area = unite(area, *extra);
    if (!area) return;
    const auto [w, h] = screenFor(area, layout);
    if (w != layout.width || h != layout.height) server_->setScreenSize(w, h);
  } catch (const display::DisplayServerError& e) {
    kDisplayLog.warning(std::string("screen not resized: ") + e.what());
  }
}

std::optional<std::string> VirtualDisplayBridge::createWidth(std::uint32_t width, std::uint32_t height, bool hiDPI) {
  if (!available_) return kNoInterface;
  if (width < kMinWidth || width > kMaxWidth || height < kMinHeight || height > kMaxHeight) return kSizeOutOfRange;
  const display::DisplayMode shown = modes(width, height, hiDPI).front();
  const bool existed = present_;
  try {
    const auto layout = server_->layout();
    DisplayRect rect{0, 0, shown.width, shown.height};
    if (existed) {
      rect.x = bounds_.x;
      rect.y = bounds_.y;
    } else if (!physicalDisplaysDisabled_) {
      // Beside the physical displays, top-aligned.
      if (const auto lit = litArea(layout)) rect.x = static_cast<std::int32_t>(lit->right());
    }
    const auto needed = unite(litArea(layout), rect);
    if (needed->right() > layout.maxWidth || needed->bottom() > layout.maxHeight) {
      return existed ? kSettingsRefused : kCreationRefused;
    }
    const bool previousHiDPI = hiDPI_;
    hiDPI_ = hiDPI;
    try {
      placeMonitor(rect);
    } catch (...) {
      hiDPI_ = previousHiDPI;
      throw;
    }
    bounds_ = rect;
  } catch (const display::DisplayServerError& e) {
    kDisplayLog.warning(std::string("virtual display not applied: ") + e.what());
    if (!existed) fitScreen(std::nullopt);
    if (!e.isRefusal()) return std::string(kIncompatiblePrefix) + e.errorName();
    return existed ? kSettingsRefused : kCreationRefused;
  }
  present_ = true;
  logicalWidth_ = width;
  logicalHeight_ = height;
  return std::nullopt;
}

std::optional<std::string> VirtualDisplayBridge::ensureRequestedMode() {
  const auto online = onlineDisplay();
  if (!online) return kNotReady;
  const std::uint32_t scale = hiDPI_ ? 2 : 1;
  const DisplayRect wanted{online->bounds.x, online->bounds.y, logicalWidth_ * scale, logicalHeight_ * scale};
  const bool physicalSizeMatches = online->widthMillimeters == millimetres(logicalWidth_) &&
                                   online->heightMillimeters == millimetres(logicalHeight_);
  if (online->bounds == wanted && physicalSizeMatches) return std::nullopt;
  try {
    placeMonitor(wanted);
    bounds_ = wanted;
  } catch (const display::DisplayServerError& e) {
    kDisplayLog.warning(std::string("requested mode not applied: ") + e.what());
    return kResolutionMissing;
  }
  return std::nullopt;
}

bool VirtualDisplayBridge::saveArrangement() {
  try {
    const std::string text = encodeJson(savedScreens_);
    createFolders(savedArrangement_.parent_path(), 0700);
    replaceFile(savedArrangement_, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0600);
    return true;
  } catch (const std::exception& e) {
    kDisplayLog.error(std::string("display arrangement not saved: ") + e.what());
    return false;
  }
}

void VirtualDisplayBridge::forgetArrangement() {
  std::error_code ec;
  std::filesystem::remove(savedArrangement_, ec);
  if (ec) kDisplayLog.warning("saved display arrangement not removed: " + ec.message());
}

std::optional<std::string> VirtualDisplayBridge::deactivatePhysicalDisplays() {
  if (physicalDisplaysDisabled_) return std::nullopt;
  if (!server_->canSwitchOutputs() || !onlineDisplay()) return kCannotSwitchOffSafely;
  display::ScreenLayout layout;
  try {
    layout = server_->layout();
  } catch (const display::DisplayServerError&) {
    return kCannotReadLayout;
  }
  savedScreens_.clear();
  for (const auto& crtc : layout.crtcs) {
    if (crtc.mode == 0 || crtc.outputs.empty() || savedScreens_.size() == kMaxPhysicalDisplays) continue;
    SavedDisplay saved;
    saved.id = crtc.outputs.front();
    saved.x = crtc.x;
    saved.y = crtc.y;
    saved.mirror = crtc.outputs.size() > 1 ? crtc.outputs[1] : 0;
    for (const auto& mode : layout.modes) {
      if (mode.id == crtc.mode) saved.mode = mode;
    }
    saved.crtc = crtc.id;
    saved.rotation = crtc.rotation;
    for (std::uint32_t id : crtc.outputs) {
      for (const auto& output : layout.outputs) {
        if (output.id == id) saved.outputs.push_back(output.name);
      }
    }
    savedScreens_.push_back(std::move(saved));
  }
  // Written before anything goes dark: a crash from here on is undone by
  // the next start.
  if (!saveArrangement()) return kCannotBeginConfiguration;
  try {
    server_->beginChanges();
  } catch (const display::DisplayServerError&) {
    forgetArrangement();
    return kCannotBeginConfiguration;
  }
  const DisplayRect previous = bounds_;
  const DisplayRect atOrigin{0, 0, bounds_.width, bounds_.height};
  std::vector<SavedDisplay> switchedOff;
  try {
    const std::uint32_t scale = hiDPI_ ? 2 : 1;
    server_->setMonitor({kDisplayName, atOrigin, millimetres(atOrigin.width / scale), millimetres(atOrigin.height / scale)});
    bounds_ = atOrigin;
    for (const auto& saved : savedScreens_) {
      server_->setCrtc(saved.crtc, 0, 0, 0, 1, {});
      switchedOff.push_back(saved);
    }
  } catch (const display::DisplayServerError& e) {
    kDisplayLog.warning(std::string("switching displays off failed: ") + e.what());
    bounds_ = previous;
    bool undone = false;
    try {
      undone = restoreSaved(switchedOff, server_->layout(), previous);
    } catch (const display::DisplayServerError&) {
    }
    server_->endChanges();
    if (undone) forgetArrangement();
    return kSwitchOffCancelled;
  }
  try {
    server_->setScreenSize(atOrigin.width, atOrigin.height);
  } catch (const display::DisplayServerError& e) {
    kDisplayLog.warning(std::string("display configuration not completed: ") + e.what());
    server_->endChanges();
    physicalDisplaysDisabled_ = true;
    (void)restorePhysicalDisplays();
    return kConfigurationNotEffective;
  }
  server_->endChanges();
  physicalDisplaysDisabled_ = true;
  return std::nullopt;
}

bool VirtualDisplayBridge::restoreSaved(const std::vector<SavedDisplay>& displays, const display::ScreenLayout& layout,
                                        std::optional<DisplayRect> monitor) {
  bool ok = true;
  std::optional<DisplayRect> area = litArea(layout);
  for (const auto& saved : displays) area = unite(area, saved.bounds());
  if (monitor) area = unite(area, *monitor);
  try {
    const auto [w, h] = screenFor(area, layout);
    if (w > layout.width || h > layout.height) {
      server_->setScreenSize(std::max(w, layout.width), std::max(h, layout.height));
    }
  } catch (const display::DisplayServerError& e) {
    kDisplayLog.warning(std::string("screen not enlarged for restore: ") + e.what());
    ok = false;
  }
  std::vector<std::uint32_t> usedCrtcs;
  for (const auto& saved : displays) {
    try {
      std::vector<std::uint32_t> outputs;
      for (const auto& name : saved.outputs) {
        for (const auto& output : layout.outputs) {
          if (output.name == name) outputs.push_back(output.id);
        }
      }
      if (outputs.empty() || outputs.size() != saved.outputs.size() || !saved.mode) {
        ok = false;
        continue;
      }
      // The CRTC it had, or another free one that can drive its outputs.
      const auto canDrive = [&](const display::CrtcState& crtc) {
        if (std::find(usedCrtcs.begin(), usedCrtcs.end(), crtc.id) != usedCrtcs.end()) return false;
        if (crtc.mode != 0 && crtc.outputs != outputs) return false;
        return std::all_of(outputs.begin(), outputs.end(), [&](std::uint32_t o) {
          return std::find(crtc.possibleOutputs.begin(), crtc.possibleOutputs.end(), o) != crtc.possibleOutputs.end();
        });
      };
      std::uint32_t crtc = 0;
      for (const auto& c : layout.crtcs) {
        if (c.id == saved.crtc && canDrive(c)) crtc = c.id;
      }
      for (const auto& c : layout.crtcs) {
        if (crtc == 0 && canDrive(c)) crtc = c.id;
      }
      if (crtc == 0) {
        ok = false;
        continue;
      }
      std::uint32_t mode = 0;
      for (const auto& m : layout.modes) {
        if (m.sameTimings(*saved.mode) && (mode == 0 || m.id == saved.mode->id)) mode = m.id;
      }
      if (mode == 0) mode = server_->createMode(*saved.mode);
      for (std::uint32_t o : outputs) {
        for (const auto& output : layout.outputs) {
          if (output.id == o && std::find(output.modes.begin(), output.modes.end(), mode) == output.modes.end()) {
            server_->addOutputMode(o, mode);
          }
        }
      }
      const DisplayRect at = saved.bounds();
      server_->setCrtc(crtc, at.x, at.y, mode, saved.rotation, outputs);
      usedCrtcs.push_back(crtc);
    } catch (const display::DisplayServerError& e) {
      kDisplayLog.warning(std::string("display not restored: ") + e.what());
      ok = false;
    }
  }
  try {
    if (monitor && present_) {
      const std::uint32_t scale = hiDPI_ ? 2 : 1;
      server_->setMonitor({kDisplayName, *monitor, millimetres(monitor->width / scale), millimetres(monitor->height / scale)});
      bounds_ = *monitor;
    }
  } catch (const display::DisplayServerError& e) {
    kDisplayLog.warning(std::string("virtual display not moved: ") + e.what());
    ok = false;
  }
  fitScreen(monitor && present_ ? monitor : std::nullopt);
  return ok;
}

std::optional<std::string> VirtualDisplayBridge::restorePhysicalDisplays() {
  if (savedScreens_.empty()) {
    physicalDisplaysDisabled_ = false;
    forgetArrangement();
    return std::nullopt;
  }
  if (!server_->canSwitchOutputs()) return kRestoreUnavailable;
  try {
    server_->beginChanges();
  } catch (const display::DisplayServerError&) {
    return kCannotBeginRestore;
  }
  bool ok = false;
  try {
    std::optional<DisplayRect> monitor;
    if (present_) {
      // The virtual display moves aside, right of the displays coming back.
      std::optional<DisplayRect> restored;
      for (const auto& saved : savedScreens_) restored = unite(restored, saved.bounds());
      monitor = DisplayRect{restored ? static_cast<std::int32_t>(restored->right()) : bounds_.x, 0, bounds_.width,
                            bounds_.height};
    }
    ok = restoreSaved(savedScreens_, server_->layout(), monitor);
  } catch (const display::DisplayServerError& e) {
    kDisplayLog.warning(std::string("display layout unreadable for restore: ") + e.what());
  }
  server_->endChanges();
  if (!ok) return kPartialRestore;
  physicalDisplaysDisabled_ = false;
  savedScreens_.clear();
  forgetArrangement();
  return std::nullopt;
}

void VirtualDisplayBridge::destroy() {
  (void)restorePhysicalDisplays();
  if (!present_) return;
  present_ = false;
  try {
    server_->deleteMonitor(kDisplayName);
  } catch (const display::DisplayServerError& e) {
    kDisplayLog.warning(std::string("virtual display not removed: ") + e.what());
  }
  fitScreen(std::nullopt);
}

}  // namespace hx
