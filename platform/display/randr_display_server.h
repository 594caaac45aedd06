#pragma once

#include <memory>
#include <string>

#include "platform/display/display_server.h"

namespace hx::display {

// The display server of an X display through RandR. Monitors are cached and
// read again when RandR reports a change, so geometry look-ups per input
// event cost no round trip. Calls come from one thread at a time.
class RandrDisplayServer : public DisplayServer {
 public:
  // Connects to `displayName` (":N"); throws DisplayServerError when the
  // display cannot be reached or has no RandR 1.2.
  static std::unique_ptr<RandrDisplayServer> open(const std::string& displayName);
  ~RandrDisplayServer() override;

  std::vector<DisplayInfo> displays() override;
  bool supportsMonitors() override;
  // Always: the server was opened with RandR 1.2 or later.
  bool canSwitchOutputs() override { return true; }
  ScreenLayout layout() override;
  std::uint32_t createMode(const DisplayMode& mode) override;
  void addOutputMode(std::uint32_t output, std::uint32_t mode) override;
  void setCrtc(std::uint32_t crtc, std::int32_t x, std::int32_t y, std::uint32_t mode,
               std::uint16_t rotation, const std::vector<std::uint32_t>& outputs) override;
  void setScreenSize(std::uint32_t width, std::uint32_t height) override;
  void setMonitor(const VirtualMonitor& monitor) override;
  void deleteMonitor(const std::string& name) override;
  std::uint32_t monitorId(const std::string& name) override;
  std::vector<std::uint8_t> edid(std::uint32_t output) override;
  void beginChanges() override;
  void endChanges() override;

  struct State;

 private:
  explicit RandrDisplayServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace hx::display
