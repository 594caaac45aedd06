#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "platform/display/display_geometry.h"

namespace hx::display {

// A request the display server refused. what() names the request and the
// server's error; errorName() is the error alone ("BadMatch", "RRBadCrtc").
class DisplayServerError : public Error {
 public:
  DisplayServerError(const std::string& request, std::string errorName)
      : Error(request + " failed: " + errorName), errorName_(std::move(errorName)) {}
  const std::string& errorName() const { return errorName_; }
  // True for the errors a server gives when it refuses a size or layout it
  // cannot show (BadValue, BadMatch), false for faults of the interface.
  bool isRefusal() const { return errorName_ == "BadValue" || errorName_ == "BadMatch"; }

 private:
  std::string errorName_;
};

// A display mode with its timings, so that it can be made again on a server
// that has lost it.
struct DisplayMode {
  std::uint32_t id = 0;
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t dotClock = 0;
  std::uint16_t hSyncStart = 0;
  std::uint16_t hSyncEnd = 0;
  std::uint16_t hTotal = 0;
  std::uint16_t hSkew = 0;
  std::uint16_t vSyncStart = 0;
  std::uint16_t vSyncEnd = 0;
  std::uint16_t vTotal = 0;
  std::uint32_t flags = 0;

  double refreshHz() const;
  // Same picture: size, clock and timings (the id and name aside).
  bool sameTimings(const DisplayMode& other) const;
  // A mode of `width` x `height` at `refreshHz` with reduced-blanking timings.
  static DisplayMode withRefresh(std::uint32_t width, std::uint32_t height, double refreshHz);
  friend bool operator==(const DisplayMode&, const DisplayMode&) = default;
};

// A connector of the graphics card (or of a virtual framebuffer).
struct OutputState {
  std::uint32_t id = 0;
  std::string name;
  bool connected = false;
  std::uint32_t crtc = 0;  // 0: switched off
  std::vector<std::uint32_t> modes;
  friend bool operator==(const OutputState&, const OutputState&) = default;
};

// A scan-out engine: shows one rectangle of the screen on its outputs (more
// than one output on a CRTC is mirroring).
struct CrtcState {
  std::uint32_t id = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t mode = 0;  // 0: off
  std::uint16_t rotation = 1;
  std::vector<std::uint32_t> outputs;
  std::vector<std::uint32_t> possibleOutputs;
  friend bool operator==(const CrtcState&, const CrtcState&) = default;
};

struct ScreenLayout {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t minWidth = 0;
  std::uint32_t minHeight = 0;
  std::uint32_t maxWidth = 0;
  std::uint32_t maxHeight = 0;
  std::vector<OutputState> outputs;
  std::vector<CrtcState> crtcs;
  std::vector<DisplayMode> modes;
  friend bool operator==(const ScreenLayout&, const ScreenLayout&) = default;
};

// A monitor that no output backs: a region of the screen that the desktop
// treats as a display of its own.
struct VirtualMonitor {
  std::string name;
  DisplayRect bounds;
  std::uint32_t widthMillimeters = 0;
  std::uint32_t heightMillimeters = 0;
};

// Control of the desktop's outputs, modes and monitors (RandR on X11). Every
// change throws DisplayServerError when the server refuses it.
class DisplayServer : public DisplayGeometry {
 public:
  // Whether the server can hold virtual monitors (RandR 1.5).
  virtual bool supportsMonitors() = 0;
  // Whether outputs can be switched off and on (CRTC control).
  virtual bool canSwitchOutputs() = 0;
  virtual ScreenLayout layout() = 0;

  // Registers a mode with the server (or finds one of that name) and returns
  // its id.
  virtual std::uint32_t createMode(const DisplayMode& mode) = 0;
  virtual void addOutputMode(std::uint32_t output, std::uint32_t mode) = 0;
  // Shows `mode` at (x, y) on `outputs`; mode 0 with no outputs switches the
  // CRTC off.
  virtual void setCrtc(std::uint32_t crtc, std::int32_t x, std::int32_t y, std::uint32_t mode,
                       std::uint16_t rotation, const std::vector<std::uint32_t>& outputs) = 0;
  virtual void setScreenSize(std::uint32_t width, std::uint32_t height) = 0;
  virtual void setMonitor(const VirtualMonitor& monitor) = 0;
  virtual void deleteMonitor(const std::string& name) = 0;
  // The display id a monitor of this name has (or will have).
  virtual std::uint32_t monitorId(const std::string& name) = 0;
  // The EDID block the display on `output` reports; empty when it reports
  // none (virtual framebuffers, some adapters).
  virtual std::vector<std::uint8_t> edid(std::uint32_t output) = 0;

  // Keeps other clients from seeing the steps of one change (a server grab
  // on X11); every begin is followed by one end.
  virtual void beginChanges() = 0;
  virtual void endChanges() = 0;
};

}  // namespace hx::display
