#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/display/display_server.h"

namespace hx::test {

// A display server in memory with the rules of RandR that matter to callers:
// CRTCs must lie on the screen, the screen stays within its size range and
// must hold every lit CRTC, outputs show only modes of their list, and a
// monitor's id is stable per name. `failing` makes named requests fail with
// the given error ("setCrtc", "setMonitor", "setScreenSize", "layout",
// "createMode", "beginChanges"); `refusedCrtcs` fails only changes of those
// CRTCs, with BadMatch.
class FakeDisplayServer : public display::DisplayServer {
 public:
  FakeDisplayServer();

  // A connected output shown by a CRTC of its own in a `width` x `height`
  // mode at (x, y); returns the output's id.
  std::uint32_t addPhysical(const std::string& name, std::int32_t x, std::int32_t y, std::uint32_t width,
                            std::uint32_t height);
  // Makes `output` show what the CRTC of `of` shows (mirroring).
  void mirror(std::uint32_t output, std::uint32_t of);

  std::vector<display::DisplayInfo> displays() override;
  bool supportsMonitors() override { return monitorsSupported; }
  bool canSwitchOutputs() override { return switching; }
  display::ScreenLayout layout() override;
  std::uint32_t createMode(const display::DisplayMode& mode) override;
  void addOutputMode(std::uint32_t output, std::uint32_t mode) override;
  void setCrtc(std::uint32_t crtc, std::int32_t x, std::int32_t y, std::uint32_t mode, std::uint16_t rotation,
               const std::vector<std::uint32_t>& outputs) override;
  void setScreenSize(std::uint32_t width, std::uint32_t height) override;
  void setMonitor(const display::VirtualMonitor& monitor) override;
  void deleteMonitor(const std::string& name) override;
  std::uint32_t monitorId(const std::string& name) override;
  std::vector<std::uint8_t> edid(std::uint32_t output) override;
  void beginChanges() override;
  void endChanges() override;

  display::ScreenLayout state;
  std::vector<display::VirtualMonitor> monitors;
  std::map<std::string, std::string> failing;
  std::set<std::uint32_t> refusedCrtcs;
  // EDID blocks by output id.
  std::map<std::uint32_t, std::vector<std::uint8_t>> edids;
  bool monitorsSupported = true;
  bool switching = true;
  int openChanges = 0;

 private:
  void fail(const std::string& request) const;
  display::CrtcState& crtc(std::uint32_t id);
  std::map<std::string, std::uint32_t> ids_;
  std::uint32_t nextId_ = 100;
};

}  // namespace hx::test
